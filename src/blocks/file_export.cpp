// SPDX-License-Identifier: MIT
// Copying a block from the image into a caller's file or a new temporary file.
#include "image/message.h"
#include "blocks/blocks.h"
#include "image/posix_io.h"
#include "lifecycle/storage/journal.h"

#include <cerrno>
#include <cstring>
#include <sys/file.h>
#include <unistd.h>

using namespace lensunit;

namespace {

// Reads exactly length bytes of the image; a short read is a failure too, as
// the bytes missing would otherwise be exported and stored back undefined.
bool read_image(uint8_t *buffer, uint32_t offset, uint32_t length, const char *path,
                int kind) {
    errno = 0;  // a short image is no system error
    if (read_current_image(buffer, offset, length)) return true;
    // A lock wait that ran out stays a wait that ran out: the caller retries.
    Error error = errno == EWOULDBLOCK ? Error::busy : Error::io;
    fail_to(error, "read %s block from %s", block_name(kind), path);
    return false;
}

// Reloads the parameter block from the image; it stays as it was when the
// read fails.  A read-only session's block is the image's as start-up read
// it, with the header, and nothing can have changed it since: exporting it
// costs no read of the part.
bool load_param_block(const char *path) {
    if (eeprom_state.read_only) return true;
    lensunit_param_block fresh;
    if (!read_image(reinterpret_cast<uint8_t *>(&fresh), PARAM_BLOCK_OFFSET, PARAM_BLOCK_SIZE,
                    path, BLOCK_PARAM))
        return false;
    eeprom_state.param = fresh;
    return true;
}

}  // namespace

namespace lensunit {

// Replaces the held buffer of kind with the block's bytes from the image.
// Nothing stays held when the read fails, so a store cannot write undefined
// bytes; a recorded range outside the data area is not read at all.
const HeldBlock *load_data_block(int kind, const char *path) noexcept {
    uint32_t size = block_size(kind);
    uint32_t offset = block_offset(kind);
    if (!block_range_in_data_area(offset, size)) {
        fail_to(Error::corrupt,
                     "export %s block: %u bytes at %u lie outside the data area",
                     block_name(kind), size, offset);
        return nullptr;
    }
    HeldBlock &held = block_buffer(kind);
    held.reset();
    Buffer bytes = allocate_buffer(size);
    if (!bytes) {
        // Within the data area, so below 2^31: the restore's line.
        fail(Error::no_memory, "Not enough memory (%u bytes) to read file\n", size);
        return nullptr;
    }
    if (!read_image(bytes.get(), offset, size, path, kind)) return nullptr;
    held.bytes = std::move(bytes);
    held.length = size;
    return &held;
}

}  // namespace lensunit

namespace {

// Gives up on the stream: it is closed and the caller gets a null handle.
int32_t abandon_stream(FILE **out) {
    std::fclose(*out);
    *out = nullptr;
    return -1;
}

uint32_t write_all(int fd, const uint8_t *bytes, uint32_t length) {
    uint32_t count = 0;
    while (count < length) {
        ssize_t n = write_retrying(fd, bytes + count, length - count);
        if (n <= 0) {
            fail_to(Error::io, "write data to file, offs %d: %s",
                         static_cast<int>(count), n < 0 ? std::strerror(errno) : "no progress");
            break;
        }
        count += static_cast<uint32_t>(n);
    }
    return count;
}

// Files that cannot be synced (pipes, terminals) have nothing to make durable.
bool sync_file(int fd) {
    if (fsync_retrying(fd) == 0 || errno == EINVAL || errno == EROFS) return true;
    report_file_failure("sync");
    return false;
}

// The bytes went through the descriptor; stdio is told where that left the
// file so that the caller's next read or write starts after the data.
void follow_descriptor(FILE *file, int fd) {
    off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position >= 0) ::fseeko(file, position, SEEK_SET);
}

int32_t write_to_stream(FILE **out, const uint8_t *bytes, uint32_t length) {
    int fd = descriptor_of(*out);
    if (fd < 0 || !lock_file(fd, LOCK_EX)) return abandon_stream(out);
    uint32_t count = write_all(fd, bytes, length);
    bool synced = sync_file(fd);
    if (!unlock_file(fd) || !synced) return abandon_stream(out);
    follow_descriptor(*out, fd);
    return static_cast<int32_t>(count);
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t write_block_to_file(int kind, FILE **out) {
    if (out == nullptr) {
        fail_to(Error::bad_argument, "find file");
        return -1;
    }
    if (!is_block_kind(kind)) {
        fail_to(Error::bad_argument, "%s file: unknown block kind %d", "write", kind);
        return -1;
    }
    // "export dpc block" and the like, made from the kind's name.
    char what[sizeof "export parameter block"];
    std::snprintf(what, sizeof what, "export %s block", block_name(kind));
    if (!is_initialised(what)) return -1;
    const char *path = eeprom_state.data_path;

    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&eeprom_state.param);
    uint32_t length = PARAM_BLOCK_SIZE;
    if (kind == BLOCK_PARAM) {
        if (!load_param_block(path)) return -1;
    } else {
        const HeldBlock *held = load_data_block(kind, path);
        if (held == nullptr) return -1;
        bytes = held->bytes.get();
        length = held->length;
    }

    if (*out == nullptr) {
        *out = std::tmpfile();
        if (*out == nullptr) {
            fail_to(Error::io, "create writable tmpfile");
            return -1;
        }
    }
    return write_to_stream(out, bytes, length);
}
