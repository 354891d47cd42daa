// SPDX-License-Identifier: MIT
// The persistent mirror of the EEPROM: made from the bytes of the device the
// image uses, never left half-written, with the snapshot of the device bytes
// and the record of what was read beside it.
#include "image/durable.h"
#include "image/message.h"
#include "image/posix_io.h"
#include "internal.h"
#include "lifecycle/commit/snapshot.h"
#include "lifecycle/storage/journal.h"
#include "lifecycle/storage/mirror_use.h"
#include "lifecycle/storage/new_file.h"
#include "lifecycle/storage/progress.h"
#include "lifecycle/storage/read_ranges.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace lensunit;

namespace {

// Writes the copy into a temporary file beside the mirror and renames it into
// place, so a failure at any step leaves no mirror that a later init would
// take for complete.  The snapshot and the read ranges are tied to the
// temporary's inode, which the rename keeps, and are in place before the
// mirror appears.
bool install_mirror(const uint8_t *image, uint32_t total_size, uint32_t read_end,
                    const char *mirror_path) {
    NewFile mirror;
    char snapshot[kPathCapacity];
    if (mirror.create(mirror_path) && mirror.write(image, total_size, 0) &&
        write_read_ranges(mirror_path, read_end, total_size, mirror.temporary()) &&
        format_snapshot_path(snapshot, mirror_path) &&
        write_snapshot(snapshot, image, total_size, mirror.temporary())) {
        if (mirror.commit()) return true;
        remove_snapshot(mirror_path);
        remove_read_ranges(mirror_path);
    }
    fail(Error::io, "Fail to write into mirror file\n");
    return false;
}

// A size given larger than the part: what the part holds tells the caller
// which size to give.
void report_short_part(const char *device, uint32_t total_size) {
    struct stat info;
    if (::fstatat(AT_FDCWD, device, &info, 0) != 0 || info.st_size <= 0) return;
    fail_to(Error::io, "read EEPROM %s: the part holds %lld bytes, not %u", device,
            static_cast<long long>(info.st_size), total_size);
}

}  // namespace

namespace lensunit {

bool create_mirror(const char *mirror_path, int bus, uint32_t total_size) noexcept {
    char device[kPathCapacity];
    if (!format_device_path(device, bus)) {
        fail(Error::bad_argument, "Fail to read EEPROM for mirror\n");
        return false;
    }
    // A journal left beside a mirror that is gone belongs to no file now.
    if (!remove_journal_of(mirror_path)) return false;
    Buffer image = allocate_buffer(total_size);
    if (!image) {
        fail_perror(Error::no_memory, "Mirror buf alloc:");
        return false;
    }
    errno = 0;  // a short device is no system error
    record_error(Error::none);
    uint32_t read_end = total_size;
    if (!read_part_in_use(device, image.get(), total_size, read_end)) {
        if (errno == ENODATA) report_short_part(device, total_size);
        // A lock wait that ran out leaves the part busy, not unreadable.
        bool busy = lensunit_eeprom_last_error() == LENSUNIT_ERROR_BUSY;
        fail(busy ? Error::busy : Error::io, "Fail to read EEPROM for mirror\n");
        return false;
    }
    return install_mirror(image.get(), total_size, read_end, mirror_path);
}

namespace {

bool recreate_mirror(const char *path) {
    remove_stale_temporaries(path);  // copies, and snapshot copies, a crash cut short
    return create_mirror(path, eeprom_state.bus, eeprom_state.total_size);
}

}  // namespace

bool mirror_is_gone(const char *path) noexcept {
    return entry_reached(path) != 0 && errno == ENOENT;
}

const char *session_path(const char *what) noexcept {
    if (eeprom_state.data_path[0] != '\0') return eeprom_state.data_path;
    fail_to(Error::not_initialised, "%s: EEPROM not initialised", what);
    return nullptr;
}

const char *image_path_for(const char *what) noexcept {
    const char *path = session_path(what);
    if (path == nullptr) return nullptr;
    if (eeprom_state.read_only || eeprom_state.memory_image) return path;
    // After a write-back (here or in another process) the mirror is gone; a
    // write would otherwise create a mirror holding only what it wrote.
    if (mirror_is_gone(path) && !recreate_mirror(path)) {
        fail_to(Error::io, "%s: cannot recreate the mirror", what);
        return nullptr;
    }
    return path;
}

}  // namespace lensunit
