#include "image/message.h"
#include "lifecycle/commit_input.h"

#include "lifecycle/journal.h"
#include "lifecycle/snapshot.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace lensunit;

namespace {

// The snapshot stands in for the EEPROM only while the EEPROM's header and
// parameter block still match it: a replaced lens unit, or a device written
// behind the library's back, shows there first.
bool present_from_snapshot(CommitInput &in) {
    if (!load_snapshot(in.mirror, in.present.get(), in.size)) return false;
    uint8_t head[DATA_AREA_START];
    auto length = static_cast<int32_t>(std::min<uint32_t>(in.size, sizeof head));
    int32_t n = read_eeprom(head, 0, length, in.device);
    if (n > 0) in.bytes_read += static_cast<uint32_t>(n);
    return n == length &&
           std::memcmp(head, in.present.get(), static_cast<std::size_t>(length)) == 0;
}

bool present_from_device(CommitInput &in) {
    auto length = static_cast<int32_t>(in.size);
    int32_t n = read_eeprom(in.present.get(), 0, length, in.device);
    if (n > 0) in.bytes_read += static_cast<uint32_t>(n);
    return n == length;
}

}  // namespace

namespace lensunit {

bool load_commit_input(int bus, const char *what, bool learn_present, CommitInput &in) noexcept {
    if (!format_device_path(in.device, bus)) {
        fail(Error::bad_argument, "Failed to %s: path too long\n", what);
        return false;
    }
    const char *mirror = eeprom_state.data_path;
    if (mirror[0] != '\0' && !is_initialised_bus(bus, what)) return false;
    in.size = eeprom_state.total_size;
    if (mirror[0] == '\0' || ::access(mirror, R_OK | W_OK) != 0) return true;  // nothing to commit
    in.mirror = mirror;
    // A store cut short by a crash is completed (or dropped) before the
    // mirror's bytes count as what to commit.
    if (!settle_pending_journal(mirror)) {
        fail(Error::io, "Fail to read mirror to buffer\n");
        return false;
    }

    in.wanted = allocate_buffer(in.size);
    in.present = allocate_buffer(in.size);
    if (!in.wanted || !in.present) {
        fail_perror(Error::no_memory, "Mirror buf alloc:");
        return false;
    }
    auto length = static_cast<int32_t>(in.size);
    errno = 0;  // a short mirror is no system error
    if (read_eeprom(in.wanted.get(), 0, length, mirror) < length) {
        fail(Error::io, "Fail to read mirror to buffer\n");
        return false;
    }
    if (!learn_present) return true;
    errno = 0;  // nor is a short EEPROM
    in.snapshot_used = present_from_snapshot(in);
    in.present_known = in.snapshot_used || present_from_device(in);
    return true;
}

}  // namespace lensunit
