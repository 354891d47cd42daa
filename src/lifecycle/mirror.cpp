// The persistent mirror of the EEPROM: created whole from the device, never
// left half-written, with the snapshot of the device bytes beside it.
#include "image/durable.h"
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

bool sync_file(const char *path) {
    UniqueFd fd(open_retrying(path, O_WRONLY));
    if (fd && fsync_retrying(fd.get()) == 0 && fd.close() == 0) return true;
    std::fprintf(stderr, "Failed to sync mirror file %s: %s\n", path, std::strerror(errno));
    return false;
}

// Writes the copy into a temporary file beside the mirror and renames it into
// place, so a failure at any step leaves no mirror that a later init would
// take for complete.  The snapshot is tied to the temporary's inode, which the
// rename keeps, and is in place before the mirror appears.
bool install_mirror(const uint8_t *image, uint32_t total_size, const char *mirror_path) {
    char temporary[kPathCapacity];
    if (!join_path(temporary, {mirror_path, ".tmp", DecimalText(::getpid()).text()})) {
        std::fprintf(stderr, "Fail to write into mirror file\n");
        return false;
    }
    ::unlink(temporary);
    int32_t length = static_cast<int32_t>(total_size);
    if (write_eeprom(image, 0, length, temporary) < length) {
        ::unlink(temporary);
        std::fprintf(stderr, "Fail to write into mirror file\n");
        return false;
    }
    char snapshot[kPathCapacity];
    if (!sync_file(temporary) || !format_snapshot_path(snapshot, mirror_path)) {
        ::unlink(temporary);
        std::fprintf(stderr, "Fail to write into mirror file\n");
        return false;
    }
    remove_stale_temporaries(snapshot);  // snapshot copies a crash cut short
    if (!write_snapshot(snapshot, image, total_size, temporary)) {
        ::unlink(temporary);
        std::fprintf(stderr, "Fail to write into mirror file\n");
        return false;
    }
    if (::rename(temporary, mirror_path) != 0) {
        std::fprintf(stderr, "Failed to rename %s to %s: %s\n", temporary, mirror_path,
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
        std::fprintf(stderr, "Fail to read EEPROM for mirror\n");
        return false;
    }
    Buffer image = allocate_buffer(total_size);
    if (!image) {
        std::perror("Mirror buf alloc:");
        return false;
    }
    int32_t length = static_cast<int32_t>(total_size);
    if (read_eeprom(image.get(), 0, length, device) < length) {
        std::fprintf(stderr, "Fail to read EEPROM for mirror\n");
        return false;
    }
    return install_mirror(image.get(), total_size, mirror_path);
}

const char *image_path_for(const char *what) noexcept {
    const char *path = eeprom_state.data_path;
    if (path[0] == '\0') {
        std::fprintf(stderr, "Failed to %s: EEPROM not initialised\n", what);
        return nullptr;
    }
    // After a write-back (here or in another process) the mirror is gone; a
    // write would otherwise create a mirror holding only what it wrote.
    if (::access(path, F_OK) != 0 && errno == ENOENT &&
        !create_mirror(path, eeprom_state.bus, eeprom_state.total_size)) {
        std::fprintf(stderr, "Failed to %s: cannot recreate the mirror\n", what);
        return nullptr;
    }
    return path;
}

}  // namespace lensunit
