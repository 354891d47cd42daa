// SPDX-License-Identifier: MIT
// Reading a caller's file into a held block buffer, or into the in-memory
// parameter block.
#include "image/message.h"
#include "blocks/blocks.h"
#include "image/posix_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/file.h>
#include <sys/stat.h>

using namespace lensunit;

namespace {

// The bytes a data block may take: the accounting's free space, but never
// past the end of the device, which the accounting alone would allow.
// Returns false when the block would land on the header or parameter block,
// as it would on a header that was never formatted.
bool room_for_block(int kind, uint32_t &room) {
    uint64_t offset = planned_block_offset(kind);
    if (offset < DATA_AREA_START) {
        // Below the data area's start, so the offset fits 32 bits.
        fail_to(Error::not_formatted,
                "place %s block: offset %u lies before the data area (header "
                "not formatted)",
                block_name(kind), static_cast<uint32_t>(offset));
        return false;
    }
    room = std::min(room, room_before_end(offset));
    return true;
}

// Reads up to length bytes from the start of the file, whatever position the
// caller's stream or the descriptor was left at.
std::size_t read_from_start(int fd, uint8_t *buffer, std::size_t length) {
    std::size_t count = 0;
    while (count < length) {
        ssize_t n = pread_retrying(fd, buffer + count, length - count, static_cast<off_t>(count));
        if (n < 0) {
            fail_to(Error::io, "read data from file");
            break;
        }
        if (n == 0) break;
        count += static_cast<std::size_t>(n);
    }
    return count;
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t read_file_to_block(int kind, FILE *file) {
    if (refused_read_only("read file into block")) return -1;
    uint32_t free_space = eeprom_state.user_size - get_header_field(kKeySize);
    if (file == nullptr) {
        fail_to(Error::bad_argument, "find file");
        return -1;
    }
    if (!is_block_kind(kind)) {
        fail_to(Error::bad_argument, "%s file: unknown block kind %d", "read", kind);
        return -1;
    }
    int fd = descriptor_of(file);
    if (fd < 0) return -1;
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        fail_to(Error::io, "fstat fd: %m");
        return -1;
    }
    long long file_size = std::max<long long>(status.st_size, 0);
    if (is_data_block(kind) && !room_for_block(kind, free_space)) return -1;
    if (file_size > static_cast<long long>(free_space)) {
        fail(Error::too_large, "File to large (%lld bytes). Free space: %d bytes\n", file_size,
                     static_cast<int>(free_space));
        return -1;
    }

    bool data = is_data_block(kind);
    std::size_t length = data ? static_cast<std::size_t>(file_size) : PARAM_BLOCK_SIZE;
    Buffer bytes = data ? allocate_buffer(length) : Buffer();
    if (data && !bytes) {
        // No more than the free space, a 32-bit count: the restore's line.
        fail(Error::no_memory, "Not enough memory (%u bytes) to read file\n",
             static_cast<uint32_t>(file_size));
        return -1;
    }
    uint8_t *target = data ? bytes.get() : reinterpret_cast<uint8_t *>(&eeprom_state.param);

    if (!lock_file(fd, LOCK_SH)) return -1;
    std::memset(target, 0, length);
    std::size_t count =
        read_from_start(fd, target, std::min(length, static_cast<std::size_t>(file_size)));
    if (!unlock_file(fd)) return -1;

    if (data) {
        HeldBlock &held = block_buffer(kind);
        held.bytes = std::move(bytes);
        held.length = static_cast<uint32_t>(length);
    }
    return static_cast<int32_t>(count);
}
