// Start-up: EIS off, the mirror in place, the header layout chosen and the
// header and parameter block loaded.
#include "image/message.h"
#include "image/posix_io.h"
#include "internal.h"
#include "lifecycle/storage/journal.h"
#include "lifecycle/storage/mirror_use.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace lensunit;

namespace {

constexpr uint32_t kV2DeviceSize = 0x20000;

// The process that ran init; a child forked from it without exec inherits the
// exit handler but must leave its parent's camera alone.
pid_t init_pid = 0;

extern "C" void eeprom_atexit_cleanup() {
    if (::getpid() == init_pid && any_block_buffer_held()) lensunit_eeprom_free();
}

bool size_is_usable(uint32_t total_size) {
    if (total_size >= kMinimumTotalSize && total_size <= INT32_MAX) return true;
    fail(Error::bad_argument,
                 "Failed to initialise EEPROM: size %u is outside %u to %d bytes (header and "
                 "parameter block need %u)\n",
                 total_size, kMinimumTotalSize, INT32_MAX, kMinimumTotalSize);
    return false;
}

// A second init first gives back what the earlier one held.
void release_previous_run() {
    if (eeprom_state.cam_fd >= 0 || any_block_buffer_held()) lensunit_eeprom_free();
}

// Both parts are read under the one lock held, so they come from the same
// store.  They are taken only when both reads succeed.
bool load_header_and_params(const ImageLock &image) {
    lensunit_data_header header;
    lensunit_param_block param;
    if (!pread_all(image.fd(), reinterpret_cast<uint8_t *>(&header), HEADER_SIZE, 0) ||
        !pread_all(image.fd(), reinterpret_cast<uint8_t *>(&param), PARAM_BLOCK_SIZE,
                   PARAM_BLOCK_OFFSET)) {
        fail(Error::io, "Failed to read data from device %s: %s\n", image.path(),
                     std::strerror(errno));
        return false;
    }
    eeprom_state.header = header;
    eeprom_state.param = param;
    return true;
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int get_eeprom_header_version(uint32_t total_size) {
    return total_size == kV2DeviceSize ? 1 : 0;
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_init(uint32_t total_size, int bus) {
    release_previous_run();
    eeprom_state.data_path[0] = '\0';
    if (!size_is_usable(total_size)) return -1;
    char mirror[kPathCapacity];
    char device[kPathCapacity];
    if (!format_mirror_path(mirror, bus) || !format_device_path(device, bus)) {
        fail(Error::bad_argument, "Failed to initialise EEPROM: path too long\n");
        return -1;
    }
    eeprom_state.total_size = total_size;
    eeprom_state.user_size = total_size - USER_AREA_BASE;
    eeprom_state.bus = bus;

    eeprom_eis_disable();  // a camera without the device still has an EEPROM
    remove_stale_temporaries(mirror);
    ImageLock image;
    if (!open_usable_mirror(image, mirror, bus, total_size) || !load_header_and_params(image)) {
        image.release();
        eeprom_eis_enable();
        return -1;
    }
    image.release();
    eeprom_state.header_layout = get_eeprom_header_version(total_size) == 1 ? HEADER_V2_BASE : 0;
    std::memcpy(eeprom_state.data_path, mirror, sizeof mirror);
    promote_v1_fields();
    init_pid = ::getpid();
    std::atexit(eeprom_atexit_cleanup);
    return 0;
}
