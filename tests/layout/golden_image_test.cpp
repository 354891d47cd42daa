// SPDX-License-Identifier: MIT
// A formatted 2048-byte image with every named field set and all three data
// blocks imported must come out byte for byte the same on every target: this
// pins endianness, record packing, string handling and the checksum text.
//
// The golden file was made on x86_64.  After a deliberate change of the image,
// regenerate it on x86_64 with
//   LENSUNIT_REGENERATE_GOLDEN=1 build/native/tests/layout/layout_tests --gtest_filter='Golden*'
// and commit tests/layout/golden-2048.bin with the change.
#include "support/sim_root.h"

#include <lensunit_eeprom.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace lensunit::testing {
namespace {

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A temporary file of n bytes following a fixed pattern; the high bytes
// exercise the checksum text where plain char is signed.
File pattern_file(size_t n, uint8_t seed) {
    File file(std::tmpfile());
    if (!file) return file;
    for (size_t i = 0; i < n; ++i) {
        std::fputc(static_cast<uint8_t>(seed + i * 37), file.get());
    }
    std::fflush(file.get());
    std::rewind(file.get());
    return file;
}

const char *region_of(size_t offset) {
    if (offset < HEADER_SIZE) return "header";
    if (offset < DATA_AREA_START) return "parameter block";
    return "data area";
}

class GoldenImageTest : public LibraryTest {
protected:
    void fill_every_named_field() {
        ASSERT_EQ(0, lensunit_eeprom_set_optics("qm7_5y3_8tw2c"));
        ASSERT_EQ(0, lensunit_eeprom_set_calib_temp(-12));
        ASSERT_EQ(0, lensunit_eeprom_set_focus_offset(0x1234));
        ASSERT_EQ(0, lensunit_eeprom_set_zoom_offset(-300));
        ASSERT_EQ(0, lensunit_eeprom_set_zoom1_offset(32767));
        ASSERT_EQ(0, lensunit_eeprom_set_zoom2_offset(-32768));
        ASSERT_EQ(0, lensunit_eeprom_set_image_center_x(960));
        ASSERT_EQ(0, lensunit_eeprom_set_image_center_y(-540));
        ASSERT_EQ(0, lensunit_eeprom_set_serialnumber("LU0042917"));
        ASSERT_EQ(0, lensunit_eeprom_set_front_serialnumber("FR-2024-077"));
        ASSERT_EQ(0, lensunit_eeprom_set_site_id("S-07"));
        ASSERT_EQ(0, lensunit_eeprom_set_dpc_data_format(2));
        ASSERT_EQ(0, lensunit_eeprom_set_misc_data_format(4));
    }

    // Misc first, so that the packing order is pinned as well.
    void import_blocks() {
        File misc = pattern_file(100, 0x80);
        File dpc = pattern_file(300, 0x11);
        File acc = pattern_file(64, 0xF0);
        ASSERT_TRUE(misc && dpc && acc);
        ASSERT_EQ(100, lensunit_eeprom_set_misc_data(misc.get()));
        ASSERT_EQ(300, lensunit_eeprom_set_dpc_data(dpc.get()));
        ASSERT_EQ(64, lensunit_eeprom_set_acc_cal_data(acc.get()));
    }
};

TEST_F(GoldenImageTest, AFilledImageIsByteForByteTheCommittedOne) {
    init_formatted(2048);
    fill_every_named_field();
    import_blocks();
    ASSERT_GE(lensunit_eeprom_store(), 0);
    Bytes image = read_file(root.mirror_path(2));
    ASSERT_EQ(2048u, image.size());

    if (const char *regen = std::getenv("LENSUNIT_REGENERATE_GOLDEN"); regen && *regen == '1') {
        write_file(LENSUNIT_GOLDEN_IMAGE, image);
        std::printf("wrote %s\n", LENSUNIT_GOLDEN_IMAGE);
    }
    Bytes golden = read_file(LENSUNIT_GOLDEN_IMAGE);
    ASSERT_EQ(2048u, golden.size()) << "missing or short golden file " << LENSUNIT_GOLDEN_IMAGE;

    std::ostringstream diffs;
    int shown = 0, differing = 0;
    for (size_t i = 0; i < image.size(); ++i) {
        if (image[i] == golden[i]) continue;
        ++differing;
        if (shown++ < 16) {
            diffs << "  offset " << i << " (" << region_of(i) << "): got 0x" << std::hex
                  << int{image[i]} << ", golden 0x" << int{golden[i]} << std::dec << "\n";
        }
    }
    EXPECT_EQ(0, differing) << "bytes differ from the golden image:\n" << diffs.str();
}

}  // namespace
}  // namespace lensunit::testing
