// SPDX-License-Identifier: MIT
// Switching the camera's electronic image stabilisation off while the library
// works and back on at release, through the camera driver's device.
#include "internal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "image/posix_io.h"

using namespace lensunit;

namespace {

// The camera driver encodes request numbers with the direction in the top two
// bits (2 for a request that passes data to the driver), then the argument
// size, the type and the number.
constexpr unsigned long kIocWrite = 2;
constexpr unsigned long camera_request(unsigned long direction, unsigned long type,
                                       unsigned long number, unsigned long size) {
    return (direction << 30) | (size << 16) | (type << 8) | number;
}

constexpr unsigned long EIS_IOCTL = camera_request(kIocWrite, '*', 0xC0, sizeof(int));
static_assert(EIS_IOCTL == 0x80042AC0UL, "EIS request number");

constexpr int EIS_ON = 4;
constexpr int EIS_OFF = 5;

int open_camera(const char *path) { return open_retrying(path, O_RDWR | O_CLOEXEC); }
int request_camera(int fd, unsigned long request, int mode) { return ::ioctl(fd, request, mode); }
int close_camera(int fd) { return ::close(fd); }

constexpr CameraPort kSystemCamera{open_camera, request_camera, close_camera};
CameraPort camera_port = kSystemCamera;

// A signal that cuts the request short must not leave EIS as it was.
int request_mode(int mode) {
    for (;;) {
        int rc = camera_port.request(eeprom_state.cam_fd, EIS_IOCTL, mode);
        if (rc != -1 || errno != EINTR) return rc;
    }
}

}  // namespace

namespace lensunit {

const CameraPort &system_camera_port() noexcept { return kSystemCamera; }
const CameraPort &current_camera_port() noexcept { return camera_port; }
void set_camera_port(const CameraPort &port) noexcept { camera_port = port; }

}  // namespace lensunit

extern "C" LENSUNIT_EEPROM_API int eeprom_eis_disable() {
    leave_inherited_state();  // a forked child opens a camera descriptor of its own
    own_state();
    if (eeprom_state.cam_fd >= 0) {
        // Switched off already; keep one descriptor rather than leak the first.
        camera_port.close_device(eeprom_state.cam_fd);
        eeprom_state.cam_fd = -1;
    }
    char path[kPathCapacity];
    if (format_camera_path(path)) eeprom_state.cam_fd = camera_port.open_device(path);
    // A missing device is not an error here: the request below then fails.
    return request_mode(EIS_OFF) < 0 ? -1 : 0;
}

extern "C" LENSUNIT_EEPROM_API int eeprom_eis_enable() {
    leave_inherited_state();  // never through the descriptor of the parent's camera
    if (eeprom_state.cam_fd < 0) return 0;
    request_mode(EIS_ON);
    int rc = camera_port.close_device(eeprom_state.cam_fd);
    eeprom_state.cam_fd = -1;
    return rc < 0 ? -1 : 0;
}
