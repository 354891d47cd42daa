// SPDX-License-Identifier: MIT
#include "support/sim_root.h"

#include "internal.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

using PersistenceTest = LibraryTest;

// Fills the parameter block through its setters, stores it, and lets a forked child load the image
// and compare every value. The child reports through its exit status: 0 for success, otherwise the
// number of the first mismatch. This is repeated for a small and a large image.
void set_every_named_field() {
    ASSERT_EQ(lensunit_eeprom_set_optics("zk03915ph_mux"), 0);
    ASSERT_EQ(lensunit_eeprom_set_calib_temp(-40), 0);
    ASSERT_EQ(lensunit_eeprom_set_focus_offset(-1234), 0);
    ASSERT_EQ(lensunit_eeprom_set_zoom_offset(2345), 0);
    // The two zoom values are the limits of a signed 16-bit field.
    ASSERT_EQ(lensunit_eeprom_set_zoom1_offset(-32768), 0);
    ASSERT_EQ(lensunit_eeprom_set_zoom2_offset(32767), 0);
    ASSERT_EQ(lensunit_eeprom_set_image_center_x(960), 0);
    ASSERT_EQ(lensunit_eeprom_set_image_center_y(540), 0);
    // The three texts have 9, 11 and 5 characters, the longest their fields accept.
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("SN1234567"), 0);
    ASSERT_EQ(lensunit_eeprom_set_front_serialnumber("FRONT-00042"), 0);
    ASSERT_EQ(lensunit_eeprom_set_site_id("OSL01"), 0);
    ASSERT_EQ(lensunit_eeprom_set_dpc_data_format(2), 0);
    ASSERT_EQ(lensunit_eeprom_set_misc_data_format(4), 0);
}

// 8 words, 9 + 11 + 5 characters and 2 format bytes.
constexpr uint32_t kBytesInUse = 8 * 2 + 25 + 2;

// The text getters return null for an unset field, which strcmp must not be given.
bool same(const char *a, const char *b) { return a != nullptr && std::strcmp(a, b) == 0; }

// Runs in a process of its own, from a freshly loaded state: the number of
// the first value that did not come back, or 0.
int values_read_back_by_a_new_process(uint32_t size) {
    // The forked child inherits the parent's filled block. Without this reset the checks could
    // pass on that copy instead of on the stored image.
    reset_state();
    // 100 lies above the numbers of the 16 checks, so a failed load cannot be taken for a missing
    // value.
    if (lensunit_eeprom_init(size, 2) != 0) return 100;
    const bool checks[] = {
        same(lensunit_eeprom_get_optics(), "zk03915ph_mux"),
        lensunit_eeprom_get_calib_temp() == -40,
        lensunit_eeprom_get_focus_offset() == -1234,
        lensunit_eeprom_get_zoom_offset() == 2345,
        lensunit_eeprom_get_zoom1_offset() == -32768,
        lensunit_eeprom_get_zoom2_offset() == 32767,
        lensunit_eeprom_get_image_center_x() == 960,
        lensunit_eeprom_get_image_center_y() == 540,
        same(lensunit_eeprom_get_serialnumber(), "SN1234567"),
        same(lensunit_eeprom_get_front_serialnumber(), "FRONT-00042"),
        same(lensunit_eeprom_get_site_id(), "OSL01"),
        lensunit_eeprom_get_dpc_data_format() == 2,
        lensunit_eeprom_get_misc_data_format() == 4,
        eeprom_state.param.mcu_led_marker[0] == 0xCC && eeprom_state.param.mcu_led_marker[1] == 0xCC,
        get_header_field(kKeySize) == kBytesInUse,
        lensunit_eeprom_get_version() == 0x0102,
    };
    for (std::size_t i = 0; i < std::size(checks); ++i) {
        if (!checks[i]) {
            std::fprintf(stderr, "value %zu did not come back\n", i + 1);
            // Numbered from 1, because 0 means that everything came back.
            return static_cast<int>(i + 1);
        }
    }
    return 0;
}

TEST_F(PersistenceTest, StoredFieldsAreReadBackByANewProcess) {
    for (uint32_t size : {2048u, 0x20000u}) {
        SCOPED_TRACE(size);
        reset_state();
        // The image left by the previous size must go, so that the next one is created at its own
        // size.
        std::filesystem::remove(root.mirror_path(2));
        init_formatted(size);
        set_every_named_field();
        // 16 + 25 + 2 gives 43. The marker bytes that the zoom1 and zoom2 setters change are not
        // counted.
        ASSERT_EQ(get_header_field(kKeySize), kBytesInUse);
        ASSERT_EQ(lensunit_eeprom_store(), PARAM_BLOCK_SIZE);

        // Empties the stdio buffers so that the child does not inherit pending output and print it
        // again.
        std::fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // _exit ends the child at once, without running the fixture's teardown or the rest of the
        // test program.
        if (pid == 0) ::_exit(values_read_back_by_a_new_process(size));
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The exit code means something only if the child ended normally and not by a signal.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "first value missing in the new process";
    }
}

// A part never formatted holds the erased count (all ones): the setters count
// from nothing there, so the store writes the bytes they counted, where
// adding to the erased count once wrapped round (0xFFFF + 2 = 1), or on a V2
// part gave 0x10001.
TEST_F(PersistenceTest, AStoreOnAPartNeverFormattedWritesTheBytesCountedFromNothing) {
    for (uint32_t size : {2048u, 0x20000u}) {
        SCOPED_TRACE(size);
        reset_state();
        std::filesystem::remove(root.mirror_path(2));
        init_erased(size);
        // The live count is the 16-bit one on a V1 part, the 32-bit one on V2.
        const uint32_t erased = size == 2048u ? 0xFFFFu : 0xFFFFFFFFu;
        ASSERT_EQ(get_header_field(kKeySize), erased);
        // Taken out before anything is counted: the erased count stays.
        ASSERT_EQ(lensunit_eeprom_unset_field("serialnumber"), 0);
        EXPECT_EQ(get_header_field(kKeySize), erased);
        ASSERT_EQ(lensunit_eeprom_set_calib_temp(20), 0);
        EXPECT_EQ(get_header_field(kKeySize), 2u);
        ASSERT_EQ(lensunit_eeprom_set_serialnumber("ABC"), 0);
        ASSERT_EQ(lensunit_eeprom_set_dpc_data_format(1), 0);
        ASSERT_EQ(lensunit_eeprom_set_calib_temp(-1), 0);
        ASSERT_EQ(lensunit_eeprom_store(), PARAM_BLOCK_SIZE);
        uint8_t head[HEADER_SIZE];
        ASSERT_EQ(read_eeprom(head, 0, HEADER_SIZE, root.mirror_path(2).c_str()),
                  static_cast<int32_t>(HEADER_SIZE));
        EXPECT_EQ(header_field_of(head, kKeySize), 4u);  // "ABC" and the format byte
        EXPECT_EQ(lensunit_eeprom_get_version(), 0xFFFF);  // still not formatted
    }
}

}  // namespace
