// SPDX-License-Identifier: MIT
#include "lifecycle/commit/commit_input.h"

#include "image/message.h"
#include "image/posix_io.h"
#include "lifecycle/commit/commit_record.h"
#include "lifecycle/commit/snapshot.h"
#include "lifecycle/storage/journal.h"
#include "lifecycle/storage/progress.h"
#include "lifecycle/storage/read_ranges.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace lensunit;

namespace {

// The snapshot stands in for the EEPROM only while the EEPROM's header and
// parameter block still match it: a replaced lens unit, or a device written
// behind the library's back, shows there first.
bool present_from_snapshot(CommitInput &in) {
    if (!load_snapshot(in.mirror, in.present.get(), in.size)) return false;
    uint8_t head[DATA_AREA_START];
    uint32_t length = std::min<uint32_t>(in.size, sizeof head);
    return read_part(in, head, 0, length) &&
           std::memcmp(head, in.present.get(), length) == 0;
}

bool present_from_device(CommitInput &in) {
    if (!in.part.fd_open()) {
        bool read = read_part_whole(in.device, in.present.get(), in.size);
        if (read) in.bytes_read += in.size;
        return read;
    }
    Progress progress(in.size);
    return read_part_steps(in, in.present.get(), 0, in.size, &progress);
}

// The mirror's bytes, or the memory image of a read-only session that shows
// an interrupted store's journal.
bool read_wanted(CommitInput &in) {
    if (eeprom_state.memory_image && eeprom_state.read_only) {
        std::memcpy(in.wanted.get(), eeprom_state.memory_image.get(), in.size);
        return true;
    }
    return read_mirror(in.mirror, in.wanted.get(), in.size, !eeprom_state.read_only, false);
}

}  // namespace

namespace lensunit {

bool read_mirror(const char *mirror_path, uint8_t *out, uint32_t size, bool settle,
                 bool for_record) noexcept {
    if (settle && !settle_pending_journal(mirror_path)) return false;
    ImageLock mirror;
    if (!mirror.acquire(mirror_path, O_RDONLY, LOCK_SH, "mirror")) return false;
    if (pread_all(mirror.fd(), out, size, 0)) return true;
    if (for_record)
        fail_to(Error::io, "read mirror %s for its commit record", mirror_path);
    return false;
}

bool read_part(CommitInput &in, uint8_t *out, uint32_t offset, uint32_t length) noexcept {
    bool read;
    if (in.part.fd_open()) {
        read = pread_all(in.part.fd(), out, length, offset);
    } else {
        read = read_eeprom(out, static_cast<int32_t>(offset), static_cast<int32_t>(length),
                           in.device) == static_cast<int32_t>(length);
    }
    if (read) in.bytes_read += length;
    return read;
}

bool read_part_steps(CommitInput &in, uint8_t *image, uint32_t from, uint32_t to,
                     Progress *progress) noexcept {
    constexpr uint32_t kStep = 4096;
    for (uint32_t at = from; at < to;) {
        uint32_t step = std::min(kStep, to - at);
        if (!read_part(in, image + at, at, step)) return false;
        at += step;
        if (progress != nullptr) progress->advance(at);
    }
    return true;
}

bool load_commit_input(int bus, const char *what, bool learn_present, bool hold_part,
                       CommitInput &in) noexcept {
    if (!format_device_path(in.device, bus)) {
        fail_to(Error::bad_argument, "%s: path too long", what);
        return false;
    }
    const char *mirror = eeprom_state.data_path;
    if (mirror[0] != '\0' && !is_initialised_bus(bus, what)) return false;
    in.size = eeprom_state.total_size;
    // A read-only session without a mirror reads the part: nothing to commit.
    if (mirror[0] == '\0' || eeprom_state.source_is_node) return true;
    if (entry_at(mirror) != 0 && errno == ENOENT) return true;  // nothing to commit
    in.mirror = mirror;
    in.wanted = allocate_buffer(in.size);
    in.present = allocate_buffer(in.size);
    if (!in.wanted || !in.present) {
        fail_perror(Error::no_memory, "Mirror buf alloc:");
        return false;
    }
    // A mirror that is there must be used: one that cannot be read is a
    // failure, never "nothing to commit".
    errno = 0;  // a short mirror is no system error
    if (!read_wanted(in)) {
        // A lock wait that ran out leaves the mirror busy, not unreadable.
        bool busy = lensunit_eeprom_last_error() == LENSUNIT_ERROR_BUSY;
        fail(busy ? Error::busy : Error::io, "Fail to read mirror to buffer\n");
        return false;
    }
    in.read_end = mirror_read_end(mirror, in.size);
    in.interrupted = commit_record_exists(mirror);
    if (hold_part && !in.part.acquire(in.device, O_RDWR, LOCK_EX)) {
        // Scripts match the write-back's own line after the node's.
        fail(lensunit_eeprom_last_error() == LENSUNIT_ERROR_BUSY ? Error::busy : Error::io,
             "Fail to update EEPROM with mirror\n");
        return false;
    }
    errno = 0;  // nor is a short EEPROM
    if (!learn_present) {
        // A whole-image write reads nothing to plan; the mirror's snapshot
        // gives the record the image the part held when the mirror was made,
        // which a mirror made again from an untouched part then matches.
        if (hold_part && !in.interrupted)
            in.present_known = load_snapshot(in.mirror, in.present.get(), in.size);
        return true;
    }
    in.snapshot_used = !in.interrupted && present_from_snapshot(in);
    in.present_known = in.snapshot_used || present_from_device(in);
    settle_unread(in);
    return true;
}

}  // namespace lensunit
