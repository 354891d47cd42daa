// SPDX-License-Identifier: MIT
#include "image_facts.h"

#include <algorithm>
#include <cstring>

#include "find_by_name.h"
#include "lensunit_eeprom.h"
#include "output.h"

namespace lensunit::tool {

namespace {

constexpr uint32_t kKeySize = 2;
constexpr std::size_t kChecksumDigits = 32;
constexpr uint16_t kErasedVersion = 0xFFFF;

const std::array<BlockKind, 3> kBlockKinds = {{
    {"dpc", "dpc", 4, 6, lensunit_eeprom_get_dpc_checksum, lensunit_eeprom_set_dpc_data,
     lensunit_eeprom_get_dpc_data},
    {"acc-cal", "accel", 42, 44, lensunit_eeprom_get_acc_cal_checksum,
     lensunit_eeprom_set_acc_cal_data, lensunit_eeprom_get_acc_cal_data},
    {"misc", "misc", 80, 82, lensunit_eeprom_get_misc_checksum, lensunit_eeprom_set_misc_data,
     lensunit_eeprom_get_misc_data},
}};

}  // namespace

std::span<const BlockKind> data_block_kinds() { return kBlockKinds; }

const BlockKind *find_block_kind(std::string_view name) { return find_by_name(kBlockKinds, name); }

std::string block_kind_names() { return "dpc, acc-cal, misc"; }

uint64_t ImageFacts::block_bytes() const {
    uint64_t total = 0;
    for (const BlockFacts &block : blocks) total += block.size;
    return total;
}

int64_t ImageFacts::free_bytes() const {
    if (!formatted) return 0;
    int64_t by_count = int64_t{user_size} - used;
    int64_t before_end =
        int64_t{total_size} - DATA_AREA_START - static_cast<int64_t>(block_bytes());
    return std::max<int64_t>(0, std::min(by_count, before_end));
}

std::optional<uint32_t> ImageFacts::parameter_bytes() const {
    if (used < block_bytes()) return std::nullopt;
    return static_cast<uint32_t>(used - block_bytes());
}

std::string ImageFacts::corrupt_text(const std::string &what) const {
    std::string text = "the header of " + what + " is corrupt: ";
    for (std::size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
    return text;
}

namespace {

std::string field_name(const char *stem, const BlockKind &kind, bool v2) {
    return std::string(stem) + kind.header_name + (v2 ? "_v2" : "");
}

// Every size and offset field reads filler: all ones (erased) or all zeros.
bool fields_are(const ImageFacts &facts, bool erased) {
    auto filler = [erased](uint32_t value) {
        return erased ? value == 0xFFFF || value == 0xFFFFFFFF : value == 0;
    };
    if (!filler(facts.used)) return false;
    for (const BlockFacts &block : facts.blocks) {
        if (!filler(block.size) || !filler(block.offset)) return false;
    }
    return true;
}

// An erased header, or one of a part that came zeroed.  A header that holds
// values beside an erased version is not: its data may still be there.
bool never_formatted(const ImageFacts &facts) {
    if (facts.version == kErasedVersion) return fields_are(facts, true);
    return facts.version == 0 && fields_are(facts, false);
}

void check_block(ImageFacts &facts, const BlockFacts &block) {
    const std::string size_name = field_name("size_", *block.kind, facts.v2);
    const std::string offset_name = field_name("offset_", *block.kind, facts.v2);
    auto say = [&facts](std::string text) { facts.problems.push_back(std::move(text)); };
    if (block.offset < DATA_AREA_START) {
        say(offset_name + " " + std::to_string(block.offset) + " lies before the data area (" +
            std::to_string(DATA_AREA_START) + ")");
    } else if (block.offset > facts.total_size) {
        say(offset_name + " " + std::to_string(block.offset) + " lies past the end of the " +
            std::to_string(facts.total_size) + "-byte part");
    } else if (block.end() > facts.total_size) {
        say(size_name + " " + std::to_string(block.size) + " at " + std::to_string(block.offset) +
            " runs past the end of the " + std::to_string(facts.total_size) + "-byte part");
    }
}

// A present block within the data area; others are reported on their own.
bool inside(const ImageFacts &facts, const BlockFacts &block) {
    return block.present() && block.offset >= DATA_AREA_START && block.end() <= facts.total_size;
}

void check_overlaps(ImageFacts &facts) {
    for (std::size_t i = 0; i < facts.blocks.size(); ++i) {
        for (std::size_t j = i + 1; j < facts.blocks.size(); ++j) {
            const BlockFacts &a = facts.blocks[i];
            const BlockFacts &b = facts.blocks[j];
            if (!inside(facts, a) || !inside(facts, b)) continue;
            if (a.offset < b.end() && b.offset < a.end()) {
                facts.problems.push_back(std::string("the ") + a.kind->name + " and " +
                                         b.kind->name + " blocks overlap");
            }
        }
    }
}

void check_count(ImageFacts &facts) {
    std::string name = facts.v2 ? "size_v2" : "size";
    if (facts.used > facts.user_size) {
        facts.problems.push_back(name + " " + std::to_string(facts.used) +
                                 " (bytes in use) exceeds the " + std::to_string(facts.user_size) +
                                 " user bytes");
    } else if (facts.used < facts.block_bytes()) {
        facts.problems.push_back(name + " " + std::to_string(facts.used) +
                                 " (bytes in use) is less than the blocks' " +
                                 std::to_string(facts.block_bytes()));
    }
}

}  // namespace

ImageFacts read_image_facts(uint32_t total_size) {
    ImageFacts facts;
    facts.total_size = total_size;
    facts.user_size = total_size - USER_AREA_BASE;
    facts.used = get_header_field(kKeySize);
    facts.version = lensunit_eeprom_get_version();
    facts.v2 = get_eeprom_header_version(total_size) == 1;
    for (std::size_t i = 0; i < kBlockKinds.size(); ++i) {
        const BlockKind &kind = kBlockKinds[i];
        BlockFacts &block = facts.blocks[i];
        block.kind = &kind;
        block.size = get_header_field(kind.size_key);
        block.offset = get_header_field(kind.offset_key);
        if (const char *sum = kind.checksum())
            block.checksum.emplace(sum, strnlen(sum, kChecksumDigits));
    }
    if (never_formatted(facts)) {
        facts.state = HeaderState::NotFormatted;
        for (BlockFacts &block : facts.blocks) block.erased = true;
        return facts;
    }
    if (facts.version == kErasedVersion) {
        facts.problems.push_back("version reads erased (0xffff) while the sizes and offsets hold "
                                 "values");
    }
    check_count(facts);
    for (const BlockFacts &block : facts.blocks) check_block(facts, block);
    check_overlaps(facts);
    facts.state = facts.problems.empty() ? HeaderState::Formatted : HeaderState::Corrupt;
    facts.formatted = facts.state == HeaderState::Formatted;
    return facts;
}

int require_formatted(const ImageFacts &facts, const std::string &target, const char *refused) {
    switch (facts.state) {
        case HeaderState::Formatted: return kExitSuccess;
        case HeaderState::NotFormatted:
            return failure(ErrorKind::NotFormatted,
                           "%s is not formatted: %s; run '%s format' first", target.c_str(),
                           refused, kToolName);
        case HeaderState::Corrupt: break;
    }
    // The image holds data: no advice that would wipe it.
    return failure(ErrorKind::Corrupt,
                   "%s; %s; the data is still there: save it with '%s export' before anything "
                   "rewrites the header",
                   facts.corrupt_text(target).c_str(), refused, kToolName);
}

std::string version_text(uint16_t version) {
    return std::to_string(version >> 8) + "." + std::to_string(version & 0xFF);
}

const char *layout_name(bool v2) { return v2 ? "V2" : "V1"; }

}  // namespace lensunit::tool
