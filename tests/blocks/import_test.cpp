// SPDX-License-Identifier: MIT
#include "block_files.h"

#include "internal.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <fcntl.h>
#include <unistd.h>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

using ImportTest = LibraryTest;

// One import in a sequence. The expected offset is the end of the block added before it, or 688
// for the first block on a fresh image.
struct Step {
    int kind;
    std::size_t size;
    uint32_t expected_offset;
};

struct PlacementCase {
    const char *name;
    uint32_t device_size;
    std::vector<Step> steps;
};
// GoogleTest finds PrintTo by argument-dependent lookup, so a failing case shows its name instead
// of a dump of the object's bytes.
void PrintTo(const PlacementCase &c, std::ostream *os) { *os << c.name; }

class PlacementTest : public LibraryTest, public ::testing::WithParamInterface<PlacementCase> {};

// The header is checked after each import, then one store follows and the mirror must hold the
// same bytes at the recorded offsets.
TEST_P(PlacementTest, BlocksArePackedFromTheDataAreaInTheOrderAdded) {
    const PlacementCase &c = GetParam();
    init_formatted(c.device_size);
    uint32_t in_use = 0;
    std::vector<Bytes> contents;
    for (const Step &step : c.steps) {
        Bytes bytes = pattern(step.size, static_cast<uint8_t>(step.kind));
        File file = file_with(bytes);
        ASSERT_EQ(import_file(step.kind, file.get()), static_cast<int32_t>(step.size));
        // kKeySize is the running total over the blocks, not the size of the last one: after 300
        // and then 100 bytes it must read 300, then 400.
        in_use += static_cast<uint32_t>(step.size);
        BlockKeys keys = block_keys(step.kind);
        EXPECT_EQ(get_header_field(keys.size_key), step.size);
        EXPECT_EQ(get_header_field(keys.offset_key), step.expected_offset);
        EXPECT_EQ(get_header_field(kKeySize), in_use);
        const char *field = step.kind == BLOCK_DPC       ? eeprom_state.header.checksum_dpc
                            : step.kind == BLOCK_ACC_CAL ? eeprom_state.header.checksum_accel
                                                         : eeprom_state.header.checksum_misc;
        EXPECT_EQ(std::string(field), md5_hex(bytes));
        contents.push_back(bytes);
    }
    ASSERT_GT(lensunit_eeprom_store(), 0);
    Bytes mirror = read_file(root.mirror_path(2));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        auto at = mirror.begin() + c.steps[i].expected_offset;
        EXPECT_EQ(Bytes(at, at + static_cast<long>(c.steps[i].size)), contents[i]) << i;
    }
}

// An offset is the previous offset plus the previous size: 688 + 300 = 988, and 688 + 100 = 788
// with the order swapped. In the third case 688 + 70000 = 70688 and 70688 + 20 = 70708, both too
// large for a 16-bit field.
INSTANTIATE_TEST_SUITE_P(
    Orders, PlacementTest,
    ::testing::Values(
        PlacementCase{"DpcThenMisc", 2048, {{BLOCK_DPC, 300, 688}, {BLOCK_MISC, 100, 988}}},
        PlacementCase{"MiscThenDpc", 2048, {{BLOCK_MISC, 100, 688}, {BLOCK_DPC, 50, 788}}},
        PlacementCase{"AllThreeOnTheWideLayout",
                      0x20000,
                      {{BLOCK_ACC_CAL, 70000, 688},
                       {BLOCK_MISC, 20, 70688},
                       {BLOCK_DPC, 30, 70708}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Sizes go into the _v2 members here and the narrow ones must stay 0, while the misc offset stands
// in offset_misc, which has no suffix. The members are read directly because get_header_field
// would hide which one was written.
TEST_F(ImportTest, TheWideLayoutLeavesTheNarrowFieldsAlone) {
    init_formatted(0x20000);
    File file = file_with(pattern(300, 1));
    ASSERT_EQ(lensunit_eeprom_set_misc_data(file.get()), 300);
    EXPECT_EQ(eeprom_state.header.size_misc_v2, 300u);
    EXPECT_EQ(eeprom_state.header.size_v2, 300u);
    EXPECT_EQ(eeprom_state.header.size_misc, 0u);
    EXPECT_EQ(eeprom_state.header.size, 0u);
    EXPECT_EQ(eeprom_state.header.offset_misc, 688u);
}

TEST_F(ImportTest, ASecondImportOfAKindReturnsZeroAndChangesNothing) {
    init_formatted(2048);
    File first = file_with(pattern(300, 1));
    ASSERT_EQ(lensunit_eeprom_set_dpc_data(first.get()), 300);
    lensunit_data_header before = eeprom_state.header;
    // Kept only to compare addresses: an equal pointer and an unchanged length show that the first
    // buffer is still the one in place.
    const uint8_t *held = block_buffer(BLOCK_DPC).bytes.get();

    File second = file_with(pattern(10, 2));
    EXPECT_EQ(lensunit_eeprom_set_dpc_data(second.get()), 0);
    EXPECT_EQ(std::memcmp(&before, &eeprom_state.header, sizeof before), 0);
    EXPECT_EQ(block_buffer(BLOCK_DPC).bytes.get(), held);
    EXPECT_EQ(block_buffer(BLOCK_DPC).length, 300u);
}

// An empty file claims neither space nor presence. The misc block that follows therefore still
// starts at 688, and a later DPC import is accepted and lands at 688 + 100 = 788.
TEST_F(ImportTest, AnEmptyFileLeavesTheBlockAbsent) {
    init_formatted(2048);
    lensunit_data_header before = eeprom_state.header;
    File empty = file_with({});
    EXPECT_EQ(lensunit_eeprom_set_dpc_data(empty.get()), 0);
    EXPECT_EQ(std::memcmp(&before, &eeprom_state.header, sizeof before), 0);

    File misc = file_with(pattern(100, 3));
    ASSERT_EQ(lensunit_eeprom_set_misc_data(misc.get()), 100);
    EXPECT_EQ(get_header_field(kKeyOffsetMisc), 688u);
    File dpc = file_with(pattern(40, 4));
    EXPECT_EQ(lensunit_eeprom_set_dpc_data(dpc.get()), 40);  // the empty import did not count
    EXPECT_EQ(get_header_field(kKeyOffsetDpc), 788u);
}

// An import's own result and last error tell "present" from "empty file",
// whatever an earlier call left.
TEST_F(ImportTest, EveryImportThatReturnsSetsTheLastErrorItself) {
    init_formatted(2048);
    File dpc = file_with(pattern(30, 1));
    ASSERT_EQ(lensunit_eeprom_set_dpc_data(dpc.get()), 30);
    struct Case {
        const char *name;
        std::function<int32_t()> import;
        int32_t result;
        int32_t last_error;
    };
    File again = file_with(pattern(5, 2));
    File empty = file_with({});
    File misc = file_with(pattern(7, 3));
    File param = file_with(pattern(10, 4));
    // The order matters: neighbouring cases expect different last errors, so a call that left the
    // old value standing would fail here. "empty file" must replace BLOCK_PRESENT with NONE, and
    // "parameter block" must replace BAD_ARGUMENT with NONE.
    const Case cases[] = {
        {"present", [&] { return lensunit_eeprom_set_dpc_data(again.get()); }, 0,
         LENSUNIT_ERROR_BLOCK_PRESENT},
        {"empty file", [&] { return lensunit_eeprom_set_acc_cal_data(empty.get()); }, 0,
         LENSUNIT_ERROR_NONE},
        {"present again", [&] { return lensunit_eeprom_set_dpc_data(again.get()); }, 0,
         LENSUNIT_ERROR_BLOCK_PRESENT},
        {"imported", [&] { return lensunit_eeprom_set_misc_data(misc.get()); }, 7,
         LENSUNIT_ERROR_NONE},
        {"failed first", [&] { return lensunit_eeprom_set_acc_cal_data(nullptr); }, -1,
         LENSUNIT_ERROR_BAD_ARGUMENT},
        {"parameter block", [&] { return lensunit_eeprom_set_param_data(param.get(), 3); }, 10,
         LENSUNIT_ERROR_NONE},
    };
    for (const Case &c : cases) {
        stderr_of([&] { EXPECT_EQ(c.import(), c.result) << c.name; });
        EXPECT_EQ(lensunit_eeprom_last_error(), c.last_error) << c.name;
    }
}

// The count passed in is separate from the file's length: 20 bytes are read, but 7 are counted as
// in use, which makes the total 300 + 7 = 307. The part of the block after the file's bytes must
// be zero.
TEST_F(ImportTest, AParameterFileFillsTheBlockAndSetsTheCountInUse) {
    init_formatted(2048);
    File dpc = file_with(pattern(300, 1));
    ASSERT_EQ(lensunit_eeprom_set_dpc_data(dpc.get()), 300);
    Bytes bytes = pattern(20, 9);
    File param = file_with(bytes);

    EXPECT_EQ(lensunit_eeprom_set_param_data(param.get(), 7), 20);
    Bytes expected = bytes;
    expected.resize(PARAM_BLOCK_SIZE, 0);
    const auto *block = reinterpret_cast<const uint8_t *>(&eeprom_state.param);
    EXPECT_EQ(Bytes(block, block + PARAM_BLOCK_SIZE), expected);
    EXPECT_EQ(get_header_field(kKeySize), 307u);

    ASSERT_GT(lensunit_eeprom_store(), 0);
    FILE *out = nullptr;
    uint32_t used = 0;
    EXPECT_EQ(lensunit_eeprom_get_param_data(&out, &used), PARAM_BLOCK_SIZE);
    File owned(out);
    // Only the parameter share comes back, not the 307 in the header, so the 300 bytes of the DPC
    // block are kept out of the reported count.
    EXPECT_EQ(used, 7u);
    EXPECT_EQ(contents_of(out), expected);
}

// The 600 bytes are within the free space, so the file is cut rather than refused, and the result
// is the number of bytes kept, not the file's length.
TEST_F(ImportTest, AParameterFileLongerThanTheBlockFillsItWhole) {
    init_formatted(2048);
    Bytes bytes = pattern(600, 5);
    File param = file_with(bytes);
    EXPECT_EQ(lensunit_eeprom_set_param_data(param.get(), 48), PARAM_BLOCK_SIZE);
    EXPECT_EQ(std::memcmp(&eeprom_state.param, bytes.data(), PARAM_BLOCK_SIZE), 0);
    EXPECT_EQ(get_header_field(kKeySize), 48u);
}

// A header never formatted holds erased block sizes (all ones): they count as
// no blocks, where adding them to the caller's count wrapped it round.
TEST_F(ImportTest, AParameterBlockOnAPartNeverFormattedCountsNoBlocks) {
    for (uint32_t size : {2048u, 0x20000u}) {
        SCOPED_TRACE(size);
        // State and mirror are cleared so that the second round starts from an erased device of
        // its own size and not from the image the first round stored.
        reset_state();
        std::filesystem::remove(root.mirror_path(2));
        init_erased(size);
        FILE *out = nullptr;
        uint32_t used = 1;
        ASSERT_EQ(lensunit_eeprom_get_param_data(&out, &used), PARAM_BLOCK_SIZE);
        File(out).reset();
        EXPECT_EQ(used, 0u);  // nothing counted yet

        File param = file_with(pattern(20, 9));
        ASSERT_EQ(lensunit_eeprom_set_param_data(param.get(), 7), 20);
        // Adding even one all-ones 32-bit size would have turned 7 into 6, as 0xFFFFFFFF + 7
        // wraps.
        EXPECT_EQ(get_header_field(kKeySize), 7u);
        ASSERT_EQ(lensunit_eeprom_store(), PARAM_BLOCK_SIZE);
        out = nullptr;
        ASSERT_EQ(lensunit_eeprom_get_param_data(&out, &used), PARAM_BLOCK_SIZE);
        File(out).reset();
        EXPECT_EQ(used, 7u);
    }
}

// Free space on a fresh 2048-byte image: 1408 in the accounting, 1360 before
// the end of the device for a block at 688.
struct SizeCase {
    const char *name;
    uint32_t param_used;   // counted in use before the block comes
    std::size_t dpc_first; // a DPC block added first, 0 for none
    int kind;
    std::size_t size;
    int32_t result;
    const char *message;
};
void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

class SizeLimitTest : public LibraryTest, public ::testing::WithParamInterface<SizeCase> {};

// Two limits apply, and the message reports the smaller one. The accounting leaves 1408 minus the
// bytes in use; the device leaves 2048 minus the block's offset. A refused import must leave the
// header and the held buffer as they were.
TEST_P(SizeLimitTest, ABlockMustFitTheFreeSpaceAndTheDevice) {
    const SizeCase &c = GetParam();
    init_formatted(2048);
    if (c.param_used != 0) {
        // An empty parameter file imports 0 bytes yet still records the given count. That takes
        // space in the accounting without moving the offset where the next block goes.
        File param = file_with({});
        ASSERT_EQ(lensunit_eeprom_set_param_data(param.get(), c.param_used), 0);
    }
    if (c.dpc_first != 0) {
        File dpc = file_with(pattern(c.dpc_first, 1));
        ASSERT_EQ(lensunit_eeprom_set_dpc_data(dpc.get()), static_cast<int32_t>(c.dpc_first));
    }
    lensunit_data_header before = eeprom_state.header;
    bool held_before = static_cast<bool>(block_buffer(c.kind));
    File file = file_with(pattern(c.size, 2));

    int32_t result = 0;
    std::string message = stderr_of([&] {
        result = c.kind == BLOCK_PARAM ? lensunit_eeprom_set_param_data(file.get(), 0)
                                       : import_file(c.kind, file.get());
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(message, c.message);
    if (c.result < 0) {
        EXPECT_EQ(std::memcmp(&before, &eeprom_state.header, sizeof before), 0);
        if (c.kind != BLOCK_PARAM) {
            EXPECT_EQ(static_cast<bool>(block_buffer(c.kind)), held_before);
        }
    } else if (c.kind != BLOCK_PARAM) {
        BlockKeys keys = block_keys(c.kind);
        EXPECT_LE(get_header_field(keys.offset_key) + get_header_field(keys.size_key), 2048u);
    }
}

// The first six cases pair one byte too many with an exact fit. With 100 bytes counted, 1408 - 100
// = 1308 is below 1360, so the accounting decides; with nothing counted the device end does. After
// a 1000-byte block the next one starts at 1688, leaving 360 bytes on the device but 408 in the
// accounting. The parameter file is held to the 408, as it does not go into the data area.
INSTANTIATE_TEST_SUITE_P(
    Limits, SizeLimitTest,
    ::testing::Values(
        SizeCase{"AccountingFull", 100, 0, BLOCK_DPC, 1309, -1,
                 "File to large (1309 bytes). Free space: 1308 bytes\n"},
        SizeCase{"AccountingExactFit", 100, 0, BLOCK_DPC, 1308, 1308, ""},
        SizeCase{"PastTheDeviceEnd", 0, 0, BLOCK_DPC, 1361, -1,
                 "File to large (1361 bytes). Free space: 1360 bytes\n"},
        SizeCase{"EndingAtTheDeviceEnd", 0, 0, BLOCK_DPC, 1360, 1360, ""},
        SizeCase{"SecondBlockPastTheDeviceEnd", 0, 1000, BLOCK_MISC, 361, -1,
                 "File to large (361 bytes). Free space: 360 bytes\n"},
        SizeCase{"SecondBlockAtTheDeviceEnd", 0, 1000, BLOCK_ACC_CAL, 360, 360, ""},
        SizeCase{"ParameterFileOverTheFreeSpace", 0, 1000, BLOCK_PARAM, 409, -1,
                 "File to large (409 bytes). Free space: 408 bytes\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// On a device larger than 64 KiB that is not the V2 size, the 16-bit fields
// would record a longer block short; such a block is refused.
TEST_F(ImportTest, AV1BlockMustEndWithin64KiB) {
    init_formatted(0x40000);
    ASSERT_EQ(eeprom_state.header_layout, 0);
    // A block of 0x10000 - 688 = 64848 bytes ends exactly at 65536, so one byte more is the
    // smallest that must be refused, though the 0x40000-byte device has room for it.
    File too_long = file_with(pattern(0x10000 - 688 + 1, 3));
    std::string message =
        stderr_of([&] { EXPECT_EQ(lensunit_eeprom_set_dpc_data(too_long.get()), -1); });
    EXPECT_EQ(message, "File to large (64849 bytes). Free space: 64848 bytes\n");
    File fits = file_with(pattern(0x10000 - 688, 3));
    EXPECT_EQ(lensunit_eeprom_set_dpc_data(fits.get()), 64848);
    EXPECT_EQ(get_header_field(kKeySizeDpc), 64848u);
    EXPECT_EQ(get_header_field(kKeyOffsetDpc), 688u);
}

// A header whose block offsets were never set to the data area would place a
// block over the header itself.
TEST_F(ImportTest, AnUnformattedHeaderRefusesTheImport) {
    for (uint16_t offset : {0, 600, 687}) {
        SCOPED_TRACE(offset);
        reset_state();
        Bytes device(2048, 0);
        std::memcpy(device.data() + 82, &offset, 2);  // offset_misc
        // A mirror left by the round before must go first, or init could work from it instead of
        // the device made here.
        std::filesystem::remove(root.mirror_path(2));
        root.make_device(2, device);
        ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
        lensunit_data_header before = eeprom_state.header;
        File file = file_with(pattern(100, 1));
        std::string message =
            stderr_of([&] { EXPECT_EQ(lensunit_eeprom_set_misc_data(file.get()), -1); });
        // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
        // rest of the message open.
        EXPECT_EQ(message.rfind("Failed to place misc block", 0), 0u) << message;
        EXPECT_EQ(std::memcmp(&before, &eeprom_state.header, sizeof before), 0);
        EXPECT_FALSE(block_buffer(BLOCK_MISC));
    }
}

// However the caller moved the stream before, the whole file comes in and the
// checksum covers the same bytes.
struct StreamCase {
    const char *name;
    // Captureless lambdas convert to this pointer. A failed ASSERT inside one returns from the
    // lambda only, so the test is marked failed but runs on.
    void (*prepare)(FILE *file);
};
void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class StreamStateTest : public LibraryTest, public ::testing::WithParamInterface<StreamCase> {};

// The import can rely on neither the stream's position nor the descriptor's: the held bytes and
// the checksum must both cover all 1200 bytes from offset 0.
TEST_P(StreamStateTest, TheWholeFileIsImportedFromItsStart) {
    init_formatted(2048);
    Bytes bytes = pattern(1200, 6);
    File file = file_with(bytes);
    GetParam().prepare(file.get());

    ASSERT_EQ(lensunit_eeprom_set_dpc_data(file.get()), 1200);
    ASSERT_TRUE(block_buffer(BLOCK_DPC));
    EXPECT_EQ(Bytes(block_buffer(BLOCK_DPC).bytes.get(), block_buffer(BLOCK_DPC).bytes.get() + 1200),
              bytes);
    EXPECT_EQ(std::string(eeprom_state.header.checksum_dpc), md5_hex(bytes));
}

INSTANTIATE_TEST_SUITE_P(
    CallerStreams, StreamStateTest,
    ::testing::Values(
        StreamCase{"ReadThenSeeked",
                   [](FILE *f) {
                       char head[10];
                       ASSERT_EQ(std::fread(head, 1, sizeof head, f), sizeof head);
                       ASSERT_EQ(std::fseek(f, 700, SEEK_SET), 0);
                   }},
        StreamCase{"ReadToTheEnd",
                   [](FILE *f) {
                       while (std::fgetc(f) != EOF) {
                       }
                   }},
        StreamCase{"DescriptorMovedBehindTheStream",
                   [](FILE *f) {
                       char head[10];
                       ASSERT_EQ(std::fread(head, 1, sizeof head, f), sizeof head);
                       // lseek moves the descriptor without stdio knowing: the stream still stands
                       // at byte 10 while the descriptor is at 600.
                       ASSERT_EQ(::lseek(::fileno(f), 600, SEEK_SET), 600);
                   }}),
    [](const auto &info) { return std::string(info.param.name); });

// The 500 bytes are written but not flushed, so they may still sit in the stdio buffer. Reading
// through the descriptor without flushing first would miss them.
TEST_F(ImportTest, OutputStillBufferedInTheCallersStreamIsImported) {
    init_formatted(2048);
    Bytes bytes = pattern(500, 8);
    File file(std::tmpfile());
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file.get()), bytes.size());
    ASSERT_EQ(lensunit_eeprom_set_misc_data(file.get()), 500);
    EXPECT_EQ(std::string(eeprom_state.header.checksum_misc), md5_hex(bytes));
}

// Presence goes by the size in the header, not by whether a buffer is held. After the format the
// old 300-byte buffer remains but the size is 0, so the import returns 50 rather than the 0 given
// for a block already present.
TEST_F(ImportTest, AHeldBufferIsReplacedByTheNextImportAfterAFormat) {
    init_formatted(2048);
    File first = file_with(pattern(300, 1));
    ASSERT_EQ(lensunit_eeprom_set_dpc_data(first.get()), 300);
    ASSERT_GT(lensunit_eeprom_format(), 0);  // sizes back to 0, the buffer still held
    Bytes bytes = pattern(50, 2);
    File second = file_with(bytes);
    ASSERT_EQ(lensunit_eeprom_set_dpc_data(second.get()), 50);
    EXPECT_EQ(block_buffer(BLOCK_DPC).length, 50u);
    ASSERT_EQ(lensunit_eeprom_store(), 50);
    Bytes mirror = read_file(root.mirror_path(2));
    EXPECT_EQ(Bytes(mirror.begin() + 688, mirror.begin() + 738), bytes);
}

TEST_F(ImportTest, FilesWithoutADescriptorAreRefused) {
    init_formatted(2048);
    EXPECT_EQ(stderr_of([] { EXPECT_EQ(lensunit_eeprom_set_dpc_data(nullptr), -1); }),
              "Failed to find file\n");
    EXPECT_EQ(stderr_of([] { EXPECT_EQ(lensunit_eeprom_set_param_data(nullptr, 3), -1); }),
              "Failed to find file\n");
    char text[] = "in memory";
    // fmemopen gives a stream with no descriptor behind it, so fileno fails with EBADF, the error
    // whose text is expected below.
    File memory(fmemopen(text, sizeof text, "r"));
    ASSERT_TRUE(memory);
    lensunit_param_block before = eeprom_state.param;
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(lensunit_eeprom_set_acc_cal_data(memory.get()), -1); }),
              "Failed to get fd from file: Bad file descriptor\n");
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(lensunit_eeprom_set_param_data(memory.get(), 3), -1); }),
              "Failed to get fd from file: Bad file descriptor\n");
    EXPECT_EQ(std::memcmp(&before, &eeprom_state.param, sizeof before), 0);
    EXPECT_EQ(get_header_field(kKeySize), 0u);
}

TEST_F(ImportTest, AFileThatCannotBeReadImportsNothing) {
    init_formatted(2048);
    char path[] = "/tmp/lensunit-writeonly-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    Bytes bytes = pattern(100, 1);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), 100);
    ::close(fd);
    // The name is removed once the stream is open: the file lives on through its descriptor, and
    // nothing stays in /tmp whatever the checks below do.
    File file(std::fopen(path, "a"));  // write-only: reads of its descriptor fail
    ::unlink(path);
    ASSERT_TRUE(file);
    std::string message =
        stderr_of([&] { EXPECT_EQ(lensunit_eeprom_set_dpc_data(file.get()), 0); });
    EXPECT_EQ(message, "Failed to read data from file\n");
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_IO);  // 0 here is no empty file
    EXPECT_EQ(get_header_field(kKeySizeDpc), 0u);
}

}  // namespace
