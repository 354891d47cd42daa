// SPDX-License-Identifier: MIT
#include "support/fake_device.h"
#include "support/sim_root.h"

#include "internal.h"

using namespace lensunit;
using namespace lensunit::testing;

namespace {

using DiscardTest = LibraryTest;

// The store reaches only the mirror, so the device is still erased and the reload brings back 0xFF
// bytes, in which no serial number is found.
TEST_F(DiscardTest, DropsTheMirrorAndReloadsWhatTheEepromHolds) {
    init_formatted(2048);
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("LU1"), 0);
    ASSERT_EQ(lensunit_eeprom_store(), PARAM_BLOCK_SIZE);

    // Checked first, so that its absence after the discard shows that the discard removed it.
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

// The fault is set up only after init and store, so it affects just the reload. That must succeed
// without printing anything.
TEST_F(DiscardTest, ReloadsFromAPartThatRefusesReadsAcrossItsBlocks) {
    init_formatted(2048);
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("LU1"), 0);
    ASSERT_EQ(lensunit_eeprom_store(), PARAM_BLOCK_SIZE);
    FakeDevice device(root.device_path(2), DeviceFault::refuses_block_crossing_reads);
    EXPECT_EQ(stderr_of([] { EXPECT_EQ(lensunit_eeprom_discard(2), 0); }), "");
    EXPECT_FALSE(file_exists(root.mirror_path(2)));
    EXPECT_EQ(in_memory_params(), Bytes(PARAM_BLOCK_SIZE, 0xFF));
}

// The mirror holds the only copy of the changes: a part that cannot be read
// back from must not cost them.
TEST_F(DiscardTest, KeepsTheMirrorWhenTheEepromCannotBeRead) {
    // Mirror and parameters are captured before the device turns faulty. The failed discard must
    // leave both unchanged, and the snapshot in place, so the reload has to succeed before
    // anything is deleted or overwritten in memory.
    init_formatted(2048);
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("LU1"), 0);
    ASSERT_EQ(lensunit_eeprom_store(), PARAM_BLOCK_SIZE);
    Bytes mirror = read_file(root.mirror_path(2));
    Bytes params = in_memory_params();
    FakeDevice device(root.device_path(2), DeviceFault::short_read, 100);
    std::string message = stderr_of([] { EXPECT_EQ(lensunit_eeprom_discard(2), -1); });
    EXPECT_EQ(message, "Failed to discard EEPROM changes: cannot reload from " +
                           root.device_path(2) + "\n");
    EXPECT_EQ(read_file(root.mirror_path(2)), mirror);
    EXPECT_TRUE(file_exists(root.mirror_path(2) + ".snapshot"));
    EXPECT_EQ(in_memory_params(), params);
}

// Covers both refusals: with no init there is no bus to match, and after init on bus 2 a request
// for bus 3 fails and leaves the mirror of bus 2 alone.
TEST_F(DiscardTest, IsRefusedForAnotherBusOrBeforeInit) {
    std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_discard(2), -1); });
    EXPECT_EQ(message, "Failed to discard EEPROM changes: EEPROM not initialised\n");

    init_formatted(2048);
    message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_discard(3), -1); });
    EXPECT_EQ(message, "Failed to discard EEPROM changes: bus 3 is not the initialised bus 2\n");
    EXPECT_TRUE(file_exists(root.mirror_path(2)));
}

}  // namespace
