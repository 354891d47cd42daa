// What the header says about the image: layout, version, the three data
// blocks and the bytes in use, read through the library's field access.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lensunit::tool {

// A data block kind and the library calls that serve it.
struct BlockKind {
    const char *name;  // as typed on the command line
    uint32_t size_key;
    uint32_t offset_key;
    const char *(*checksum)();
    int32_t (*import_file)(FILE *);
    int32_t (*export_file)(FILE **);
};

std::span<const BlockKind> data_block_kinds();
const BlockKind *find_block_kind(std::string_view name);
// "dpc, acc-cal, misc"
std::string block_kind_names();

struct BlockFacts {
    const BlockKind *kind;
    uint32_t size;
    uint32_t offset;
    std::optional<std::string> checksum;  // nullopt while the field is erased

    bool present() const { return size != 0; }
    uint64_t end() const { return uint64_t{offset} + size; }
};

struct ImageFacts {
    uint32_t total_size = 0;
    uint32_t user_size = 0;
    uint32_t used = 0;  // bytes in use, blocks and parameters
    uint16_t version = 0;
    bool v2 = false;
    bool formatted = false;  // a header that format laid down, not erased bytes
    std::array<BlockFacts, 3> blocks{};

    int64_t free_bytes() const { return int64_t{user_size} - used; }
    uint32_t block_bytes() const;
};

// Reads the facts from the library's in-memory header (after init).
ImageFacts read_image_facts(uint32_t total_size);

std::string version_text(uint16_t version);  // "1.2"
const char *layout_name(bool v2);            // "V1" or "V2"

}  // namespace lensunit::tool
