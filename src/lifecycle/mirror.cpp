// The persistent mirror of the EEPROM: created whole from the device, never
// left half-written, with the snapshot of the device bytes beside it.
#include "image/message.h"
#include "image/durable.h"
#include "image/image_file.h"
#include "image/posix_io.h"
#include "image/unique_fd.h"
#include "internal.h"
#include "lifecycle/mirror_use.h"
#include "lifecycle/path_text.h"
#include "lifecycle/snapshot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace lensunit;

namespace {

// Writes the copy whole into the fresh temporary at path and syncs it,
// through one descriptor: nobody else knows the file yet, so no lock is taken.
bool write_synced(const char *path, const uint8_t *image, uint32_t total_size) {
    int opened = open_image(path, O_WRONLY | O_CREAT, 0664);
    if (opened < 0) {
        report_open_failure(path, opened, ":");
        return false;
    }
    UniqueFd fd(opened);
    for (uint32_t count = 0; count < total_size;) {
        ssize_t n = write_retrying(fd.get(), image + count, total_size - count);
        if (n == 0) return false;  // the file system takes no more: a short copy
        if (n < 0) {
            report_write_failure(path, total_size, count);
            return false;
        }
        count += static_cast<uint32_t>(n);
    }
    if (fsync_retrying(fd.get()) == 0 && fd.close() == 0) return true;
    fail(Error::io, "Failed to sync mirror file %s: %s\n", path, std::strerror(errno));
    return false;
}

// Writes the copy into a temporary file beside the mirror and renames it into
// place, so a failure at any step leaves no mirror that a later init would
// take for complete.  The snapshot is tied to the temporary's inode, which the
// rename keeps, and is in place before the mirror appears.
bool install_mirror(const uint8_t *image, uint32_t total_size, const char *mirror_path) {
    char temporary[kPathCapacity];
    if (!join_path(temporary, {mirror_path, ".tmp", DecimalText(::getpid()).text()})) {
        fail(Error::io, "Fail to write into mirror file\n");
        return false;
    }
    ::unlink(temporary);
    char snapshot[kPathCapacity];
    if (!write_synced(temporary, image, total_size) ||
        !format_snapshot_path(snapshot, mirror_path)) {
        ::unlink(temporary);
        fail(Error::io, "Fail to write into mirror file\n");
        return false;
    }
    if (!write_snapshot(snapshot, image, total_size, temporary)) {
        ::unlink(temporary);
        fail(Error::io, "Fail to write into mirror file\n");
        return false;
    }
    if (::rename(temporary, mirror_path) != 0) {
        fail(Error::io, "Failed to rename %s to %s: %s\n", temporary, mirror_path,
                     std::strerror(errno));
        ::unlink(temporary);
        remove_snapshot(mirror_path);
        return false;
    }
    return sync_directory_of(mirror_path);
}

}  // namespace

namespace lensunit {

bool create_mirror(const char *mirror_path, int bus, uint32_t total_size) noexcept {
    char device[kPathCapacity];
    if (!format_device_path(device, bus)) {
        fail(Error::io, "Fail to read EEPROM for mirror\n");
        return false;
    }
    Buffer image = allocate_buffer(total_size);
    if (!image) {
        fail_perror(Error::no_memory, "Mirror buf alloc:");
        return false;
    }
    int32_t length = static_cast<int32_t>(total_size);
    errno = 0;  // a short device is no system error
    if (read_eeprom(image.get(), 0, length, device) < length) {
        fail(Error::io, "Fail to read EEPROM for mirror\n");
        return false;
    }
    return install_mirror(image.get(), total_size, mirror_path);
}

namespace {

bool recreate_mirror(const char *path) {
    remove_stale_temporaries(path);  // copies, and snapshot copies, a crash cut short
    return create_mirror(path, eeprom_state.bus, eeprom_state.total_size);
}

}  // namespace

const char *image_path_for(const char *what) noexcept {
    const char *path = eeprom_state.data_path;
    if (path[0] == '\0') {
        fail(Error::not_initialised, "Failed to %s: EEPROM not initialised\n", what);
        return nullptr;
    }
    // After a write-back (here or in another process) the mirror is gone; a
    // write would otherwise create a mirror holding only what it wrote.
    if (::access(path, F_OK) != 0 && errno == ENOENT &&
        !recreate_mirror(path)) {
        fail(Error::io, "Failed to %s: cannot recreate the mirror\n", what);
        return nullptr;
    }
    return path;
}

}  // namespace lensunit
