/* SPDX-License-Identifier: MIT */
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
    // Hands the buffer over, leaving this one empty.
    Buffer take() noexcept {
        uint8_t *taken = pointer_;
        pointer_ = nullptr;
        return Buffer(taken);
    }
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
    // The flags first, then the other small fields, within reach of short
    // offsets from the start of the state.
    bool last_seen_valid = false;  // last_seen holds what was last seen
    // A read-only session: data_path is the file read (the mirror or the
    // EEPROM node) and nothing is ever written.
    bool read_only = false;
    bool source_is_node = false;  // a read-only session without a mirror
    // An image held in memory: a transaction's, or a read-only session's
    // with an interrupted store's journal applied (memory_image).  Reads come
    // from it and, in a transaction, changes go to it.
    bool in_transaction = false;
    // An erase or a restore in the open transaction set every byte of the
    // image: once it is stored, the mirror has no unread bytes.
    bool made_whole = false;
    // An erase, format or restore in the open transaction: the image it ends
    // with is named in an interrupted commit's record as one made whole.
    bool named_whole = false;
    // During a change that sets every byte of the image (an erase, a
    // restore): once it is in the mirror, under the same lock, the mirror has
    // no unread bytes any more.
    bool fills_mirror = false;
    uint16_t header_layout = 0;  // 0 for V1, HEADER_V2_BASE for V2
    int bus = 0;                          // bus of the last successful init
    uint32_t total_size = 0;
    uint32_t user_size = 0;
    HeldBlock held_blocks[3];  // DPC, acc-cal, misc: block_buffer(kind)
    StateFd cam_fd;  // -1 while closed
    StateBuffer memory_image;  // total_size bytes, or null
    StateBuffer transaction_base;  // the image as the transaction found it
    // During a change that replaces the image whole (or, for a format, all
    // of it that is in use): the image to name in an interrupted commit's
    // record, under the EEPROM lock, before the change is written.
    const uint8_t *whole_image = nullptr;
    uint32_t whole_size = 0;
    // Bytes a block removal vacated, erased (0xFF) by the next store.
    uint32_t erase_from = 0;
    uint32_t erase_to = 0;
    // The process the session and the camera descriptor belong to; 0 before
    // the first init or EIS switch.
    long owner_pid = 0;
    // The large fields last.
    lensunit_data_header header{};
    lensunit_param_block param{};
    // Stops string getters at the end of the block when a corrupted image
    // leaves the last string field without its NUL.
    char param_guard = '\0';
    // The image's first 688 bytes as this process last saw them (loaded,
    // written or reloaded): a change is refused when the image no longer
    // holds them, as another program changed it in between.
    uint8_t last_seen[DATA_AREA_START] = {};
    char data_path[kPathCapacity] = {};  // the image all transfers use; empty when none
};

extern EepromState eeprom_state;

// True when bus is the bus init opened.  Otherwise prints "Failed to <what>:
// bus <bus> is not the initialised bus <n>": another bus's part must never
// receive this bus's image.
bool is_initialised_bus(int bus, const char *what) noexcept;

// True after a successful init; otherwise prints "Failed to <what>: EEPROM
// not initialised".
bool is_initialised(const char *what) noexcept;

// Forgets the session: no image path, nothing last seen, no read-only
// session, transaction, memory image or pending erase.
void forget_session() noexcept;
// Ends the open transaction, if any, dropping its memory image and base.
void end_transaction() noexcept;

// In a child forked from the process that owns the state, forgets all of
// it without touching what the parent uses: the camera descriptor is not
// asked or closed (it is the parent's open camera), and the child's copies
// of the buffers go.  The child then starts as a program of its own.
void leave_inherited_state() noexcept;
// Makes this process the owner of the state (init, an EIS switch).
void own_state() noexcept;

// Puts the state back to how the library was loaded, closing the camera
// descriptor without a request.  For tests that reuse one process.
void reset_state() noexcept;

// ---- paths (lifecycle/paths.cpp) ----
// Each formats one fixed path under the current root into out (kPathCapacity
// bytes); false when it does not fit.
bool format_device_path(char *out, int bus) noexcept;
bool format_mirror_path(char *out, int bus) noexcept;
bool format_camera_path(char *out) noexcept;

// ---- mirror (lifecycle/storage/mirror.cpp) ----
// Makes a new mirror file of total_size bytes at mirror_path from the device
// node of bus: the bytes the image uses are read (read_ranges.h), the rest
// hold 0xFF.  Atomically: the file appears only when the copy is complete.
// Prints the failing step and returns false otherwise.  Callers first clear
// away the temporaries a crash left beside it (remove_stale_temporaries).
bool create_mirror(const char *mirror_path, int bus, uint32_t total_size) noexcept;

// The image path for an operation that reads or writes the image, or null
// (with a "Failed to ..." line naming `what`) when init has not succeeded.
// A mirror that a write-back removed is first recreated from the device, so a
// write never leaves a partial mirror behind.
const char *image_path_for(const char *what) noexcept;
// True when nothing is at the mirror path (a write-back removed it).
bool mirror_is_gone(const char *path) noexcept;
// The image path of the session, or null with "Failed to <what>: EEPROM not
// initialised" when there is none.
const char *session_path(const char *what) noexcept;

// ---- the current image (lifecycle/storage/image_access.cpp) ----
// Reads exactly length bytes at offset of the image the session works on:
// the memory image when there is one, else the file at data_path.  Prints
// why and returns false.
bool read_current_image(uint8_t *out, uint32_t offset, uint32_t length) noexcept;
struct ImageChange;
// Changes the image: in a transaction the memory image, else the mirror
// (made anew from the EEPROM when a write-back removed it) as one journalled
// change under the exclusive EEPROM lock, after checking that the image
// still holds what this process last saw.  An interrupted-commit record that
// names the mirror's image is first made to name the changed one too (the
// change fails, nothing written, when the record cannot be written).  what
// names the call in failure lines ("store EEPROM").  Prints why and returns
// false.
bool change_current_image(const ImageChange *changes, std::size_t count, const char *what) noexcept;
// The mirror's part of change_current_image, also inside a transaction.
// journalled tells whether the change reached its journal, from where it
// stands (the next opener finishes it) even when the call fails after.
// made_from, when given, is the first 688 bytes of the image the changes
// were made from (a transaction's as it began): unless they are what was
// last seen too, the change is refused as a conflict, under the lock.
bool change_mirror(const ImageChange *changes, std::size_t count, const char *what,
                   bool &journalled, const uint8_t *made_from = nullptr) noexcept;
// change_current_image for a change that makes the image whole (image,
// size): an interrupted commit's record names it, under the lock, before the
// change is written; in a transaction, its end names the image it ends with.
// fills: the change sets every byte (an erase, a restore, not a format), so
// that the mirror has no unread bytes once it is written, under the same lock.
bool change_whole_image(const ImageChange *changes, std::size_t count, const uint8_t *image,
                        uint32_t size, bool fills, const char *what) noexcept;
// Remembers bytes (the image's first 688) as last seen.
void remember_seen(const uint8_t *bytes) noexcept;
// After a commit: remembers committed (the image's first 688 bytes) as last
// seen when it is what this process last saw.  Otherwise another program
// stored into the mirror meanwhile: one notice names the fields and blocks
// it changed, and last seen stays, so that this process's next change is
// refused as a conflict (lifecycle/commit/seen_after_commit.cpp).
void remember_committed(const uint8_t *committed) noexcept;
// Refuses a change in a read-only session: "Failed to <what>: the image is
// open read-only".  True when refused.
bool refused_read_only(const char *what) noexcept;
// Refuses a change made from an image other than the one at path now:
// "Failed to <what>: <path> was changed by another program since this one
// read it; start again with init" [CONFLICT].  Returns false.
bool refuse_changed_by_another_program(const char *what, const char *path) noexcept;
// "Failed to read data from device <path>: <system error>" [IO].
void report_read_failure(const char *path) noexcept;

// ---- start-up (lifecycle/init.cpp) ----
// A new init first gives back what the earlier one held and forgets its
// session; then false, with the failure line, for a size init cannot work
// with.
bool restart_with(uint32_t total_size) noexcept;
// Takes an image's first 688 bytes as the in-memory header and parameter
// block, and as what was last seen.
void take_header_and_params(const uint8_t *head) noexcept;
// Reads the first 688 bytes of the part at device into head, as header and
// parameter block each on its own when split; otherwise prints "Failed to
// <what>: cannot reload from <device>" (busy when a lock wait ran out).
bool reload_head(uint8_t *head, const char *device, const char *what, bool split) noexcept;
// The same, leaving what was last seen as it is.
void set_header_and_params(const uint8_t *head) noexcept;
// Sets the sizes, the bus and the header layout of the part init works on.
void set_geometry(uint32_t total_size, int bus) noexcept;
void register_exit_handler() noexcept;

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

// The live size or offset field key of a header held as bytes (an image's
// first 164), read as get_header_field reads the in-memory one.
uint32_t header_field_of(const uint8_t *header, uint32_t key) noexcept;

// Where the header held as the first bytes of image (size bytes) places the
// data block of kind; length 0 when it is absent or lies outside the image.
struct BlockRange {
    uint32_t offset;
    uint32_t length;
};
BlockRange block_range_in(const uint8_t *image, uint32_t size, int kind) noexcept;

// True when [offset, offset + size) lies within the data area of the device.
bool block_range_in_data_area(uint32_t offset, uint32_t size) noexcept;

}  // namespace lensunit
