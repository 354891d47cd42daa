// SPDX-License-Identifier: MIT
// The text reports: the header dump and the capacity statistics.
#include "image/posix_io.h"
#include "internal.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

using namespace lensunit;

namespace {

// Both reports fit comfortably; each is formatted whole and written with one
// call so that it reaches the stream in one piece.
constexpr std::size_t kReportCapacity = 2048;

void write_report(const char *text, int length) {
    if (length <= 0) return;
    auto n = static_cast<std::size_t>(length);
    if (n >= kReportCapacity) n = kReportCapacity - 1;  // cut, never overrun
    std::fwrite(text, 1, n, stdout);
}

int as_int(uint32_t value) { return static_cast<int>(value); }

int u16_at(const uint8_t *p) {
    uint16_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

uint32_t u32_at(const uint8_t *p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// The header dump's names of the data blocks, and where their fields lie:
// size, offset and checksum per block in V1, size and offset in V2.
constexpr char kBlockNames[3][6] = {"dpc", "accel", "misc"};
constexpr std::size_t kV1BlockFields = offsetof(lensunit_data_header, size_dpc);
constexpr std::size_t kV1BlockStride =
    offsetof(lensunit_data_header, size_accel) - offsetof(lensunit_data_header, size_dpc);
constexpr std::size_t kV2BlockFields = offsetof(lensunit_data_header, size_dpc_v2);
constexpr int kChecksumWidth = sizeof(lensunit_data_header::checksum_dpc);
constexpr int kLastChecksumWidth = sizeof(lensunit_data_header::checksum_misc);
static_assert(offsetof(lensunit_data_header, size_misc) ==
              kV1BlockFields + 2 * kV1BlockStride);
static_assert(sizeof(lensunit_data_header::checksum_accel) == kChecksumWidth);
static_assert(offsetof(lensunit_data_header, offset_misc_v2) == kV2BlockFields + 2 * 8 + 4);

// While an interrupted commit's record exists the header shown may not be
// what the part holds byte for byte: the dump says so.
void print_interrupted_commit() {
    if (lensunit_eeprom_commit_interrupted() != 1) return;
    char mirror[kPathCapacity];
    bool has_mirror = format_mirror_path(mirror, eeprom_state.bus) && entry_at(mirror) == 0;
    char line[128];
    int n = std::snprintf(line, sizeof line,
                          "Interrupted commit: the EEPROM may be partly written%s\n",
                          has_mirror ? "; a commit of the mirror finishes it"
                                     : " and its blocks may not match their checksums");
    std::fwrite(line, 1, static_cast<std::size_t>(n), stdout);
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API void print_header() {
    // Fields are read directly: the dump shows both layouts whichever is live,
    // and a checksum without its NUL (an erased header) stops at its width.
    const lensunit_data_header &h = eeprom_state.header;
    const auto *bytes = reinterpret_cast<const uint8_t *>(&h);
    char text[kReportCapacity];
    // Well under the capacity whatever the fields hold, so that each part
    // goes after the last in full.
    int n = std::snprintf(text, sizeof text,
                          "EEPROM header:\n"
                          "  Header format version: %s\n"
                          "  version: %d.%d\n"
                          "  size: %d\n",
                          eeprom_state.header_layout != 0 ? "V2" : "V1", h.version >> 8,
                          h.version & 0xFF, h.size);
    // The V1 fields of the three blocks, each block's size, offset and
    // checksum one after the other.
    for (int kind = 0; kind < 3; ++kind) {
        const char *name = kBlockNames[kind];
        const uint8_t *fields = bytes + kV1BlockFields + kV1BlockStride * kind;
        n += std::snprintf(text + n, sizeof text - n,
                           "  size_%s: %d\n"
                           "  offset_%s: %d\n"
                           "  checksum_%s: %.*s\n",
                           name, u16_at(fields), name, u16_at(fields + 2), name,
                           kind == 2 ? kLastChecksumWidth : kChecksumWidth, fields + 4);
    }
    n += std::snprintf(text + n, sizeof text - n, "  size_v2: %d\n", as_int(h.size_v2));
    for (int kind = 0; kind < 3; ++kind) {
        const char *name = kBlockNames[kind];
        const uint8_t *fields = bytes + kV2BlockFields + 8 * kind;
        n += std::snprintf(text + n, sizeof text - n,
                           "  size_%s_v2: %d\n"
                           "  offset_%s_v2: %d\n",
                           name, as_int(u32_at(fields)), name, as_int(u32_at(fields + 4)));
    }
    write_report(text, n);
}

extern "C" LENSUNIT_EEPROM_API void lensunit_eeprom_dump() {
    print_header();
    print_interrupted_commit();
}

extern "C" LENSUNIT_EEPROM_API void lensunit_eeprom_stat() {
    uint32_t busy = get_header_field(kKeySize);
    char text[kReportCapacity];
    int n = std::snprintf(text, sizeof text,
                          "EEPROM total size: %d (bytes)\n"
                          "  Header size: %zu\n"
                          "  Parameter block reserved size: %d\n"
                          "  Total user size: %d\n"
                          "  Parameter block size: %zu\n"
                          "  Busy user size: %d\n"
                          "  Free user size: %d\n",
                          as_int(eeprom_state.total_size), sizeof(lensunit_data_header),
                          static_cast<int>(sizeof eeprom_state.param.rest),
                          as_int(eeprom_state.user_size), sizeof(lensunit_param_block),
                          as_int(busy), as_int(eeprom_state.user_size - busy));
    write_report(text, n);
}
