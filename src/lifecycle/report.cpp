// SPDX-License-Identifier: MIT
// The text reports: the header dump and the capacity statistics.
#include "image/posix_io.h"
#include "internal.h"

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

// While an interrupted commit's record exists the header shown may not be
// what the part holds byte for byte: the dump says so.
void print_interrupted_commit() {
    if (lensunit_eeprom_commit_interrupted() != 1) return;
    char mirror[kPathCapacity];
    bool has_mirror = format_mirror_path(mirror, eeprom_state.bus) && entry_at(mirror) == 0;
    const char *line = has_mirror ? "Interrupted commit: the EEPROM may be partly written; a commit "
                                    "of the mirror finishes it\n"
                                  : "Interrupted commit: the EEPROM may be partly written and its "
                                    "blocks may not match their checksums\n";
    std::fwrite(line, 1, std::strlen(line), stdout);
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API void print_header() {
    // Fields are read directly: the dump shows both layouts whichever is live,
    // and a checksum without its NUL (an erased header) stops at its width.
    const lensunit_data_header &h = eeprom_state.header;
    char text[kReportCapacity];
    int n = std::snprintf(
        text, sizeof text,
        "EEPROM header:\n"
        "  Header format version: %s\n"
        "  version: %d.%d\n"
        "  size: %d\n"
        "  size_dpc: %d\n"
        "  offset_dpc: %d\n"
        "  checksum_dpc: %.*s\n"
        "  size_accel: %d\n"
        "  offset_accel: %d\n"
        "  checksum_accel: %.*s\n"
        "  size_misc: %d\n"
        "  offset_misc: %d\n"
        "  checksum_misc: %.*s\n"
        "  size_v2: %d\n"
        "  size_dpc_v2: %d\n"
        "  offset_dpc_v2: %d\n"
        "  size_accel_v2: %d\n"
        "  offset_accel_v2: %d\n"
        "  size_misc_v2: %d\n"
        "  offset_misc_v2: %d\n",
        eeprom_state.header_layout != 0 ? "V2" : "V1", h.version >> 8, h.version & 0xFF,
        h.size, h.size_dpc, h.offset_dpc, static_cast<int>(sizeof h.checksum_dpc),
        h.checksum_dpc, h.size_accel, h.offset_accel, static_cast<int>(sizeof h.checksum_accel),
        h.checksum_accel, h.size_misc, h.offset_misc, static_cast<int>(sizeof h.checksum_misc),
        h.checksum_misc, as_int(h.size_v2), as_int(h.size_dpc_v2), as_int(h.offset_dpc_v2),
        as_int(h.size_accel_v2), as_int(h.offset_accel_v2), as_int(h.size_misc_v2),
        as_int(h.offset_misc_v2));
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
