/* SPDX-License-Identifier: MIT */
// Test support: a message handler that keeps what the library hands it, set
// for the life of the object.
#pragma once

#include "lensunit_eeprom.h"

#include <string>
#include <vector>

namespace lensunit::testing {

struct HeardLine {
    int level;
    std::string line;
};

class MessageLog {
public:
    MessageLog() { lensunit_eeprom_set_message_handler(&MessageLog::hear, this); }
    ~MessageLog() { lensunit_eeprom_set_message_handler(nullptr, nullptr); }
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    const std::vector<HeardLine> &lines() const { return lines_; }

private:
    static void hear(int level, const char *line, void *context) {
        static_cast<MessageLog *>(context)->lines_.push_back({level, line});
    }
    std::vector<HeardLine> lines_;
};

}  // namespace lensunit::testing
