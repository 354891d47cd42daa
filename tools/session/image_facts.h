/* SPDX-License-Identifier: MIT */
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
#include <vector>

namespace lensunit::tool {

// A data block kind and the library calls that serve it.
struct BlockKind {
    const char *name;         // as typed on the command line
    const char *header_name;  // in the header's field names: size_<it>, offset_<it>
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
    bool erased = false;  // the header was never formatted: size and offset are filler

    bool present() const { return size != 0 && !erased; }
    uint64_t end() const { return uint64_t{offset} + size; }
};

enum class HeaderState {
    Formatted,     // laid down by format and consistent with the part
    NotFormatted,  // erased or never formatted: no data to lose
    Corrupt,       // holds values, but sizes or offsets lie outside the part
};

struct ImageFacts {
    uint32_t total_size = 0;
    uint32_t user_size = 0;
    uint32_t used = 0;  // bytes in use, blocks and parameters
    uint16_t version = 0;
    bool v2 = false;
    HeaderState state = HeaderState::NotFormatted;
    bool formatted = false;             // state is Formatted
    std::vector<std::string> problems;  // what makes the header corrupt
    std::array<BlockFacts, 3> blocks{};

    // The bytes a block can still take: the smaller of what the header's
    // count leaves and the room before the end of the part.  0 unless the
    // header is formatted.
    int64_t free_bytes() const;
    uint64_t block_bytes() const;
    // The parameter bytes in use, nullopt when the count is below the blocks'.
    std::optional<uint32_t> parameter_bytes() const;
    // "the header of <what> is corrupt: <problems>" in one line.
    std::string corrupt_text(const std::string &what) const;
};

// Reads the facts from the library's in-memory header (after init).
ImageFacts read_image_facts(uint32_t total_size);

// The refusal of a command that needs a formatted image: "not formatted"
// (with the advice to format) or "corrupt" (never that advice).  Returns
// kExitSuccess when the image is formatted, else says why and returns the
// failure status.
int require_formatted(const ImageFacts &facts, const std::string &target, const char *refused);

std::string version_text(uint16_t version);  // "1.2"
const char *layout_name(bool v2);            // "V1" or "V2"

}  // namespace lensunit::tool
