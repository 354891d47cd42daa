// SPDX-License-Identifier: MIT
// Throwing away the changes kept in the mirror.
#include "image/durable.h"
#include "image/message.h"
#include "internal.h"
#include "lifecycle/commit/commit_record.h"
#include "lifecycle/commit/snapshot.h"
#include "lifecycle/storage/eeprom_lock.h"
#include "lifecycle/storage/journal.h"
#include "lifecycle/storage/read_ranges.h"

#include <cerrno>
#include <cstdio>

using namespace lensunit;

namespace {

constexpr const char *kWhat = "discard EEPROM changes";

// The cause was printed first; the line that names the call follows it.
int32_t failed() {
    fail_to(Error::io, "%s", kWhat);
    return -1;
}

int32_t discard(int bus, bool forced) {
    if (!is_initialised(kWhat) || refused_read_only(kWhat) || !is_initialised_bus(bus, kWhat))
        return -1;
    if (eeprom_state.in_transaction) {
        fail_to(Error::bad_argument, "%s: a transaction is open; abort it instead", kWhat);
        return -1;
    }
    char device[kPathCapacity];
    if (!format_device_path(device, bus)) {
        fail_to(Error::bad_argument, "%s: path too long", kWhat);
        return -1;
    }
    EepromLockScope lock;
    if (!lock.take(bus, kLockExclusive, kWhat)) return -1;
    // The mirror may be the only whole image while an interrupted commit's
    // record says the part is torn.
    if (!forced && commit_record_exists(eeprom_state.data_path)) {
        fail_to(Error::interrupted_commit,
                "discard EEPROM changes: an interrupted commit left %s partly written; "
                "commit to finish it",
                device);
        return -1;
    }
    // What the EEPROM holds is read before anything is removed, so that a part
    // that cannot be read leaves the mirror, the only copy of the changes, as
    // it was.
    uint8_t head[DATA_AREA_START];
    if (!reload_head(head, device, kWhat, true)) return -1;
    // The journal and the snapshot first: neither may outlive its mirror.
    if (!remove_journal_of(eeprom_state.data_path) || !remove_snapshot(eeprom_state.data_path) ||
        !remove_durably(eeprom_state.data_path)) {
        return failed();
    }
    // After the mirror: its placeholders are never taken for the part's.
    remove_read_ranges(eeprom_state.data_path);
    // The in-memory copies go back to what the EEPROM holds, so that nothing
    // discarded reaches a later store.
    take_header_and_params(head);
    promote_v1_fields();
    release_block_buffers();
    eeprom_state.erase_from = eeprom_state.erase_to = 0;
    return 0;
}

}  // namespace

namespace lensunit {

__attribute__((noinline)) bool reload_head(uint8_t *head, const char *device, const char *what,
                                           bool split) noexcept {
    errno = 0;  // a short EEPROM is no system error
    int32_t first = split ? HEADER_SIZE : DATA_AREA_START;
    if (read_eeprom(head, 0, first, device) == first &&
        (!split || read_eeprom(head + HEADER_SIZE, PARAM_BLOCK_OFFSET, PARAM_BLOCK_SIZE,
                               device) == PARAM_BLOCK_SIZE))
        return true;
    // A lock wait that ran out stays a busy part, not a broken one.
    fail_to(errno == EWOULDBLOCK ? Error::busy : Error::io, "%s: cannot reload from %s",
            what, device);
    return false;
}

}  // namespace lensunit

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_discard(int bus) {
    return discard(bus, false);
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_discard_forced(int bus) {
    return discard(bus, true);
}

extern "C" LENSUNIT_EEPROM_API int lensunit_eeprom_commit_interrupted(void) {
    if (eeprom_state.total_size == 0) return 0;
    char mirror[kPathCapacity];
    if (!format_mirror_path(mirror, eeprom_state.bus)) return 0;
    return commit_record_exists(mirror) ? 1 : 0;
}
