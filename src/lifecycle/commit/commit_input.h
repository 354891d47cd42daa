// What a commit starts from: the mirror's bytes and what the EEPROM holds.
#pragma once

#include "internal.h"

#include <cstdint>

namespace lensunit {

struct CommitInput {
    char device[kPathCapacity];
    const char *mirror = nullptr;  // null when there is no mirror to commit
    uint32_t size = 0;
    Buffer wanted;   // the mirror's bytes
    Buffer present;  // what the EEPROM holds, when present_known
    bool present_known = false;
    bool snapshot_used = false;
    uint32_t bytes_read = 0;  // from the EEPROM
};

// Checks that bus is the initialised one and finds the paths; `what` names
// the operation in the failure lines ("write back EEPROM").  With a mirror,
// reads it and, when learn_present, learns what the EEPROM holds: from the
// snapshot when it belongs to this mirror and the EEPROM's first 688 bytes
// agree with it, else by reading the whole EEPROM (present_known stays false
// when that comes back short or fails).  Prints and returns false on failure.
bool load_commit_input(int bus, const char *what, bool learn_present, CommitInput &in) noexcept;

}  // namespace lensunit
