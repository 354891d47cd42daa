// SPDX-License-Identifier: MIT
#include "lifecycle/storage/read_ranges.h"

#include "image/durable.h"
#include "image/file_check.h"
#include "image/image_file.h"
#include "image/message.h"
#include "image/posix_io.h"
#include "image/unique_fd.h"
#include "lifecycle/storage/new_file.h"
#include "lifecycle/storage/path_text.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace lensunit {

namespace {

constexpr char kMagic[8] = {'L', 'U', 'E', 'R', 'E', 'A', 'D', '\0'};
constexpr uint32_t kVersion = 1;

struct __attribute__((packed)) Record {
    char magic[8];
    uint32_t version;
    uint32_t total_size;
    uint32_t read_end;
    uint64_t mirror_dev;
    uint64_t mirror_ino;
    int64_t birth_sec;
    uint32_t birth_nsec;
    uint64_t check;  // of the fields above
};
static_assert(sizeof(Record) == 56, "read ranges layout");

constexpr std::size_t kIdentityAt = identity_at<Record>();  // the mirror's, as bytes

uint64_t check_of(const Record &record) {
    return fold_words(kVersion, &record, offsetof(Record, check));
}

bool ranges_path(char *out, const char *mirror_path) {
    return path_beside_mirror(out, mirror_path, ".ranges");
}

// Every size and offset field of a header never formatted reads as filler:
// all ones (erased) or all zeros (a part that came zeroed).
bool never_formatted(const uint8_t *head) {
    uint16_t version;
    std::memcpy(&version, head, sizeof version);
    if (version != 0xFFFF && version != 0) return false;
    uint32_t filler = version == 0 ? 0 : eeprom_state.header_layout == 0 ? 0xFFFF : 0xFFFFFFFF;
    static constexpr uint8_t kKeys[] = {kKeySize,        kKeySizeDpc,  kKeyOffsetDpc, kKeySizeAccel,
                                         kKeyOffsetAccel, kKeySizeMisc, kKeyOffsetMisc};
    for (uint32_t key : kKeys) {
        if (header_field_of(head, key) != filler) return false;
    }
    return true;
}

}  // namespace

namespace {

// The 16-bit field at key, as a V1 header holds it.
uint32_t v1_field(const uint8_t *head, uint32_t key) {
    uint16_t value;
    std::memcpy(&value, head + key, sizeof value);
    return value;
}

// The end of the last block the fields place, or size when one lies outside
// the part.
uint32_t blocks_end(const uint8_t *head, uint32_t size, bool v1) {
    uint32_t end = DATA_AREA_START;
    for (int kind = BLOCK_DPC; kind <= BLOCK_MISC; ++kind) {
        BlockKeys keys = block_keys(kind);
        uint32_t length = v1 ? v1_field(head, keys.size_key) : header_field_of(head, keys.size_key);
        uint32_t offset =
            v1 ? v1_field(head, keys.offset_key) : header_field_of(head, keys.offset_key);
        if (length == 0) continue;
        if (offset < DATA_AREA_START || offset > size || length > size - offset) return size;
        if (offset + length > end) end = offset + length;
    }
    return end;
}

}  // namespace

uint32_t used_end_of(const uint8_t *head, uint32_t size) noexcept {
    if (never_formatted(head)) return DATA_AREA_START;
    uint16_t version;
    std::memcpy(&version, head, sizeof version);
    if (version == 0xFFFF) return size;  // values beside an erased version
    uint32_t end = blocks_end(head, size, eeprom_state.header_layout == 0);
    // A V2 part last written in the V1 layout has its V1 fields promoted at
    // start-up: the blocks they place are the image's.
    if (eeprom_state.header_layout != 0 && v1_field(head, kKeySize) != 0) {
        uint32_t v1_end = blocks_end(head, size, true);
        if (v1_end > end) end = v1_end;
    }
    return end;
}

bool write_read_ranges(const char *mirror_path, uint32_t read_end, uint32_t size,
                       const char *tied_to) noexcept {
    char path[kPathCapacity];
    FileIdentity identity;
    if (!ranges_path(path, mirror_path) || !identify_file(-1, tied_to, identity)) {
        fail_to(Error::io, "record the read ranges of %s: %m", mirror_path);
        return false;
    }
    Record record;  // every field set below
    std::memcpy(record.magic, kMagic, sizeof kMagic);
    record.version = kVersion;
    record.total_size = size;
    record.read_end = read_end;
    std::memcpy(reinterpret_cast<uint8_t *>(&record) + kIdentityAt, &identity, kIdentityBytes);
    record.check = check_of(record);
    return write_new_file(path, reinterpret_cast<const uint8_t *>(&record), sizeof record);
}

uint32_t mirror_read_end(const char *mirror_path, uint32_t size) noexcept {
    char path[kPathCapacity];
    if (!ranges_path(path, mirror_path)) return DATA_AREA_START;
    int rc = open_own_file(path, O_RDONLY, "read ranges");
    if (rc < 0) return rc != kRefusedFile && errno == ENOENT ? size : DATA_AREA_START;
    UniqueFd fd(rc);
    Record record;  // read whole before use
    if (!pread_all(fd.get(), reinterpret_cast<uint8_t *>(&record), sizeof record, 0) ||
        std::memcmp(record.magic, kMagic, sizeof kMagic) != 0 || record.version != kVersion ||
        record.check != check_of(record) || record.total_size != size ||
        record.read_end < DATA_AREA_START || record.read_end > size)
        return DATA_AREA_START;
    FileIdentity mirror;
    if (!identify_file(-1, mirror_path, mirror)) return DATA_AREA_START;
    // One left behind by a mirror that is gone says nothing of this one.  The
    // device number is not compared: it may change between boots, and a
    // record taken for another mirror's would have placeholders taken for
    // the part's bytes.
    constexpr std::size_t kDevBytes = sizeof mirror.dev;
    bool tied = std::memcmp(reinterpret_cast<const uint8_t *>(&mirror) + kDevBytes,
                            reinterpret_cast<const uint8_t *>(&record) + kIdentityAt + kDevBytes,
                            kIdentityBytes - kDevBytes) == 0;
    return tied ? record.read_end : size;
}

bool write_new_file(const char *path, const uint8_t *bytes, std::size_t length) noexcept {
    NewFile file;
    return file.create(path) && file.write(bytes, length, 0) && file.commit();
}

// Out of line: each list of pieces built inline costs more than the call.
__attribute__((noinline)) bool path_beside_mirror(char *out, const char *mirror_path,
                                                  const char *suffix) noexcept {
    return join_path(out, {mirror_path, suffix});
}

bool remove_beside_mirror(const char *mirror_path, const char *suffix,
                          const char *what) noexcept {
    char path[kPathCapacity];
    if (!path_beside_mirror(path, mirror_path, suffix)) {
        fail_to(Error::bad_argument, "remove %s of %s: path too long", what, mirror_path);
        return false;
    }
    return remove_durably(path);
}

bool remove_read_ranges(const char *mirror_path) noexcept {
    return remove_beside_mirror(mirror_path, ".ranges", "read ranges");
}

BlockRange next_span_outside_blocks(const uint8_t *image, uint32_t size, uint32_t from,
                                    uint32_t to) noexcept {
    // An absent block's range is empty: it covers nothing and starts nowhere
    // past from.
    constexpr int count = 3;
    BlockRange blocks[count];
    for (int i = 0; i < count; ++i) blocks[i] = block_range_in(image, size, BLOCK_DPC + i);
    // Past every block that covers from, as blocks may overlap or abut.
    for (bool moved = true; moved;) {
        moved = false;
        for (int i = 0; i < count; ++i) {
            const BlockRange &b = blocks[i];
            if (b.offset <= from && from - b.offset < b.length) {
                from = b.offset + b.length;
                moved = true;
            }
        }
    }
    if (from >= to) return {to, 0};
    uint32_t end = to;
    for (int i = 0; i < count; ++i) {
        if (blocks[i].offset > from && blocks[i].offset < end) end = blocks[i].offset;
    }
    return {from, end - from};
}

}  // namespace lensunit
