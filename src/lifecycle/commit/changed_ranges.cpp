// SPDX-License-Identifier: MIT
// The pending changes of the mirror against the EEPROM, for a caller that
// shows them before committing.
#include "image/message.h"
#include "internal.h"
#include "lifecycle/commit/changed_runs.h"
#include "lifecycle/commit/commit_input.h"
#include "lifecycle/storage/eeprom_lock.h"

#include <cstdio>
#include <cstring>

using namespace lensunit;

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_changed_ranges(int bus,
                                                                      lensunit_byte_range *ranges,
                                                                      uint32_t capacity) {
    constexpr const char *kWhat = "compare EEPROM with mirror";
    if (ranges == nullptr && capacity > 0) {
        fail_to(Error::bad_argument, "%s: no array for %u ranges", kWhat, capacity);
        return -1;
    }
    // Held across the look for the mirror and its read, which a commit's
    // removal of the mirror would otherwise come between.
    EepromLockScope lock;
    if (!lock.take(bus, kLockShared, kWhat)) return -1;
    CommitInput in;
    if (!load_commit_input(bus, kWhat, true, false, in)) return -1;
    if (in.mirror == nullptr) return 0;
    // Inside a transaction its changes so far are pending as well.
    if (eeprom_state.in_transaction) {
        std::memcpy(in.wanted.get(), eeprom_state.memory_image.get(), in.size);
        if (!eeprom_state.made_whole) {
            settle_unread(in);  // unread bytes are no pending change, as in a commit
        } else if (!take_present_unread_from_part(in)) {
            // An erase or restore in it makes every byte one the commit writes.
            in.present_known = false;
        }
    }
    if (!in.present_known) {
        fail_to(Error::io, "%s: cannot read %s whole", kWhat, in.device);
        return -1;
    }
    uint32_t count = 0;
    for_each_changed_run(in.wanted.get(), in.present.get(), in.size, 0, [&](ByteRun run) {
        if (count < capacity) ranges[count] = {run.offset, run.length};
        ++count;
        return true;
    });
    return static_cast<int32_t>(count);
}
