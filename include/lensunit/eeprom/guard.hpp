// SPDX-License-Identifier: MIT
// The library holds one state per process: one session may be open in it,
// and a forked child may not use its parent's session, lock or transaction.
#pragma once

#include "error.hpp"
#include "messages.hpp"

#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace lensunit::eeprom::detail {

struct open_session {
    pid_t pid = 0;  // the process that opened it; 0 when none is open
    int bus = 0;
    bool writable = false;
};

inline open_session &process_session() {
    static open_session session;
    return session;
}

// Whether this process may open a session now; names the open one if not.
// A session a parent opened before fork() does not count in the child.
inline status may_open() {
    const open_session &open = process_session();
    if (open.pid == 0 || open.pid != ::getpid()) return {};
    report("Failed to open session: a " + std::string(open.writable ? "read-write" : "read-only") +
           " session of bus " + std::to_string(open.bus) +
           " is open in this process already; one session per process");
    return failure{make_error_code(errc::bad_argument), 0};
}

// The owner check of every call on a session, lock or transaction.
inline status owned_by_this_process(pid_t owner, const char *what) {
    if (owner != 0 && owner == ::getpid()) return {};
    if (owner == 0) {
        report(std::string("Failed to ") + what + ": the session is closed");
    } else {
        report(std::string("Failed to ") + what + ": the session belongs to process " +
               std::to_string(owner) + ", not to this one (forked)");
    }
    return failure{make_error_code(errc::not_initialised), 0};
}

}  // namespace lensunit::eeprom::detail
