// SPDX-License-Identifier: MIT
#include "support/fake_device.h"
#include "support/sim_root.h"

#include "lensunit_eeprom.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace lensunit::testing;

namespace {

// Checks the byte counts, file contents, error messages and locking of read_eeprom and
// write_eeprom. Most tests prepare a file or directory under the SimRoot's directory, call one
// routine and compare its return value with the bytes or the captured stderr. Both return the
// number of bytes moved, or -1 on failure. /dev/full and a faked device supply behaviour that a
// regular file cannot.
class TransferTest : public ::testing::Test {
protected:
    std::string path(const std::string &name) const { return root.dir() + "/" + name; }
    SimRoot root;
};

bool lock_is_free(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    // An flock lock belongs to the open file description, so this separate open conflicts with a
    // lock still held even by the same process. LOCK_NB makes that a failure instead of a hang.
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

TEST_F(TransferTest, ReadStopsShortAtEndOfFileAndReleasesTheLock) {
    Bytes content(100);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i);
    write_file(path("image"), content);
    Bytes buffer(164, 0xAA);
    EXPECT_EQ(read_eeprom(buffer.data(), 0, 164, path("image").c_str()), 100);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), buffer.begin()));
    // The first byte past the 100 that were read keeps its fill, so the short read did not touch
    // the rest of the buffer.
    EXPECT_EQ(buffer[100], 0xAA);
    EXPECT_TRUE(lock_is_free(path("image")));
}

TEST_F(TransferTest, ReadsAtAnAbsoluteOffset) {
    Bytes content(300);
    // Byte 200 holds 1400 mod 256 = 120 while byte 0 holds 0, so a read that ignored the offset
    // would not match.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
    write_file(path("image"), content);
    Bytes buffer(10);
    ASSERT_EQ(read_eeprom(buffer.data(), 200, 10, path("image").c_str()), 10);
    EXPECT_EQ(buffer, Bytes(content.begin() + 200, content.begin() + 210));
}

// A 24c16 behind the kernel's driver answers on eight addresses and refuses
// a read across two of their 256-byte blocks.
TEST_F(TransferTest, ReadsAcrossTheBlocksOfAMultiAddressPart) {
    Bytes content = pattern(2048, 3);
    write_file(path("eeprom"), content);
    FakeDevice device(path("eeprom"), DeviceFault::refuses_block_crossing_reads);
    struct Case {
        int32_t offset, length;
    } cases[] = {{0, 2048}, {164, 524}, {200, 100}, {255, 2}, {256, 256}, {1000, 1048}};
    // The cases range from the whole part to two bytes astride a boundary (255 and 256), and
    // include one exact block (256 to 511) and a read that starts inside a block and runs to the
    // end of the part (1000 to 2047).
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        Bytes buffer(static_cast<std::size_t>(c.length));
        ASSERT_EQ(read_eeprom(buffer.data(), c.offset, c.length, path("eeprom").c_str()), c.length);
        EXPECT_EQ(buffer, Bytes(content.begin() + c.offset, content.begin() + c.offset + c.length));
    }
}

TEST_F(TransferTest, OpenFailuresUseEachRoutinesOwnSeparator) {
    std::string missing = path("missing");
    Bytes buffer(4);
    std::string read_message = stderr_of([&] {
        EXPECT_EQ(read_eeprom(buffer.data(), 0, 4, missing.c_str()), -1);
    });
    EXPECT_EQ(read_message, "Failed to open device " + missing + ", No such file or directory\n");

    // A directory cannot be opened for writing whatever the user's rights, so this open fails even
    // for root.
    std::filesystem::create_directory(path("dir"));
    std::string write_message = stderr_of([&] {
        EXPECT_EQ(write_eeprom(buffer.data(), 0, 4, path("dir").c_str()), -1);
    });
    EXPECT_EQ(write_message, "Failed to open device " + path("dir") + ": Is a directory\n");
}

TEST_F(TransferTest, WriteCreatesAMissingFileWithMode0664LessUmask) {
    // The umask belongs to the process, so it is pinned for a known result, 0664 & ~022 = 0644,
    // and put back before an assertion can leave the test.
    mode_t old = ::umask(022);
    Bytes data{1, 2, 3};
    EXPECT_EQ(write_eeprom(data.data(), 0, 3, path("new").c_str()), 3);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read_file(path("new")), data);
}

TEST_F(TransferTest, WriteAtAnOffsetLeavesAHoleAndNeitherTruncatesNorAppends) {
    write_file(path("image"), {});
    Bytes data{9, 8, 7, 6};
    EXPECT_EQ(write_eeprom(data.data(), 700, 4, path("image").c_str()), 4);
    Bytes image = read_file(path("image"));
    ASSERT_EQ(image.size(), 704u);
    // The 700 bytes skipped in the empty file read back as zeros.
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 700), Bytes(700, 0));
    EXPECT_EQ(Bytes(image.begin() + 700, image.end()), data);

    Bytes two{1, 1};
    EXPECT_EQ(write_eeprom(two.data(), 0, 2, path("image").c_str()), 2);
    image = read_file(path("image"));
    // Truncating would have left 2 bytes and appending would have made 706.
    EXPECT_EQ(image.size(), 704u);
    EXPECT_EQ(image[0], 1);
    EXPECT_EQ(image[700], 9);
}

TEST_F(TransferTest, ZeroLengthOpensLocksAndTransfersNothing) {
    Bytes buffer(1, 0x55);
    EXPECT_EQ(write_eeprom(buffer.data(), 0, 0, path("created").c_str()), 0);
    EXPECT_TRUE(file_exists(path("created")));
    EXPECT_EQ(read_file(path("created")).size(), 0u);
    EXPECT_EQ(read_eeprom(buffer.data(), 0, 0, path("created").c_str()), 0);
    // A negative length counts as zero: the call succeeds and leaves the buffer alone.
    EXPECT_EQ(read_eeprom(buffer.data(), 0, -5, path("created").c_str()), 0);
    EXPECT_EQ(buffer[0], 0x55);
    // The file is still opened for a zero length, so a missing one is an error.
    EXPECT_EQ(read_eeprom(buffer.data(), 0, 0, path("missing").c_str()), -1);
}

TEST_F(TransferTest, NullBufferFailsSilently) {
    write_file(path("image"), Bytes(10));
    std::string message = stderr_of([&] {
        // The file exists and the length is positive, which leaves the null buffer as the reason
        // for -1.
        EXPECT_EQ(read_eeprom(nullptr, 0, 4, path("image").c_str()), -1);
        EXPECT_EQ(write_eeprom(nullptr, 0, 4, path("image").c_str()), -1);
    });
    EXPECT_EQ(message, "");
}

TEST_F(TransferTest, NegativeOffsetIsRefusedBeforeAnythingIsOpened) {
    Bytes buffer(4, 0);
    std::string message = stderr_of([&] {
        EXPECT_EQ(write_eeprom(buffer.data(), -1, 4, path("never").c_str()), -1);
        EXPECT_EQ(read_eeprom(buffer.data(), -700, 4, path("never").c_str()), -1);
    });
    // A write creates a missing file, so its absence shows that the offset was refused before the
    // open.
    EXPECT_FALSE(file_exists(path("never")));
    EXPECT_NE(message.find("Failed to seek device"), std::string::npos);
}

TEST_F(TransferTest, FailedWriteReportsLengthAndCountAndReturnsMinusOne) {
    Bytes data(5, 1);
    // /dev/full opens normally but fails each write with ENOSPC, so the error comes from the write
    // itself, with 0 of 5 bytes done.
    std::string message = stderr_of([&] {
        EXPECT_EQ(write_eeprom(data.data(), 0, 5, "/dev/full"), -1);
    });
    EXPECT_EQ(message,
              "Failed to write data to device /dev/full bytes_to_write: 5 current count: 0: "
              "No space left on device\n");
}

TEST_F(TransferTest, FailedReadReportsAndReturnsMinusOne) {
    // A directory can be opened read-only, and only the read then fails, which reaches the read
    // message and not the open one.
    std::filesystem::create_directory(path("dir"));
    Bytes buffer(4);
    std::string message = stderr_of([&] {
        EXPECT_EQ(read_eeprom(buffer.data(), 0, 4, path("dir").c_str()), -1);
    });
    EXPECT_EQ(message, "Failed to read data from device " + path("dir") + ": Is a directory\n");
}

}  // namespace
