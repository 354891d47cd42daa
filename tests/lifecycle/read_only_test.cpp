// SPDX-License-Identifier: MIT
// Read-only sessions: they read the header and parameter block once and a
// block when it is exported, write nothing and leave no file behind, show
// the changes pending in the mirror, and refuse every call that would change
// the image, its in-memory copies or the MCU.
#include "cut_short_store.h"
#include "support/fake_device.h"
#include "support/message_log.h"
#include "support/sim_root.h"

#include "internal.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

namespace fs = std::filesystem;

// Puts a simulated camera into a known state with a normal session, opens it read-only, then
// compares files, transfers, messages and in-memory copies with what they were. The fixture's
// helpers build the states: an image on the part alone, a newer change in a mirror, or a mirror
// with a complete journal beside it. Serial numbers LU0001 (part) and LU0002 (mirror) show which
// source a session used. Snapshots have to be taken after the state is built and before the calls
// under test, or they prove nothing.
constexpr uint32_t kDpcSize = 300;

struct FileCloser {
    void operator()(FILE *file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The stream is rewound so that an import starts at the first byte. A failed tmpfile gives an
// empty pointer instead of a stream.
File file_with(const Bytes &bytes) {
    File file(std::tmpfile());
    if (file) {
        std::fwrite(bytes.data(), 1, bytes.size(), file.get());
        std::rewind(file.get());
    }
    return file;
}

// The DPC block as an export into out gives it.
Bytes exported_dpc(FILE *out) {
    int32_t n = lensunit_eeprom_get_dpc_data(&out);
    if (n < 0 || out == nullptr) return {};
    std::rewind(out);
    Bytes bytes(static_cast<std::size_t>(n));
    // Shrinks the result to what was really read, so a file shorter than the returned count shows
    // up as a size mismatch instead of trailing zero bytes.
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), out));
    return bytes;
}

Bytes exported_dpc() {
    File out(std::tmpfile());
    return exported_dpc(out.get());
}

// Each helper starts from a newly formatted image and asserts the state it leaves, so a broken
// setup is reported there and not as a fault of the read-only session. leave_pending_change builds
// on commit_image; leave_complete_journal stands alone and makes a different DPC block, 10 bytes
// instead of 300.
class ReadOnlyTest : public LibraryTest {
protected:
    // Commits a formatted image with serial number LU0001 and a DPC block to
    // the EEPROM; no mirror is left.
    void commit_image(uint32_t size) {
        init_formatted(size);
        ASSERT_EQ(lensunit_eeprom_set_serialnumber("LU0001"), 0);
        // Later tests compare exports with this same pattern, length 300 and seed 9, so the two
        // must be changed together.
        File dpc = file_with(pattern(kDpcSize, 9));
        ASSERT_EQ(lensunit_eeprom_set_dpc_data(dpc.get()), static_cast<int32_t>(kDpcSize));
        ASSERT_GT(lensunit_eeprom_store(), 0);
        ASSERT_EQ(lensunit_eeprom_writeback(2), 0);
        // The tests without a mirror depend on this: a mirror left here would be read in place of
        // the part.
        ASSERT_FALSE(file_exists(root.mirror_path(2)));
    }

    // As commit_image, then a normal session stores serial number LU0002 in
    // a new mirror without committing it.
    void leave_pending_change(uint32_t size) {
        commit_image(size);
        ASSERT_EQ(lensunit_eeprom_init(size, 2), 0);
        ASSERT_EQ(lensunit_eeprom_set_serialnumber("LU0002"), 0);
        ASSERT_GT(lensunit_eeprom_store(), 0);
        // Ends the session with the store done but no write-back, so the part still holds LU0001
        // while the mirror holds LU0002. The DPC block is the same in both.
        ASSERT_EQ(lensunit_eeprom_free(), 0);
    }

    // Gives names only. It shows files added or removed; a test that cares about contents has to
    // compare the bytes as well.
    std::set<std::string> persistent_files() const {
        std::set<std::string> names;
        for (const auto &entry : fs::directory_iterator(root.dir() + "/lib/persistent"))
            names.insert(entry.path().filename().string());
        return names;
    }

    std::string journal() const { return root.mirror_path(2) + ".journal"; }

    // Leaves a complete journal beside the mirror whose DPC block (10 bytes
    // of 0xD7 at 1700) never reached the mirror: no file may grow past 1600
    // bytes while the store applies it in place.
    void leave_complete_journal() {
        init_formatted(2048);
        // The store is interrupted while it applies the journal, which is why the journal is whole
        // but the mirror is not.
        cut_short_store(root);
        ASSERT_TRUE(file_exists(journal()));
        Bytes torn = read_file(root.mirror_path(2));
        // The mirror still has erased bytes where the block belongs. A session that later returns
        // 0xD7 can therefore have taken it only from the journal, and one that returns 0xFF has
        // ignored the journal.
        ASSERT_EQ(Bytes(torn.begin() + 1700, torn.begin() + 1710), Bytes(10, 0xFF));
    }
};

// What a read-only session moved at the node (or mirror) it reads.
struct SessionTransfers {
    std::size_t init_read = 0;
    std::size_t export_read = 0;
    std::size_t written = 0;
};

// Runs one read-only session while watching a single path, either the device node or the mirror.
// Start-up and export are counted apart by clearing the counters between them. The session stays
// open on return, so callers can go on to query its fields.
SessionTransfers transfers_of_session(const std::string &path, uint32_t size) {
    SessionTransfers seen;
    // Opened first: the fake node knows only the descriptors it opened, and
    // a number the library closed may come back for this file.
    File out(std::tmpfile());
    FakeDevice device(path);
    EXPECT_EQ(lensunit_eeprom_init_read_only(size, 2), 0);
    seen.init_read = device.bytes_read();
    device.clear();
    // The export goes into the stream opened above, not into a new one, for the reason given
    // there.
    EXPECT_EQ(exported_dpc(out.get()), pattern(kDpcSize, 9));
    seen.export_read = device.bytes_read();
    seen.written = device.bytes_written();
    return seen;
}

// The parameter is the EEPROM size, so each test runs for a 2048-byte and a 0x20000-byte part.
class ReadOnlyTransferTest : public ReadOnlyTest,
                             public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ReadOnlyTransferTest, WithoutAMirrorTheNodeGivesTheHeadAtStartAndABlockOnExport) {
    commit_image(GetParam());
    auto files = persistent_files();
    SessionTransfers seen = transfers_of_session(root.device_path(2), GetParam());
    // Start-up reads exactly the bytes in front of the data area, none twice. The DPC block then
    // costs its own 300 bytes and no second look at the header.
    EXPECT_EQ(seen.init_read, DATA_AREA_START);
    EXPECT_EQ(seen.export_read, kDpcSize);
    EXPECT_EQ(seen.written, 0u);
    EXPECT_STREQ(lensunit_eeprom_get_serialnumber(), "LU0001");
    EXPECT_EQ(persistent_files(), files);
}

// Needs two sessions, because transfers are counted for one path at a time: the first watches the
// mirror, the second the node.
TEST_P(ReadOnlyTransferTest, WithAMirrorOnlyTheMirrorIsRead) {
    leave_pending_change(GetParam());
    auto files = persistent_files();
    Bytes mirror = read_file(root.mirror_path(2));
    SessionTransfers from_mirror = transfers_of_session(root.mirror_path(2), GetParam());
    EXPECT_EQ(from_mirror.init_read, DATA_AREA_START);
    EXPECT_EQ(from_mirror.export_read, kDpcSize);
    EXPECT_EQ(from_mirror.written, 0u);
    // LU0002 exists only in the mirror, so this also proves that the pending change is what the
    // session shows.
    EXPECT_STREQ(lensunit_eeprom_get_serialnumber(), "LU0002");

    SessionTransfers at_node = transfers_of_session(root.device_path(2), GetParam());
    // The counts are unsigned, so a sum of zero means that each of them is zero.
    EXPECT_EQ(at_node.init_read + at_node.export_read + at_node.written, 0u);
    EXPECT_EQ(persistent_files(), files);
    EXPECT_EQ(read_file(root.mirror_path(2)), mirror);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadOnlyTransferTest, ::testing::Values(2048u, 0x20000u));

// One row of the refusal table: call labels a failure in the test output, run makes the call, and
// what is the wording expected in the error message.
struct Refusal {
    const char *call;
    std::function<int32_t()> run;
    const char *what;  // the call's name in its line
};

// Starts with a change pending, so that calls such as commit and discard would have something to
// act on if they were let through. In-memory copies are compared after each call, the files once
// after the whole table.
TEST_F(ReadOnlyTest, EveryChangingCallIsRefusedAndChangesNothing) {
    leave_pending_change(2048);
    ASSERT_EQ(lensunit_eeprom_init_read_only(2048, 2), 0);
    File file = file_with(pattern(40, 1));
    lensunit_commit_report report{};
    const Refusal refusals[] = {
        {"store", [] { return lensunit_eeprom_store(); }, "store EEPROM"},
        {"erase", [] { return lensunit_eeprom_erase(); }, "erase EEPROM"},
        {"format", [] { return lensunit_eeprom_format(); }, "format EEPROM"},
        {"set_optics", [] { return lensunit_eeprom_set_optics("qn214vx"); }, "set optics"},
        {"set_calib_temp", [] { return lensunit_eeprom_set_calib_temp(25); }, "set parameter"},
        {"set_zoom2_offset", [] { return lensunit_eeprom_set_zoom2_offset(3); }, "set parameter"},
        {"set_serialnumber", [] { return lensunit_eeprom_set_serialnumber("X1"); },
         "set parameter"},
        {"set_dpc_data_format", [] { return lensunit_eeprom_set_dpc_data_format(2); },
         "set parameter"},
        {"unset_field", [] { return lensunit_eeprom_unset_field("serialnumber"); },
         "unset field"},
        {"set_mcu_layout", [] { return lensunit_eeprom_set_mcu_layout(MCU_LAYOUT_EXTENDED); },
         "set MCU layout"},
        {"set_misc_data", [&] { return lensunit_eeprom_set_misc_data(file.get()); },
         "import block"},
        {"set_param_data", [&] { return lensunit_eeprom_set_param_data(file.get(), 0); },
         "import parameter block"},
        {"read_file_to_block", [&] { return read_file_to_block(BLOCK_MISC, file.get()); },
         "read file into block"},
        {"remove_block", [] { return lensunit_eeprom_remove_block(BLOCK_DPC); }, "remove block"},
        {"replace_block", [&] { return lensunit_eeprom_replace_block(BLOCK_DPC, file.get()); },
         "replace block"},
        {"transaction_begin", [] { return lensunit_eeprom_transaction_begin(); },
         "begin transaction"},
        {"commit", [&] { return lensunit_eeprom_commit(2, 0, &report); }, "write back EEPROM"},
        {"commit full", [&] { return lensunit_eeprom_commit(2, LENSUNIT_COMMIT_FULL, &report); },
         "write back EEPROM"},
        {"writeback", [] { return lensunit_eeprom_writeback(2); }, "write back EEPROM"},
        {"discard", [] { return lensunit_eeprom_discard(2); }, "discard EEPROM changes"},
        {"discard_forced", [] { return lensunit_eeprom_discard_forced(2); },
         "discard EEPROM changes"},
        {"write_mcu_eeprom", [] { return lensunit_eeprom_write_mcu_eeprom(0); },
         "write MCU EEPROM"},
    };
    // Taken after the read-only init, so that the start-up itself is not counted as a change.
    Bytes header = in_memory_header();
    Bytes params = in_memory_params();
    Bytes mirror = read_file(root.mirror_path(2));
    Bytes node = read_file(root.device_path(2));
    auto files = persistent_files();
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.call);
        // A new log for each row, so the count of one line below belongs to this call alone.
        MessageLog log;
        EXPECT_EQ(refusal.run(), -1);
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_READ_ONLY);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, LENSUNIT_MESSAGE_ERROR);
        // For the store row this gives "Failed to store EEPROM: the image is open read-only".
        EXPECT_EQ(log.lines()[0].line,
                  std::string("Failed to ") + refusal.what + ": the image is open read-only");
        EXPECT_EQ(in_memory_header(), header);
        EXPECT_EQ(in_memory_params(), params);
    }
    EXPECT_EQ(read_file(root.mirror_path(2)), mirror);
    EXPECT_EQ(read_file(root.device_path(2)), node);
    EXPECT_EQ(persistent_files(), files);
    // Covers the begin transaction row: a refused begin must not leave the state marked as inside
    // a transaction.
    EXPECT_FALSE(eeprom_state.in_transaction);
}

// A normal session supplies the expected ranges and dry-run figures; the read-only session on the
// same files must then report the same ones.
TEST_F(ReadOnlyTest, ChangedRangesAndADryRunSeeThePendingChangeAndWriteNothing) {
    leave_pending_change(2048);
    ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
    lensunit_byte_range expected[8] = {};
    int32_t runs = lensunit_eeprom_changed_ranges(2, expected, 8);
    ASSERT_GE(runs, 1);
    lensunit_commit_report normal{};
    // A dry run keeps the mirror and the part as they are, so the change is still pending when the
    // read-only session opens.
    ASSERT_EQ(lensunit_eeprom_commit(2, LENSUNIT_COMMIT_DRY_RUN, &normal), 0);

    ASSERT_EQ(lensunit_eeprom_init_read_only(2048, 2), 0);
    Bytes mirror = read_file(root.mirror_path(2));
    auto files = persistent_files();
    // Set up only after the read-only init, so it watches the range query and the dry run.
    FakeDevice node(root.device_path(2));
    lensunit_byte_range ranges[8] = {};
    ASSERT_EQ(lensunit_eeprom_changed_ranges(2, ranges, 8), runs);
    for (int32_t i = 0; i < runs; ++i) {
        EXPECT_EQ(ranges[i].offset, expected[i].offset);
        EXPECT_EQ(ranges[i].length, expected[i].length);
    }
    lensunit_commit_report dry{};
    EXPECT_EQ(lensunit_eeprom_commit(2, LENSUNIT_COMMIT_DRY_RUN, &dry), 0);
    EXPECT_EQ(dry.bytes_written, normal.bytes_written);
    EXPECT_EQ(dry.runs, normal.runs);
    // A dry run writes nothing that could be read back, so the report must not claim a verified
    // commit.
    EXPECT_EQ(dry.verified, 0);
    EXPECT_EQ(node.bytes_written(), 0u);
    EXPECT_EQ(read_file(root.mirror_path(2)), mirror);
    EXPECT_EQ(persistent_files(), files);
}

TEST_F(ReadOnlyTest, ACompleteJournalIsAppliedInMemoryOnly) {
    leave_complete_journal();
    Bytes mirror = read_file(root.mirror_path(2));
    Bytes journal_bytes = read_file(journal());
    ASSERT_EQ(lensunit_eeprom_init_read_only(2048, 2), 0);
    // These bytes are in the journal but not in the mirror file, so the session must have merged
    // the two in memory.
    EXPECT_EQ(exported_dpc(), Bytes(10, 0xD7));
    lensunit_byte_range ranges[8] = {};
    int32_t runs = lensunit_eeprom_changed_ranges(2, ranges, 8);
    ASSERT_GE(runs, 1);
    // The last range has to reach over bytes 1700 to 1709. It may be wider, as neighbouring
    // changes can belong to the same run.
    EXPECT_LE(ranges[runs - 1].offset, 1700u);
    EXPECT_GE(ranges[runs - 1].offset + ranges[runs - 1].length, 1710u);
    // A normal recovery would finish the mirror and drop the journal; here both files must keep
    // their bytes.
    EXPECT_EQ(read_file(root.mirror_path(2)), mirror);
    EXPECT_EQ(read_file(journal()), journal_bytes);
}

// A way to make a good journal unusable. spoil gets both paths and changes one of the files after
// leave_complete_journal has made them.
struct IgnoredJournal {
    const char *name;
    std::function<void(const std::string &mirror, const std::string &journal)> spoil;
};

TEST_F(ReadOnlyTest, ATornOrForeignJournalIsIgnored) {
    const IgnoredJournal cases[] = {
        {"torn", [](const std::string &, const std::string &j) {
             // Half of the file is cut off, so the journal no longer holds the complete record.
             fs::resize_file(j, fs::file_size(j) / 2);
         }},
        {"of another file", [](const std::string &m, const std::string &) {
             // A copy in the mirror's place: same bytes, another file.
             fs::copy_file(m, m + ".copy");
             // The rename puts the copy under the mirror's name. Its contents still fit the
             // journal, so only the identity of the file can tell that the journal was made for
             // another one.
             fs::rename(m + ".copy", m);
         }},
    };
    for (const IgnoredJournal &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a clean directory, otherwise the mirror and journal spoiled by the case
        // before would be found by the next setup.
        fs::remove_all(root.dir() + "/lib/persistent");
        fs::create_directories(root.dir() + "/lib/persistent");
        leave_complete_journal();
        c.spoil(root.mirror_path(2), journal());
        Bytes mirror = read_file(root.mirror_path(2));
        Bytes journal_bytes = read_file(journal());
        ASSERT_EQ(lensunit_eeprom_init_read_only(2048, 2), 0);
        // Erased bytes are the mirror's own contents at the block, which shows that nothing of the
        // journal was applied.
        EXPECT_EQ(exported_dpc(), Bytes(10, 0xFF));
        EXPECT_EQ(read_file(root.mirror_path(2)), mirror);
        EXPECT_EQ(read_file(journal()), journal_bytes);
    }
}

TEST_F(ReadOnlyTest, AMirrorOfTheWrongSizeIsLeftInPlaceWithANotice) {
    commit_image(2048);
    // 1000 bytes cannot be an image of a 2048-byte part. The filler 0x33 makes it easy to see
    // below that the file was neither used nor rewritten.
    write_file(root.mirror_path(2), Bytes(1000, 0x33));
    auto files = persistent_files();
    MessageLog log;
    ASSERT_EQ(lensunit_eeprom_init_read_only(2048, 2), 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, LENSUNIT_MESSAGE_NOTICE);
    EXPECT_EQ(log.lines()[0].line, "Mirror " + root.mirror_path(2) +
                                       " holds 1000 bytes, not the 2048 of the EEPROM: not "
                                       "used, reading the EEPROM itself");
    // The number on the part: the session fell back to it and did not fail.
    EXPECT_STREQ(lensunit_eeprom_get_serialnumber(), "LU0001");
    EXPECT_EQ(read_file(root.mirror_path(2)), Bytes(1000, 0x33));
    EXPECT_EQ(persistent_files(), files);
}

// Something other than a regular file to place at the mirror's path, with the reason that the
// error message must give for it.
struct RefusedMirror {
    const char *name;
    std::function<void(const std::string &mirror)> make;
    const char *why;
};

// Unlike a mirror of the wrong size, which is passed over with a notice, these make the init fail.
TEST_F(ReadOnlyTest, ALinkFifoOrDirectoryAtTheMirrorIsRefused) {
    commit_image(2048);
    const RefusedMirror cases[] = {
        {"symbolic link",
         [this](const std::string &m) {
             // The target is a full copy of the part, so its size and contents are acceptable and
             // only the link itself can be the reason for the refusal.
             write_file(m + ".target", read_file(root.device_path(2)));
             fs::create_symlink(m + ".target", m);
         },
         "a symbolic link"},
        {"FIFO", [](const std::string &m) { ASSERT_EQ(::mkfifo(m.c_str(), 0664), 0); },
         "not a regular file"},
        {"directory", [](const std::string &m) { fs::create_directory(m); },
         "not a regular file"},
    };
    const std::string mirror = root.mirror_path(2);
    for (const RefusedMirror &c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a symbolic link leaves its target behind, so the target is removed by name.
        // Both calls accept a path that does not exist, as in the first round.
        fs::remove_all(mirror);
        fs::remove(mirror + ".target");
        c.make(mirror);
        MessageLog log;
        EXPECT_EQ(lensunit_eeprom_init_read_only(2048, 2), -1);
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_LINK_REFUSED);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].line, "Failed to use mirror " + mirror + ": " + c.why);
        // A failed init must still undo what it did to the camera: the last mode set is the normal
        // one and no descriptor stays open.
        ASSERT_FALSE(camera_log().modes.empty());
        EXPECT_EQ(camera_log().modes.back(), 4);  // EIS on again
        EXPECT_EQ(camera_log().open_now, 0);
        // No session may survive the failed init. The error has to be "not initialised", not
        // "read-only", which would mean that a read-only session was half open.
        EXPECT_EQ(lensunit_eeprom_store(), -1);
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_NOT_INITIALISED);
    }
}

TEST_F(ReadOnlyTest, ALaterInitStartsANormalSession) {
    leave_pending_change(2048);
    ASSERT_EQ(lensunit_eeprom_init_read_only(2048, 2), 0);
    // The refusal prints an error message; catching it keeps the test output quiet.
    stderr_of([] { ASSERT_EQ(lensunit_eeprom_set_serialnumber("LU0003"), -1); });
    ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
    // Still the number from the mirror: the refused LU0003 left no trace, and the new session
    // picks up the pending change.
    EXPECT_STREQ(lensunit_eeprom_get_serialnumber(), "LU0002");
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("LU0003"), 0);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    ASSERT_EQ(lensunit_eeprom_writeback(2), 0);
    Bytes node = read_file(root.device_path(2));
    // Reads the number from the bytes of the device file, not through the library, so a value held
    // only in memory cannot pass.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(node.data()) + PARAM_BLOCK_OFFSET +
                          offsetof(lensunit_param_block, serialnumber)),
              "LU0003");
    EXPECT_FALSE(file_exists(root.mirror_path(2)));
}

// The session opens while a mirror exists, and another process then commits it and so removes it.
// Later reads have to come from the part.
TEST_F(ReadOnlyTest, AfterAnotherProgramCommitsTheSessionReadsThePart) {
    leave_pending_change(2048);
    ASSERT_EQ(lensunit_eeprom_init_read_only(2048, 2), 0);
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        // The child inherits the read-only session, so it needs an init of its own before it may
        // write. That changes only the child's copy of the library state. Exit status 2 means that
        // the init failed, 3 the write-back.
        if (lensunit_eeprom_init(2048, 2) != 0) ::_exit(2);
        ::_exit(lensunit_eeprom_writeback(2) == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_FALSE(file_exists(root.mirror_path(2)));
    EXPECT_EQ(exported_dpc(), pattern(kDpcSize, 9));
    // Without a mirror there is nothing pending, so the count is 0; no array is needed to ask for
    // it.
    EXPECT_EQ(lensunit_eeprom_changed_ranges(2, nullptr, 0), 0);
    EXPECT_FALSE(file_exists(root.mirror_path(2)));
}

}  // namespace
