// SPDX-License-Identifier: MIT
// Start-up: EIS off, the mirror in place, the header layout chosen and the
// header and parameter block loaded.
#include "image/message.h"
#include "image/posix_io.h"
#include "internal.h"
#include "image/image_file.h"
#include "lifecycle/storage/eeprom_lock.h"
#include "lifecycle/storage/journal.h"
#include "lifecycle/storage/mirror_use.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace lensunit;

namespace {

constexpr uint32_t kV2DeviceSize = 0x20000;
constexpr const char *kWhat = "initialise EEPROM";

// The process that ran init; a child forked from it without exec inherits the
// exit handler but must leave its parent's camera alone.
pid_t init_pid = 0;

extern "C" void eeprom_atexit_cleanup() {
    if (::getpid() == init_pid && any_block_buffer_held()) lensunit_eeprom_free();
}


}  // namespace

namespace lensunit {

void set_header_and_params(const uint8_t *head) noexcept {
    std::memcpy(&eeprom_state.header, head, HEADER_SIZE);
    std::memcpy(&eeprom_state.param, head + HEADER_SIZE, PARAM_BLOCK_SIZE);
}

void take_header_and_params(const uint8_t *head) noexcept {
    set_header_and_params(head);
    remember_seen(head);
}

__attribute__((noinline)) bool restart_with(uint32_t total_size) noexcept {
    leave_inherited_state();
    if (eeprom_state.cam_fd >= 0 || any_block_buffer_held()) lensunit_eeprom_free();
    forget_session();
    if (total_size >= kMinimumTotalSize && total_size <= INT32_MAX) return true;
    fail_to(Error::bad_argument,
                 "initialise EEPROM: size %u is outside %u to %d bytes (header and "
                 "parameter block need %u)",
                 total_size, kMinimumTotalSize, INT32_MAX, kMinimumTotalSize);
    return false;
}

__attribute__((noinline)) void set_geometry(uint32_t total_size, int bus) noexcept {
    eeprom_state.total_size = total_size;
    eeprom_state.user_size = total_size - USER_AREA_BASE;
    eeprom_state.bus = bus;
    eeprom_state.header_layout = get_eeprom_header_version(total_size) == 1 ? HEADER_V2_BASE : 0;
}

void register_exit_handler() noexcept {
    own_state();
    init_pid = ::getpid();
    std::atexit(eeprom_atexit_cleanup);
}

}  // namespace lensunit

namespace {

// Both parts are read under the one lock held, so they come from the same
// store.  They are taken only when both reads succeed.
bool load_header_and_params(const ImageLock &image) {
    uint8_t head[DATA_AREA_START];
    if (!pread_all(image.fd(), head, HEADER_SIZE, 0) ||
        !pread_all(image.fd(), head + HEADER_SIZE, PARAM_BLOCK_SIZE, PARAM_BLOCK_OFFSET)) {
        fail_to(Error::io, "read data from device %s: %m", image.path());
        return false;
    }
    take_header_and_params(head);
    return true;
}

// A mirror that must be made or replaced is made under the exclusive lock,
// so that two programs starting at once do not both copy the part.
bool mirror_is_ready(const char *mirror, uint32_t total_size) {
    struct stat info;
    return ::fstatat(AT_FDCWD, mirror, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode) && info.st_size == static_cast<off_t>(total_size);
}

// Takes the lock init needs: shared to load a mirror that is in place,
// exclusive from the start to make or replace one.  A mirror that went
// between the look and the shared lock (another program committed) is looked
// at again under the exclusive lock, taken after the shared one was given
// back: never one while holding the other.
bool lock_for_init(EepromLockScope &lock, int bus, const char *mirror, uint32_t total_size) {
    bool ready = mirror_is_ready(mirror, total_size);
    if (!lock.take(bus, ready ? kLockShared : kLockExclusive, kWhat)) return false;
    if (!ready || mirror_is_ready(mirror, total_size) || eeprom_lock_mode() == kLockExclusive)
        return true;
    if (refused_under_shared_lock(kWhat)) return false;  // the caller's shared lock
    lock.release();
    return lock.take(bus, kLockExclusive, kWhat);
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int get_eeprom_header_version(uint32_t total_size) {
    return total_size == kV2DeviceSize ? 1 : 0;
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_init(uint32_t total_size, int bus) {
    char mirror[kPathCapacity];
    char device[kPathCapacity];
    bool placed = format_mirror_path(mirror, bus) && format_device_path(device, bus);
    // Under the caller's shared lock nothing can take the mirror away, and
    // init can make none: refused before the earlier session is given up.
    if (placed && !mirror_is_ready(mirror, total_size) &&
        refused_under_shared_lock(kWhat))
        return -1;
    if (!restart_with(total_size)) return -1;
    if (!placed) {
        fail_to(Error::bad_argument, "%s: path too long", kWhat);
        return -1;
    }
    // Before the mirror is made: its header tells what of the part to read.
    set_geometry(total_size, bus);

    eeprom_eis_disable();  // a camera without the device still has an EEPROM
    EepromLockScope lock;
    bool loaded = false;
    if (lock_for_init(lock, bus, mirror, total_size)) {
        remove_stale_temporaries(mirror);
        ImageLock image;
        loaded = open_usable_mirror(image, mirror, bus, total_size) &&
                 load_header_and_params(image);
    }
    if (!loaded) {
        eeprom_eis_enable();
        return -1;
    }
    std::memcpy(eeprom_state.data_path, mirror, sizeof mirror);
    promote_v1_fields();
    register_exit_handler();
    return 0;
}
