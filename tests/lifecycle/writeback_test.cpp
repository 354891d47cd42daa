// SPDX-License-Identifier: MIT
#include "support/sim_root.h"

#include "internal.h"

#include <filesystem>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

using WritebackTest = LibraryTest;

// Nothing creates a mirror file here. Writeback counts that as success and must leave the device
// at its erased 0xFF bytes.
TEST_F(WritebackTest, WithoutAMirrorThereIsNothingToCommit) {
    root.make_erased_device(2, 2048);
    EXPECT_EQ(lensunit_eeprom_writeback(2), 0);  // init never ran
    EXPECT_EQ(read_file(root.device_path(2)), Bytes(2048, 0xFF));
}

TEST_F(WritebackTest, CommitsTheMirrorDeletesItAndASecondCallDoesNothing) {
    init_formatted(2048);
    Bytes mirror = read_file(root.mirror_path(2));
    // init_formatted leaves the device itself erased, so the mirror has to differ from 0xFF here.
    // Otherwise the comparison below would hold even if writeback copied nothing.
    ASSERT_NE(mirror, Bytes(2048, 0xFF));
    EXPECT_EQ(lensunit_eeprom_writeback(2), 0);
    EXPECT_EQ(read_file(root.device_path(2)), mirror);
    EXPECT_FALSE(file_exists(root.mirror_path(2)));
    // The first call deleted the mirror, so this one finds nothing to commit and still returns 0.
    EXPECT_EQ(lensunit_eeprom_writeback(2), 0);
}

TEST_F(WritebackTest, AFailingDeviceKeepsTheMirrorForALaterWriteback) {
    init_formatted(2048);
    Bytes mirror = read_file(root.mirror_path(2));
    std::filesystem::remove(root.device_path(2));
    // On Linux /dev/full opens normally but fails writes with ENOSPC, so the failure comes while
    // writing and not while opening.
    std::filesystem::create_symlink("/dev/full", root.device_path(2));
    std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_writeback(2), -1); });
    EXPECT_NE(message.find("Fail to update EEPROM with mirror\n"), std::string::npos);
    EXPECT_EQ(read_file(root.mirror_path(2)), mirror);

    // This removes the symlink, not /dev/full. The fresh device is erased, so the bytes compared
    // below can only have come from the kept mirror.
    std::filesystem::remove(root.device_path(2));
    root.make_erased_device(2, 2048);
    EXPECT_EQ(lensunit_eeprom_writeback(2), 0);
    EXPECT_EQ(read_file(root.device_path(2)), mirror);
    EXPECT_FALSE(file_exists(root.mirror_path(2)));
}

TEST_F(WritebackTest, ANodeThatCannotBeOpenedFailsWithTheWritebacksOwnLine) {
    init_formatted(2048);
    Bytes mirror = read_file(root.mirror_path(2));
    std::filesystem::remove(root.device_path(2));
    std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_writeback(2), -1); });
    EXPECT_EQ(message, "Failed to open device " + root.device_path(2) +
                           ": No such file or directory\nFail to update EEPROM with mirror\n");
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_IO);
    EXPECT_EQ(read_file(root.mirror_path(2)), mirror);
}

TEST_F(WritebackTest, AShortMirrorIsNotCommitted) {
    init_formatted(2048);
    // The mirror holds 1000 bytes where 2048 are needed. The device must stay fully erased, which
    // shows that not even the bytes that were there got copied.
    write_file(root.mirror_path(2), Bytes(1000, 0));
    std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_writeback(2), -1); });
    EXPECT_EQ(message, "Fail to read mirror to buffer\n");
    EXPECT_EQ(read_file(root.device_path(2)), Bytes(2048, 0xFF));
    EXPECT_TRUE(file_exists(root.mirror_path(2)));
}

TEST_F(WritebackTest, AStoreAfterWritebackRecreatesTheWholeMirrorFirst) {
    Bytes device(2048, 0x5A);
    root.make_device(2, device);
    ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
    ASSERT_EQ(lensunit_eeprom_writeback(2), 0);
    ASSERT_FALSE(file_exists(root.mirror_path(2)));

    EXPECT_EQ(lensunit_eeprom_store(), PARAM_BLOCK_SIZE);
    Bytes mirror = read_file(root.mirror_path(2));
    ASSERT_EQ(mirror.size(), 2048u);
    // Bytes 688 to 2047, 1360 in all, lie outside what the store changes. They must hold the
    // device's 0x5A, which proves the device was copied into the new mirror before the block was
    // written.
    EXPECT_EQ(Bytes(mirror.begin() + 688, mirror.end()), Bytes(2048 - 688, 0x5A));
}

TEST_F(WritebackTest, AStoreWhoseMirrorCannotBeRecreatedWritesNothing) {
    init_erased(2048);
    ASSERT_EQ(lensunit_eeprom_writeback(2), 0);
    // With the mirror committed and the device removed, there is no source for a new mirror. The
    // store must fail without leaving a partial file behind.
    std::filesystem::remove(root.device_path(2));
    std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_store(), -1); });
    EXPECT_NE(message.find("Failed to store EEPROM"), std::string::npos);
    EXPECT_FALSE(file_exists(root.mirror_path(2)));
}

}  // namespace
