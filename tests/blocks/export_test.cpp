// SPDX-License-Identifier: MIT
#include "block_files.h"

#include "internal.h"

#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <filesystem>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

using ExportTest = LibraryTest;

TEST_F(ExportTest, AnAbsentBlockWritesNothing) {
    init_formatted(2048);
    for (int kind : {BLOCK_DPC, BLOCK_ACC_CAL, BLOCK_MISC}) {
        SCOPED_TRACE(kind);
        File file = file_with({});
        FILE *out = file.get();
        EXPECT_EQ(export_file(kind, &out), 0);
        // A stream passed in stays the caller's: the handle is neither replaced nor nulled when
        // there is nothing to write.
        EXPECT_EQ(out, file.get());
        EXPECT_TRUE(contents_of(out).empty());
    }
}

TEST_F(ExportTest, ANullHandleGetsATemporaryFilePositionedAfterTheData) {
    init_formatted(2048);
    Bytes bytes = pattern(300, 1);
    import_and_store(BLOCK_MISC, bytes);
    FILE *out = nullptr;
    EXPECT_EQ(lensunit_eeprom_get_misc_data(&out), 300);
    ASSERT_NE(out, nullptr);
    // The stream made by the export belongs to the caller, who has to close it.
    File owned(out);
    EXPECT_EQ(std::ftell(out), 300);
    // Reading on from offset 300 meets the end at once, so the file holds the block and nothing
    // after it.
    EXPECT_EQ(std::fgetc(out), EOF);
    EXPECT_EQ(contents_of(out), bytes);
}

TEST_F(ExportTest, TheBlockFollowsWhatTheCallerAlreadyWroteToTheStream) {
    init_formatted(2048);
    Bytes bytes = pattern(200, 2);
    import_and_store(BLOCK_DPC, bytes);
    File file(std::tmpfile());
    ASSERT_EQ(std::fputs("HEAD", file.get()), 1);  // still in stdio's buffer
    FILE *out = file.get();
    // The export has to put HEAD into the file before its own bytes and leave the stream
    // positioned behind them. Otherwise HEAD would land after or over the block, or TAIL would
    // overwrite it.
    EXPECT_EQ(lensunit_eeprom_get_dpc_data(&out), 200);
    ASSERT_EQ(std::fputs("TAIL", file.get()), 1);
    Bytes expected{'H', 'E', 'A', 'D'};
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    expected.insert(expected.end(), {'T', 'A', 'I', 'L'});
    std::fflush(file.get());
    EXPECT_EQ(contents_of(file.get()), expected);
}

TEST_F(ExportTest, AnExportBeforeStoreReplacesTheImportedBytesWithTheImages) {
    init_formatted(2048);  // the data area of the image is still erased
    File file = file_with(pattern(300, 3));
    ASSERT_EQ(lensunit_eeprom_set_dpc_data(file.get()), 300);
    FILE *out = nullptr;
    ASSERT_EQ(lensunit_eeprom_get_dpc_data(&out), 300);
    File owned(out);
    EXPECT_EQ(contents_of(out), Bytes(300, 0xFF));
    ASSERT_EQ(block_buffer(BLOCK_DPC).length, 300u);
    EXPECT_EQ(Bytes(block_buffer(BLOCK_DPC).bytes.get(), block_buffer(BLOCK_DPC).bytes.get() + 300),
              Bytes(300, 0xFF));
    ASSERT_EQ(lensunit_eeprom_store(), 300);
    Bytes mirror = read_file(root.mirror_path(2));
    EXPECT_EQ(Bytes(mirror.begin() + 688, mirror.begin() + 988), Bytes(300, 0xFF));
}

// A corrupted image can record a block over the header or past the device.
struct RangeCase {
    const char *name;
    uint16_t size;
    uint16_t offset;
};
// GoogleTest calls this to show the parameter in its output; without it the struct would appear as
// raw bytes.
void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.name; }

class CorruptRangeTest : public LibraryTest, public ::testing::WithParamInterface<RangeCase> {
protected:
    // Loads an image whose header records the DPC block at the given range.
    void load_image_with_dpc_range(uint16_t size, uint16_t offset) {
        // Formatting first gives a header that is valid in all but the two fields changed below.
        init_formatted(2048);
        Bytes image = read_file(root.mirror_path(2));
        // Bytes 4 and 5 of the image hold the 16-bit DPC size, bytes 6 and 7 its offset.
        std::memcpy(image.data() + 4, &size, 2);
        std::memcpy(image.data() + 6, &offset, 2);
        // A recognisable fill, so bytes moved to or from the data area would show.
        std::fill(image.begin() + 688, image.end(), 0x5A);
        write_file(root.mirror_path(2), image);
        // A second init loads the header from the altered mirror into memory.
        ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
        mirror_before = image;
    }
    Bytes mirror_before;
};

TEST_P(CorruptRangeTest, ExportTransfersNothing) {
    load_image_with_dpc_range(GetParam().size, GetParam().offset);
    File file = file_with({});
    FILE *out = file.get();
    std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_get_dpc_data(&out), -1); });
    EXPECT_EQ(message, "Failed to export dpc block: " + std::to_string(GetParam().size) +
                           " bytes at " + std::to_string(GetParam().offset) +
                           " lie outside the data area\n");
    EXPECT_EQ(out, file.get());
    EXPECT_TRUE(contents_of(out).empty());
    EXPECT_FALSE(block_buffer(BLOCK_DPC));
}

TEST_P(CorruptRangeTest, StoreWritesNothingThere) {
    load_image_with_dpc_range(GetParam().size, GetParam().offset);
    // A buffer held as an import would leave it, as large as the range.
    block_buffer(BLOCK_DPC).bytes = allocate_buffer(GetParam().size);
    std::memset(block_buffer(BLOCK_DPC).bytes.get(), 0x11, GetParam().size);
    block_buffer(BLOCK_DPC).length = GetParam().size;
    std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_store(), -1); });
    EXPECT_EQ(message.rfind("Failed to store dpc block", 0), 0u) << message;
    EXPECT_EQ(read_file(root.mirror_path(2)), mirror_before);
}

// Blocks must lie within 688 to 2048. 50 bytes at 640 start inside the parameter block and end at
// 690, 100 at 2000 would end at 2100, and 2000 at 688 would end at 2688. The single byte at 4000
// has an offset that is itself beyond the device.
INSTANTIATE_TEST_SUITE_P(Ranges, CorruptRangeTest,
                         ::testing::Values(RangeCase{"OverTheHeader", 100, 0},
                                           RangeCase{"OverTheParameterBlock", 50, 640},
                                           RangeCase{"PastTheEnd", 100, 2000},
                                           RangeCase{"StartingPastTheEnd", 1, 4000},
                                           RangeCase{"LongerThanTheDevice", 2000, 688}),
                         [](const auto &info) { return std::string(info.param.name); });

// A buffer left from a failed read would be stored as undefined bytes.
struct BrokenMirrorCase {
    const char *name;
    // Gets the mirror's path and changes what is there so that the next read of the block fails.
    void (*Break)(const std::string &mirror);
    const char *message_start;
};
void PrintTo(const BrokenMirrorCase &c, std::ostream *os) { *os << c.name; }

class BrokenMirrorTest : public LibraryTest,
                         public ::testing::WithParamInterface<BrokenMirrorCase> {};

TEST_P(BrokenMirrorTest, AFailedReadDropsTheBufferSoStoreSkipsTheBlock) {
    init_formatted(2048);
    import_and_store(BLOCK_DPC, pattern(300, 4));
    Bytes image = read_file(root.mirror_path(2));
    GetParam().Break(root.mirror_path(2));

    FILE *out = nullptr;
    std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_get_dpc_data(&out), -1); });
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(message.rfind(GetParam().message_start, 0), 0u) << message;
    EXPECT_FALSE(block_buffer(BLOCK_DPC));

    std::filesystem::remove_all(root.mirror_path(2));
    std::fill(image.begin() + 688, image.end(), 0x77);
    write_file(root.mirror_path(2), image);
    EXPECT_EQ(lensunit_eeprom_store(), PARAM_BLOCK_SIZE);  // header and parameters only
    Bytes after = read_file(root.mirror_path(2));
    EXPECT_EQ(Bytes(after.begin() + 688, after.end()), Bytes(2048 - 688, 0x77));
}

INSTANTIATE_TEST_SUITE_P(
    Mirrors, BrokenMirrorTest,
    ::testing::Values(BrokenMirrorCase{"ReadError",
                                       [](const std::string &mirror) {
                                           std::filesystem::remove(mirror);
                                           // A directory in place of the file cannot be read as an
                                           // image.
                                           std::filesystem::create_directory(mirror);
                                       },
                                       "Failed to use mirror"},
                      BrokenMirrorCase{"Truncated",
                                       [](const std::string &mirror) {
                                           // 800 bytes keep the header and parameters whole but
                                           // hold only 112 of the block's 300 bytes from 688.
                                           std::filesystem::resize_file(mirror, 800);
                                       },
                                       "Failed to read 300 bytes at 688 from"}),
    [](const auto &info) { return std::string(info.param.name); });

// Another program's flock on the mirror outlasting the lock timeout is a
// wait that ran out, which a caller retries, not an I/O failure.
TEST_F(ExportTest, AMirrorLockedPastTheTimeoutIsBusy) {
    init_formatted(2048);
    import_and_store(BLOCK_DPC, pattern(300, 5));
    int other = ::open(root.mirror_path(2).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    lensunit_eeprom_set_lock_timeout(0);
    FILE *out = nullptr;
    std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_get_dpc_data(&out), -1); });
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_BUSY) << message;
    lensunit_eeprom_set_lock_timeout(-1);
    ::close(other);
    EXPECT_EQ(lensunit_eeprom_get_dpc_data(&out), 300);
    if (out != nullptr) std::fclose(out);
}

TEST_F(ExportTest, AStreamWithoutADescriptorIsClosedAndNulled) {
    init_formatted(2048);
    import_and_store(BLOCK_ACC_CAL, pattern(100, 5));
    char text[16] = {};
    // Not wrapped in File, because the library closes this stream when it finds no descriptor, and
    // a second close would be undefined behaviour.
    FILE *out = fmemopen(text, sizeof text, "w");
    ASSERT_NE(out, nullptr);
    std::string message =
        stderr_of([&] { EXPECT_EQ(lensunit_eeprom_get_acc_cal_data(&out), -1); });
    EXPECT_EQ(message, "Failed to get fd from file: Bad file descriptor\n");
    EXPECT_EQ(out, nullptr);  // closed by the library
}

TEST_F(ExportTest, AFailingWriteReportsHowFarItGot) {
    init_formatted(2048);
    import_and_store(BLOCK_MISC, pattern(100, 6));
    // This device opens normally and fails each write with a no-space error.
    File full(std::fopen("/dev/full", "w"));
    ASSERT_TRUE(full);
    FILE *out = full.get();
    // The result is the count of bytes written before the failure, here 0, and not -1; only the
    // message tells it from an absent block.
    std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_get_misc_data(&out), 0); });
    EXPECT_EQ(message, "Failed to write data to file, offs 0: No space left on device\n");
    // Unlike a stream without a descriptor, this one stays open and with the caller.
    EXPECT_EQ(out, full.get());
}

TEST_F(ExportTest, NothingIsExportedBeforeInit) {
    FILE *out = nullptr;
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(lensunit_eeprom_get_dpc_data(&out), -1); }),
              "Failed to export dpc block: EEPROM not initialised\n");
    uint32_t used = 1;
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(lensunit_eeprom_get_param_data(&out, &used), -1); }),
              "Failed to export parameter block: EEPROM not initialised\n");
    // The check for init comes before a temporary file would be made, so the handle stays null.
    EXPECT_EQ(out, nullptr);
}

TEST_F(ExportTest, TheParameterExportReloadsTheBlockFromTheImage) {
    init_formatted(2048);
    eeprom_state.param.optics = 3;  // a change not yet stored
    FILE *out = nullptr;
    // The count is optional: a null pointer is accepted for it.
    ASSERT_EQ(lensunit_eeprom_get_param_data(&out, nullptr), PARAM_BLOCK_SIZE);
    File owned(out);
    // The reload replaced the unsaved 3 with the value formatting left in the image. Parameter
    // changes have to be stored before an export or they are lost.
    EXPECT_EQ(eeprom_state.param.optics, 0xFFFF);
    Bytes mirror = read_file(root.mirror_path(2));
    // The parameter block takes up bytes 164 to 687, which is 524 bytes.
    EXPECT_EQ(contents_of(out), Bytes(mirror.begin() + 164, mirror.begin() + 688));
}

TEST_F(ExportTest, AFailedParameterReloadKeepsTheBlockInMemory) {
    init_formatted(2048);
    eeprom_state.param.optics = 3;
    // The header's 164 bytes survive, but only 136 of the 524 parameter bytes do, so the reload
    // comes up short.
    std::filesystem::resize_file(root.mirror_path(2), 300);
    FILE *out = nullptr;
    std::string message =
        stderr_of([&] { EXPECT_EQ(lensunit_eeprom_get_param_data(&out, nullptr), -1); });
    EXPECT_NE(message.find("Failed to read parameter block from"), std::string::npos) << message;
    // A short read must not reach the live block, not even in part, so the unsaved change is still
    // there.
    EXPECT_EQ(eeprom_state.param.optics, 3);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
