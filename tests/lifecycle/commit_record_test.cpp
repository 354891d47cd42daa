// SPDX-License-Identifier: MIT
// A commit that does not finish leaves its record beside the mirror: discard
// then refuses to throw away what may be the only whole image, a forced
// discard keeps the record, and the next commit, in any process, reads the
// part whole, compares every byte the image uses and only then removes it.
#include "../blocks/block_files.h"
#include "other_program.h"
#include "support/fake_device.h"
#include "support/message_log.h"
#include "support/sim_root.h"

#include "image/io_port.h"
#include "lifecycle/commit/commit_record.h"
#include "internal.h"

#include <csignal>
#include <cstdio>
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
    void fail_a_commit(uint32_t flags = 0) {
        FakeDevice part(device(), DeviceFault::ignores_writes);
        std::string out =
            stderr_of([&] { EXPECT_EQ(lensunit_eeprom_commit(kBus, flags, nullptr), -1); });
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

// A new start over a part the failed commit left as it was: the record
// names the image the part held before the commit too (a whole-image commit
// learns it from the snapshot), so a change made from it commits and ends
// the record.
TEST_F(CommitRecordTest, AForcedDiscardOverAPartLeftAsItWasLetsTheNextChangeCommit) {
    for (uint32_t flags : {0u, LENSUNIT_COMMIT_FULL}) {
        SCOPED_TRACE(flags);
        store_calibration();
        Bytes part_before = read_file(device());
        fail_a_commit(flags);
        ASSERT_EQ(read_file(device()), part_before);
        ASSERT_EQ(lensunit_eeprom_discard_forced(kBus), 0);
        EXPECT_FALSE(file_exists(mirror()));
        EXPECT_FALSE(file_exists(mirror() + ".snapshot"));
        EXPECT_TRUE(file_exists(record()));
        EXPECT_EQ(lensunit_eeprom_commit_interrupted(), 1);
        reset_state();
        ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
        EXPECT_EQ(lensunit_eeprom_commit_interrupted(), 1);
        ASSERT_EQ(lensunit_eeprom_set_serialnumber("AFTER"), 0);
        ASSERT_GT(lensunit_eeprom_store(), 0);
        Bytes changed = read_file(mirror());
        ASSERT_EQ(lensunit_eeprom_commit(kBus, 0, nullptr), 0);
        EXPECT_EQ(read_file(device()), changed);
        EXPECT_FALSE(file_exists(record()));
        EXPECT_EQ(lensunit_eeprom_commit_interrupted(), 0);
        reset_state();
    }
}

// The reviewer's case: a part torn between the head and the DPC block, a new
// mirror made from it after a forced discard, one field changed.  The torn
// block is named, and a backup put back is the way out.
TEST_F(CommitRecordTest, AnImageMadeFromATornPartIsNeverTakenForTheOneCutShort) {
    store_calibration();
    OtherProgram committer([](OtherProgram &) -> int { kill_at_second_write(); });
    ASSERT_EQ(committer.finish(), -1) << "the commit was not killed";
    Bytes torn = read_file(device());
    ASSERT_NE(torn, wanted);
    ASSERT_EQ(lensunit_eeprom_discard_forced(kBus), 0);
    // Killed within the head's runs, the part's head is a mix too; either
    // way the one commit that follows fails as long as the image is not the
    // one cut short, and writes it all the same.
    for (const char *site : {"", "X"}) {
        reset_state();
        ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0) << site;
        if (site[0] != '\0') {
            ASSERT_EQ(lensunit_eeprom_set_site_id(site), 0);
        }
        ASSERT_GT(lensunit_eeprom_store(), 0);
        Bytes committed = read_file(mirror());
        MessageLog log;
        EXPECT_EQ(lensunit_eeprom_commit(kBus, 0, nullptr), -1) << site;
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_INTERRUPTED_COMMIT) << site;
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back().line,
                  "Failed to write back EEPROM: an interrupted commit left " + device() +
                      " torn and the image written now is not the one it was writing (the header "
                      "and parameter block differ, the dpc block does not match its recorded "
                      "MD5), so the part may still be torn; the record " +
                      record() + " stays: restore a backup (or import the block again) and commit")
            << site;
        EXPECT_EQ(read_file(device()), committed) << site;
        EXPECT_TRUE(file_exists(record())) << site;
        EXPECT_EQ(lensunit_eeprom_commit_interrupted(), 1) << site;
    }
    // The image that was being committed, put back whole, ends it.
    std::string backup = root.dir() + "/backup.bin";
    write_file(backup, wanted);
    FILE *file = std::fopen(backup.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(lensunit_eeprom_restore_image(file), static_cast<int32_t>(kSize));
    std::fclose(file);
    ASSERT_EQ(lensunit_eeprom_commit(kBus, 0, nullptr), 0);
    EXPECT_EQ(read_file(device()), wanted);
    EXPECT_FALSE(file_exists(record()));
}

// After a commit cut short, the mirror still holds the image it was
// writing: a change made onto it starts from a whole image, so the record
// names what it makes (before it is written, beside the image it starts
// from) and the next commit ends the record.  Each way to change the
// mirror, and a chain of stores longer than the record holds images.
TEST_F(CommitRecordTest, AChangeOntoTheImageCutShortIsNamedAndItsCommitEndsTheRecord) {
    enum class Change { store, transaction, many_stores };
    for (Change change : {Change::store, Change::transaction, Change::many_stores}) {
        SCOPED_TRACE(static_cast<int>(change));
        store_calibration();
        OtherProgram committer([](OtherProgram &) -> int { kill_at_second_write(); });
        ASSERT_EQ(committer.finish(), -1) << "the commit was not killed";
        ASSERT_NE(read_file(device()), wanted);
        ASSERT_TRUE(file_exists(record()));
        Bytes cut_short = read_file(record());
        reset_state();
        ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
        ASSERT_EQ(lensunit_eeprom_commit_interrupted(), 1);
        if (change == Change::transaction) {
            ASSERT_EQ(lensunit_eeprom_transaction_begin(), 0);
            ASSERT_EQ(lensunit_eeprom_set_site_id("X"), 0);
            ASSERT_GT(lensunit_eeprom_store(), 0);
            ASSERT_EQ(lensunit_eeprom_transaction_end(), 0);
        } else {
            int stores = change == Change::many_stores ? int{CommitRecord::kMostImages} + 2 : 1;
            for (int i = 0; i < stores; ++i) {
                std::string site = "X" + std::to_string(i);
                ASSERT_EQ(lensunit_eeprom_set_site_id(site.c_str()), 0);
                ASSERT_GT(lensunit_eeprom_store(), 0);
            }
        }
        Bytes changed = read_file(mirror());
        ASSERT_NE(changed, wanted);
        // The image cut short stays named first; the one made is named too.
        Bytes text = read_file(record());
        std::string named(text.begin(), text.end());
        std::string first(cut_short.begin(), cut_short.end());
        first = first.substr(0, first.find('\n', first.find("image ")) + 1);
        ASSERT_EQ(named.rfind(first, 0), 0u) << named;
        std::string head_md5 = md5_hex(Bytes(changed.begin(), changed.begin() + DATA_AREA_START));
        EXPECT_NE(named.find("image " + head_md5 + " dpc="), std::string::npos) << named;
        ASSERT_EQ(lensunit_eeprom_commit(kBus, 0, nullptr), 0);
        EXPECT_EQ(read_file(device()), changed);
        EXPECT_FALSE(file_exists(record()));
        EXPECT_EQ(lensunit_eeprom_commit_interrupted(), 0);
        reset_state();
    }
}

// A record of an older build names no image: everything in use is compared,
// as that build did, and a notice says the cut-short image was not checked.
TEST_F(CommitRecordTest, ARecordThatNamesNoImageIsComparedAsBefore) {
    store_calibration();
    write_file(record(), Bytes({'a', ' ', 'c', 'o', 'm', 'm', 'i', 't', '\n'}));
    MessageLog log;
    ASSERT_EQ(lensunit_eeprom_commit(kBus, 0, nullptr), 0);
    EXPECT_EQ(read_file(device()), wanted);
    EXPECT_FALSE(file_exists(record()));
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().line,
              "The interrupted commit's record of " + device() +
                  " names no image (an older build made it): the cut-short image could not be "
                  "checked");
}

// What the record says, line by line: a restore with the record present adds
// the restored image after the one cut short.
TEST_F(CommitRecordTest, TheRecordNamesTheImageCutShortAndEachRestoredSince) {
    store_calibration();
    Bytes part_before = read_file(device());
    fail_a_commit();
    std::string text = [&] {
        Bytes bytes = read_file(record());
        return std::string(bytes.begin(), bytes.end());
    }();
    std::string dpc_md5 = md5_hex(Bytes(wanted.begin() + kDpcAt, wanted.begin() + kDpcAt + 40));
    std::string head_md5 = md5_hex(Bytes(wanted.begin(), wanted.begin() + DATA_AREA_START));
    // The image cut short first, then the one the part held before it.
    std::string part_head_md5 = md5_hex(Bytes(part_before.begin(), part_before.begin() + DATA_AREA_START));
    EXPECT_EQ(text, "a commit of this mirror to the EEPROM has begun\nimage " + head_md5 +
                        " dpc=" + dpc_md5 + " acc-cal=- misc=-\nimage " + part_head_md5 +
                        " dpc=- acc-cal=- misc=-\n");
    ASSERT_EQ(lensunit_eeprom_format(), PARAM_BLOCK_SIZE);
    Bytes formatted = read_file(mirror());
    Bytes after = read_file(record());
    EXPECT_EQ(std::string(after.begin(), after.end()),
              text + "image " +
                  md5_hex(Bytes(formatted.begin(), formatted.begin() + DATA_AREA_START)) +
                  " dpc=- acc-cal=- misc=-\n");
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
