#include "image_facts.h"
#include "find_by_name.h"

#include <cstring>

#include "lensunit_eeprom.h"

namespace lensunit::tool {

namespace {

// Reads the library's in-memory header into an ImageFacts and judges whether it can be relied on.
// read_image_facts gathers the raw numbers first, then rules out a header that was never
// formatted, and only then lets the count, block and overlap checks add to problems; an empty list
// means Formatted. require_formatted turns that stored state into an exit status or a message, and
// free_bytes gives 0 without it. Nothing is read again later, so facts taken before a change to
// the header do not show it.
constexpr uint32_t kKeySize = 2;
constexpr std::size_t kChecksumDigits = 32;
constexpr uint16_t kErasedVersion = 0xFFFF;

const std::array<BlockKind, 3> kBlockKinds = {{
    {"dpc", 4, 6, lensunit_eeprom_get_dpc_checksum, lensunit_eeprom_set_dpc_data,
     lensunit_eeprom_get_dpc_data},
    {"acc-cal", 42, 44, lensunit_eeprom_get_acc_cal_checksum, lensunit_eeprom_set_acc_cal_data,
     lensunit_eeprom_get_acc_cal_data},
    {"misc", 80, 82, lensunit_eeprom_get_misc_checksum, lensunit_eeprom_set_misc_data,
     lensunit_eeprom_get_misc_data},
}};

}  // namespace

std::span<const BlockKind> data_block_kinds() { return kBlockKinds; }

const BlockKind *find_block_kind(std::string_view name) {
    return find_by_name(kBlockKinds, name);
}

// Written out by hand, so it has to be kept in step with the names in kBlockKinds.
std::string block_kind_names() { return "dpc, acc-cal, misc"; }

uint32_t ImageFacts::block_bytes() const {
    uint32_t total = 0;
    for (const BlockFacts &block : blocks) total += block.size;
    return total;
}

ImageFacts read_image_facts(uint32_t total_size) {
    ImageFacts facts;
    facts.total_size = total_size;
    facts.user_size = total_size - USER_AREA_BASE;
    facts.used = get_header_field(kKeySize);
    facts.version = lensunit_eeprom_get_version();
    facts.v2 = get_eeprom_header_version(total_size) == 1;
    facts.formatted = facts.version != kErasedVersion && facts.used <= facts.user_size;
    for (std::size_t i = 0; i < kBlockKinds.size(); ++i) {
        const BlockKind &kind = kBlockKinds[i];
        BlockFacts &block = facts.blocks[i];
        block.kind = &kind;
        block.size = get_header_field(kind.size_key);
        block.offset = get_header_field(kind.offset_key);
        if (const char *sum = kind.checksum())
            block.checksum.emplace(sum, strnlen(sum, kChecksumDigits));
        if (block.offset < DATA_AREA_START) facts.formatted = false;
    }
    return facts;
}

std::string version_text(uint16_t version) {
    // High byte first, each part in decimal: 0x010A gives \"1.10\".
    return std::to_string(version >> 8) + "." + std::to_string(version & 0xFF);
}

const char *layout_name(bool v2) { return v2 ? "V2" : "V1"; }

}  // namespace lensunit::tool
