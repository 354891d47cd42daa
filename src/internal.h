// Shared internals of liblensunit_eeprom: the process-wide state and the
// helpers that more than one subsystem uses.  Not installed.
#pragma once

#include "lensunit_eeprom.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the image is little-endian and is held in memory byte for byte"
#endif

namespace lensunit {

inline constexpr std::size_t kPathCapacity = PATH_MAX;
inline constexpr uint32_t kMinimumTotalSize = DATA_AREA_START;
inline constexpr uint16_t kLibraryVersion = 0x0102;

// Header keys: the 16-bit offsets of the size and offset fields.
inline constexpr uint32_t kKeySize = 2;
inline constexpr uint32_t kKeySizeDpc = 4;
inline constexpr uint32_t kKeyOffsetDpc = 6;
inline constexpr uint32_t kKeySizeAccel = 42;
inline constexpr uint32_t kKeyOffsetAccel = 44;
inline constexpr uint32_t kKeySizeMisc = 80;
inline constexpr uint32_t kKeyOffsetMisc = 82;

// Buffers come from the C allocator: the library needs no C++ runtime.
struct FreeDeleter {
    void operator()(void *pointer) const noexcept { std::free(pointer); }
};
using Buffer = std::unique_ptr<uint8_t[], FreeDeleter>;

// Allocates n bytes without throwing; null on failure.
Buffer allocate_buffer(std::size_t n) noexcept;

// Owner of a buffer in the process-wide state: freed by reset() or when
// another buffer replaces it, never by a destructor, so that the state needs
// no destructor run at exit (lensunit_eeprom_free and the exit handler empty
// it).
class StateBuffer {
public:
    constexpr StateBuffer() noexcept = default;
    StateBuffer(const StateBuffer &) = delete;
    StateBuffer &operator=(const StateBuffer &) = delete;

    StateBuffer &operator=(Buffer &&buffer) noexcept {
        uint8_t *taken = buffer.release();
        std::free(pointer_);
        pointer_ = taken;
        return *this;
    }
    uint8_t *get() const noexcept { return pointer_; }
    void reset() noexcept {
        std::free(pointer_);
        pointer_ = nullptr;
    }
    explicit operator bool() const noexcept { return pointer_ != nullptr; }

private:
    uint8_t *pointer_ = nullptr;
};

// A descriptor that reads -1 until set.  Stored off by one so that the whole
// state starts as zero bytes and takes no room in the library file.
class StateFd {
public:
    constexpr StateFd() noexcept = default;
    constexpr operator int() const noexcept { return stored_ - 1; }
    constexpr StateFd &operator=(int fd) noexcept {
        stored_ = fd + 1;
        return *this;
    }

private:
    int stored_ = 0;
};

// A data block's bytes held for the next store, with their length.
struct HeldBlock {
    StateBuffer bytes;
    uint32_t length = 0;

    explicit operator bool() const noexcept { return static_cast<bool>(bytes); }
    void reset() noexcept {
        bytes.reset();
        length = 0;
    }
};

struct EepromState {
    lensunit_data_header header{};
    lensunit_param_block param{};
    // Stops string getters at the end of the block when a corrupted image
    // leaves the last string field without its NUL.
    char param_guard = '\0';
    uint16_t header_layout = 0;  // 0 for V1, HEADER_V2_BASE for V2
    char data_path[kPathCapacity] = {};  // the image all transfers use; empty when none
    int bus = 0;                          // bus of the last successful init
    uint32_t total_size = 0;
    uint32_t user_size = 0;
    HeldBlock dpc_buf;
    HeldBlock acc_cal_buf;
    HeldBlock misc_buf;
    StateFd cam_fd;  // -1 while closed
};

extern EepromState eeprom_state;

// True when bus is the bus init opened.  Otherwise prints "Failed to <what>:
// bus <bus> is not the initialised bus <n>": another bus's part must never
// receive this bus's image.
bool is_initialised_bus(int bus, const char *what) noexcept;

// Puts the state back to how the library was loaded, closing the camera
// descriptor without a request.  For tests that reuse one process.
void reset_state() noexcept;

// ---- paths (lifecycle/paths.cpp) ----
// Each formats one fixed path under the current root into out (kPathCapacity
// bytes); false when it does not fit.
bool format_device_path(char *out, int bus) noexcept;
bool format_mirror_path(char *out, int bus) noexcept;
bool format_camera_path(char *out) noexcept;

// ---- mirror (lifecycle/mirror.cpp) ----
// Copies total_size bytes of the device node of bus into a new mirror file at
// mirror_path, atomically: the file appears only when the copy is complete.
// Prints the failing step and returns false otherwise.  Callers first clear
// away the temporaries a crash left beside it (remove_stale_temporaries).
bool create_mirror(const char *mirror_path, int bus, uint32_t total_size) noexcept;

// The image path for an operation that reads or writes the image, or null
// (with a "Failed to ..." line naming `what`) when init has not succeeded.
// A mirror that a write-back removed is first recreated from the device, so a
// write never leaves a partial mirror behind.
const char *image_path_for(const char *what) noexcept;

// ---- promotion (lifecycle/promotion.cpp) ----
// On a V2 device, carries V1 size and offset fields into the V2 ones.
void promote_v1_fields() noexcept;

// ---- camera (lifecycle/camera.cpp) ----
// The camera device boundary, replaceable in tests.
struct CameraPort {
    int (*open_device)(const char *path);
    int (*request)(int fd, unsigned long request, int mode);
    int (*close_device)(int fd);
};
const CameraPort &system_camera_port() noexcept;
const CameraPort &current_camera_port() noexcept;
void set_camera_port(const CameraPort &port) noexcept;

// ---- blocks ----
// Held buffer of a data block kind (BLOCK_DPC, BLOCK_ACC_CAL, BLOCK_MISC).
HeldBlock &block_buffer(int kind) noexcept;
void release_block_buffers() noexcept;
bool any_block_buffer_held() noexcept;

// Header keys of a data block kind.
struct BlockKeys {
    uint32_t size_key;
    uint32_t offset_key;
};
BlockKeys block_keys(int kind) noexcept;

// True when [offset, offset + size) lies within the data area of the device.
bool block_range_in_data_area(uint32_t offset, uint32_t size) noexcept;

}  // namespace lensunit
