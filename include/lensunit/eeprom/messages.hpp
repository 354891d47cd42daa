// SPDX-License-Identifier: MIT
// The library's lines to a std::function, and the lines this interface
// prints for its own refusals, which go the same way.
#pragma once

#include <lensunit_eeprom.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace lensunit::eeprom {

enum class message_level : int {
    error = LENSUNIT_MESSAGE_ERROR,    // a line that reports a failure
    notice = LENSUNIT_MESSAGE_NOTICE,  // a line printed on success
};

using message_handler = std::function<void(message_level, std::string_view)>;

namespace detail {

inline message_handler &current_handler() {
    static message_handler handler;
    return handler;
}

extern "C" inline void forward_message(int level, const char *line, void *) {
    const message_handler &handler = current_handler();
    if (handler) handler(static_cast<message_level>(level), line);
}

// A failure line of this interface (no line end), told like the library's.
inline void report(const std::string &line) {
    const message_handler &handler = current_handler();
    if (handler) {
        handler(message_level::error, line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

}  // namespace detail

// With a handler, every line the library (and this interface) would print
// goes to it instead, without its line end; an empty one restores printing.
// One handler for the process, run inside the call that reports, in its
// thread; it must not call the library.
inline void set_message_handler(message_handler handler) {
    detail::current_handler() = std::move(handler);
    if (detail::current_handler()) {
        lensunit_eeprom_set_message_handler(detail::forward_message, nullptr);
    } else {
        lensunit_eeprom_set_message_handler(nullptr, nullptr);
    }
}

}  // namespace lensunit::eeprom
