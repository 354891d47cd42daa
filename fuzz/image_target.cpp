// SPDX-License-Identifier: MIT
// Fuzz target: an EEPROM image, possibly corrupt, truncated or from another
// product, read and written through every call that looks at it.
//
// Input: a 4-byte little-endian size selector (see size_from_selector), a
// flags byte, then the image's bytes.
//   flags bit 0: pad the image with 0xFF to the device size
//   flags bit 1: the image is an existing mirror (the device is erased)
//   flags bit 2: the DPC export goes to a temporary file the library creates
//                (in /tmp, synced: slow, so only the one)
#include "harness.h"

#include <lensunit_eeprom.h>

#include <cstring>
#include <unistd.h>

using namespace lensunit::fuzz;

namespace {

struct Fields {
    std::size_t serial = sizeof(lensunit_param_block::serialnumber);
    std::size_t front = sizeof(lensunit_param_block::front_serialnumber);
    std::size_t site = sizeof(lensunit_param_block::site_id);
    std::size_t dpc_sum = sizeof(lensunit_data_header::checksum_dpc);
    std::size_t acc_sum = sizeof(lensunit_data_header::checksum_accel);
    std::size_t misc_sum = sizeof(lensunit_data_header::checksum_misc);
} constexpr kWidth;

void read_every_field() {
    Capture quiet;
    check_text(lensunit_eeprom_get_serialnumber(), kWidth.serial, "get_serialnumber");
    check_text(lensunit_eeprom_get_front_serialnumber(), kWidth.front, "get_front_serialnumber");
    check_text(lensunit_eeprom_get_site_id(), kWidth.site, "get_site_id");
    check_text(lensunit_eeprom_get_dpc_checksum(), kWidth.dpc_sum, "get_dpc_checksum");
    check_text(lensunit_eeprom_get_acc_cal_checksum(), kWidth.acc_sum, "get_acc_cal_checksum");
    check_text(lensunit_eeprom_get_misc_checksum(), kWidth.misc_sum, "get_misc_checksum");
    const char *optics = lensunit_eeprom_get_optics();
    if (optics != nullptr && get_optics_number(optics) < 0) fail("optics name not in the table");
    // Summed unsigned: the values only have to be read.
    unsigned sink = 0;
    for (int value : {int{lensunit_eeprom_get_calib_temp()}, int{lensunit_eeprom_get_focus_offset()},
                      int{lensunit_eeprom_get_zoom_offset()}, int{lensunit_eeprom_get_zoom1_offset()},
                      int{lensunit_eeprom_get_zoom2_offset()},
                      int{lensunit_eeprom_get_image_center_x()},
                      int{lensunit_eeprom_get_image_center_y()},
                      int{lensunit_eeprom_get_dpc_data_format()},
                      int{lensunit_eeprom_get_misc_data_format()},
                      int{lensunit_eeprom_get_version()}, int{lensunit_eeprom_get_libversion()}})
        sink += static_cast<unsigned>(value);
    for (uint32_t key : {0u, 1u, 2u, 4u, 6u, 42u, 44u, 80u, 82u, 163u, 164u, 0xFFFFFFFFu})
        sink += get_header_field(key);
    volatile unsigned read = sink;
    (void)read;
}

Bytes contents_of(FILE *file) {
    Bytes bytes;
    uint8_t piece[4096];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(::fileno(file), piece, sizeof piece, offset);
        if (n <= 0) break;
        bytes.insert(bytes.end(), piece, piece + n);
        offset += n;
    }
    return bytes;
}

// The bytes an export must have written: the block's range of the image.
Bytes expected_export(int kind, uint32_t total_size) {
    Bytes mirror = read_whole(Sandbox::get().mirror());
    uint64_t offset = PARAM_BLOCK_OFFSET, size = PARAM_BLOCK_SIZE;
    if (kind != BLOCK_PARAM) {
        const uint32_t keys[][2] = {{4, 6}, {42, 44}, {80, 82}};
        size = get_header_field(keys[kind - 1][0]);
        offset = get_header_field(keys[kind - 1][1]);
        if (offset < kDataArea || offset + size > total_size)
            fail("export of kind %d succeeded for %llu bytes at %llu outside the data area", kind,
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(offset));
    }
    if (size == 0) return {};
    if (offset + size > mirror.size()) fail("export of kind %d read past the mirror", kind);
    return Bytes(mirror.begin() + offset, mirror.begin() + offset + size);
}

// Exports the block, compares the file with the image and hashes it as the
// tool's verify does.
void export_and_hash(int kind, uint32_t total_size, bool library_file) {
    FILE *file = library_file ? nullptr : scratch_file("export", nullptr, 0);
    uint32_t used = 0;
    char digest[40];
    std::memset(digest, 'X', sizeof digest);
    int32_t hashed = -2;
    int32_t n = checked(Effect::none, total_size, "export", [&] {
        int32_t written;
        switch (kind) {
        case BLOCK_PARAM: written = lensunit_eeprom_get_param_data(&file, &used); break;
        case BLOCK_DPC: written = lensunit_eeprom_get_dpc_data(&file); break;
        case BLOCK_ACC_CAL: written = lensunit_eeprom_get_acc_cal_data(&file); break;
        default: written = lensunit_eeprom_get_misc_data(&file); break;
        }
        // Hashed as the tool's verify does, from the exported file.
        if (written >= 0 && file != nullptr) hashed = create_checksum(digest, file);
        return hashed == -1 ? hashed : written;
    });
    if (n < 0) {
        if (hashed == -1) fail("create_checksum failed on an exported file");
        // A failure before the stream was used leaves the caller's own.
        if (library_file && file != nullptr) fail("failed export of kind %d left a stream", kind);
        if (file != nullptr) std::fclose(file);
        return;
    }
    if (file == nullptr) fail("export of kind %d succeeded without a stream", kind);
    Bytes expected = expected_export(kind, total_size);
    if (static_cast<std::size_t>(n) != expected.size() || contents_of(file) != expected)
        fail("export of kind %d wrote %d bytes that differ from the image's %zu", kind, n,
             expected.size());
    if (std::strlen(digest) != 32 || digest[32] != '\0')
        fail("checksum text is not 32 digits and a NUL");
    for (std::size_t i = 33; i < sizeof digest; ++i)
        if (digest[i] != 'X') fail("create_checksum wrote past 33 bytes");
    std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    uint32_t selector;
    std::memcpy(&selector, data, 4);
    uint8_t flags = data[4];
    uint32_t total_size = size_from_selector(selector);
    Bytes image(data + 5, data + size);
    if ((flags & 1) && image.size() < total_size) image.resize(total_size, 0xFF);

    Sandbox &sandbox = Sandbox::get();
    if (flags & 2) {
        Bytes erased(total_size, 0xFF);
        sandbox.reset(erased, &image);
    } else {
        sandbox.reset(image);
    }
    int32_t rc = checked(Effect::init, total_size, "init",
                         [&] { return lensunit_eeprom_init(total_size, kBus); });
    if (rc != 0) {
        sandbox.check_stamps();
        return 0;
    }

    checked(Effect::none, total_size, "reports", [] {
        lensunit_eeprom_dump();
        lensunit_eeprom_stat();
        print_header();
        return 0;
    });
    read_every_field();
    for (int kind : {BLOCK_DPC, BLOCK_ACC_CAL, BLOCK_MISC, BLOCK_PARAM})
        export_and_hash(kind, total_size, kind == BLOCK_DPC && (flags & 4));
    read_every_field();
    checked(Effect::store, total_size, "store", [] { return lensunit_eeprom_store(); });
    checked(Effect::writeback, total_size, "writeback", [] { return lensunit_eeprom_writeback(kBus); });
    lensunit_eeprom_free();
    sandbox.check_stamps();
    return 0;
}
