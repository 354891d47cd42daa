#include "support/sim_root.h"

#include "internal.h"

using namespace lensunit;
using namespace lensunit::testing;

namespace {

using DiscardTest = LibraryTest;

TEST_F(DiscardTest, DropsTheMirrorAndReloadsWhatTheEepromHolds) {
    init_formatted(2048);
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("LU1"), 0);
    ASSERT_EQ(lensunit_eeprom_store(), PARAM_BLOCK_SIZE);

    ASSERT_TRUE(file_exists(root.mirror_path(2) + ".snapshot"));
    EXPECT_EQ(lensunit_eeprom_discard(2), 0);
    EXPECT_FALSE(file_exists(root.mirror_path(2)));
    EXPECT_FALSE(file_exists(root.mirror_path(2) + ".snapshot"));
    EXPECT_EQ(read_file(root.device_path(2)), Bytes(2048, 0xFF));
    EXPECT_EQ(in_memory_header(), Bytes(HEADER_SIZE, 0xFF));
    EXPECT_EQ(lensunit_eeprom_get_serialnumber(), nullptr);
    // Nothing is left to commit.
    EXPECT_EQ(lensunit_eeprom_writeback(2), 0);
    EXPECT_EQ(read_file(root.device_path(2)), Bytes(2048, 0xFF));
}

TEST_F(DiscardTest, IsRefusedForAnotherBusOrBeforeInit) {
    std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_discard(2), -1); });
    EXPECT_EQ(message, "Failed to discard EEPROM changes: EEPROM not initialised\n");

    init_formatted(2048);
    message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_discard(3), -1); });
    EXPECT_EQ(message, "Failed to discard EEPROM changes: bus 3 is not the initialised bus 2\n");
    EXPECT_TRUE(file_exists(root.mirror_path(2)));
}

}  // namespace
