// Committing the mirror to the EEPROM in one pass.
#include "image/posix_io.h"
#include "image/unique_fd.h"
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace lensunit;

namespace {

// The mirror may only go once the device holds the image durably.  A node
// that cannot be synced at all (EINVAL, EROFS) has nothing to flush.
bool sync_device(const char *device) {
    UniqueFd fd(open_retrying(device, O_WRONLY));
    if (fd && (fsync_retrying(fd.get()) == 0 || errno == EINVAL || errno == EROFS)) return true;
    std::fprintf(stderr, "Failed to sync EEPROM %s: %s\n", device, std::strerror(errno));
    return false;
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_writeback(int bus) {
    char device[kPathCapacity];
    if (!format_device_path(device, bus)) {
        std::fprintf(stderr, "Failed to write back EEPROM: path too long\n");
        return -1;
    }
    const char *mirror = eeprom_state.data_path;
    if (mirror[0] == '\0' || ::access(mirror, R_OK | W_OK) != 0) return 0;  // nothing to commit

    Buffer image = allocate_buffer(eeprom_state.total_size);
    if (!image) {
        std::perror("Mirror buf alloc:");
        return -1;
    }
    auto length = static_cast<int32_t>(eeprom_state.total_size);
    if (read_eeprom(image.get(), 0, length, mirror) < length) {
        std::fprintf(stderr, "Fail to read mirror to buffer\n");
        return -1;
    }
    if (write_eeprom(image.get(), 0, length, device) < length || !sync_device(device)) {
        std::fprintf(stderr, "Fail to update EEPROM with mirror\n");
        return -1;
    }
    if (::unlink(mirror) != 0) std::perror("Unable to remove EEPROM mirror file");
    return 0;
}
