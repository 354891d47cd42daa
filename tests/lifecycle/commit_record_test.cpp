// SPDX-License-Identifier: MIT
// A commit that does not finish leaves its record beside the mirror: discard
// then refuses to throw away what may be the only whole image, a forced
// discard keeps the record, and the next commit, in any process, reads the
// part whole, compares every byte the image uses and only then removes it.
#include "other_program.h"
#include "support/fake_device.h"
#include "support/message_log.h"
#include "support/sim_root.h"

#include "image/io_port.h"
#include "internal.h"

#include <csignal>
#include <cstring>
#include <unistd.h>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

constexpr int kBus = 2;
constexpr uint32_t kSize = 2048;
constexpr uint32_t kDpcAt = 1500;  // far enough from the header for a run of its own

class CommitRecordTest : public LibraryTest {
protected:
    std::string mirror() const { return root.mirror_path(kBus); }
    std::string record() const { return mirror() + ".committing"; }
    std::string device() const { return root.device_path(kBus); }

    // A stored calibration whose commit writes two runs: the head and a DPC
    // block far behind it.
    void store_calibration() {
        init_formatted(kSize);
        ASSERT_EQ(lensunit_eeprom_set_serialnumber("TORN1"), 0);
        HeldBlock &dpc = block_buffer(BLOCK_DPC);
        dpc.bytes = allocate_buffer(40);
        dpc.length = 40;
        std::memset(dpc.bytes.get(), 0xD5, 40);
        add_header_field(kKeySizeDpc, 40);
        add_header_field(kKeyOffsetDpc, kDpcAt - DATA_AREA_START);
        add_header_field(kKeySize, 40);
        ASSERT_GT(lensunit_eeprom_store(), 0);
        wanted = read_file(mirror());
    }

    // The commit fails after writing: the part keeps nothing of what it is
    // sent.
    void fail_a_commit() {
        FakeDevice part(device(), DeviceFault::ignores_writes);
        std::string out = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_writeback(kBus), -1); });
        ASSERT_GT(part.bytes_written(), 0u);
    }

    void expect_discard_refused() {
        Bytes mirror_before = read_file(mirror());
        MessageLog log;
        EXPECT_EQ(lensunit_eeprom_discard(kBus), -1);
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_INTERRUPTED_COMMIT);
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back().line,
                  "Failed to discard EEPROM changes: an interrupted commit left " + device() +
                      " partly written; commit to finish it");
        EXPECT_EQ(read_file(mirror()), mirror_before);
        EXPECT_TRUE(file_exists(record()));
    }

    // In a process of its own: commits, and reports what the commit read.
    void expect_next_commit_finishes() {
        reset_state();
        ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
        EXPECT_EQ(lensunit_eeprom_commit_interrupted(), 1);
        lensunit_commit_report report{};
        ASSERT_EQ(lensunit_eeprom_commit(kBus, 0, &report), 0);
        EXPECT_EQ(report.snapshot_used, 0);
        EXPECT_EQ(report.verified, 1);
        // The part read whole, then every byte in use compared: the head
        // and the DPC block, whatever the runs written were.
        EXPECT_GE(report.bytes_read, kSize + DATA_AREA_START + 40);
        EXPECT_EQ(read_file(device()), wanted);
        EXPECT_FALSE(file_exists(record()));
        EXPECT_FALSE(file_exists(mirror()));
        EXPECT_EQ(lensunit_eeprom_commit_interrupted(), 0);
    }

    Bytes wanted;
};

TEST_F(CommitRecordTest, AFailedCommitKeepsItsRecordAndDiscardRefuses) {
    store_calibration();
    fail_a_commit();
    EXPECT_TRUE(file_exists(mirror()));
    EXPECT_TRUE(file_exists(record()));
    EXPECT_EQ(lensunit_eeprom_commit_interrupted(), 1);
    expect_discard_refused();
    std::string dump = stdout_of([] { lensunit_eeprom_dump(); });
    EXPECT_NE(dump.find("Interrupted commit: the EEPROM may be partly written"), std::string::npos)
        << dump;
    expect_next_commit_finishes();
}

// A part written by the first of the commit's runs only, the process killed
// before the second.
[[noreturn]] void kill_at_second_write() {
    static int writes = 0;
    IoPort port = system_io_port();
    port.write = [](int fd, const void *buffer, size_t length) -> ssize_t {
        if (++writes == 2) ::raise(SIGKILL);
        return ::write(fd, buffer, length);
    };
    set_io_port(port);
    if (lensunit_eeprom_init(kSize, kBus) != 0) ::_exit(2);
    lensunit_eeprom_writeback(kBus);
    ::_exit(3);  // not killed: the commit wrote one run or none
}

TEST_F(CommitRecordTest, ACommitKilledBetweenItsRunsIsFinishedByTheNextOne) {
    store_calibration();
    Bytes old_part = read_file(device());
    OtherProgram committer([](OtherProgram &) -> int { kill_at_second_write(); });
    ASSERT_EQ(committer.finish(), -1) << "the commit was not killed";
    Bytes torn = read_file(device());
    ASSERT_NE(torn, old_part);
    ASSERT_NE(torn, wanted);
    EXPECT_TRUE(file_exists(mirror()));
    EXPECT_TRUE(file_exists(record()));
    expect_discard_refused();
    expect_next_commit_finishes();
}

TEST_F(CommitRecordTest, AForcedDiscardDropsTheChangesAndKeepsTheRecord) {
    store_calibration();
    fail_a_commit();
    ASSERT_EQ(lensunit_eeprom_discard_forced(kBus), 0);
    EXPECT_FALSE(file_exists(mirror()));
    EXPECT_FALSE(file_exists(mirror() + ".snapshot"));
    EXPECT_TRUE(file_exists(record()));
    EXPECT_EQ(lensunit_eeprom_commit_interrupted(), 1);
    // Only a commit that compared what the image uses ends the record.
    reset_state();
    ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
    EXPECT_EQ(lensunit_eeprom_commit_interrupted(), 1);
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("AFTER"), 0);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    wanted = read_file(mirror());
    lensunit_commit_report report{};
    ASSERT_EQ(lensunit_eeprom_commit(kBus, 0, &report), 0);
    EXPECT_EQ(report.snapshot_used, 0);
    EXPECT_EQ(read_file(device()), wanted);
    EXPECT_FALSE(file_exists(record()));
}

TEST_F(CommitRecordTest, ACommitThatWritesNothingLeavesNoRecord) {
    init_formatted(kSize);
    ASSERT_EQ(lensunit_eeprom_writeback(kBus), 0);
    ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
    FakeDevice part(device());
    ASSERT_EQ(lensunit_eeprom_writeback(kBus), 0);
    EXPECT_EQ(part.bytes_written(), 0u);
    EXPECT_FALSE(file_exists(record()));
}

}  // namespace
