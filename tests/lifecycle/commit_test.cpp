// SPDX-License-Identifier: MIT
// Commits that write only what differs, learn what the EEPROM holds from the
// mirror's snapshot when it may, and read back what they wrote.
#include "support/fake_device.h"
#include "support/sim_root.h"

#include "internal.h"
#include "lifecycle/storage/new_file.h"

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

// The fixture for commits on bus 2. A test stages a difference between the part and its mirror,
// puts a FakeDevice over the node to count or spoil transfers, commits, then compares the report,
// the part and the files left behind. Success removes the mirror and its snapshot; a failed
// verification keeps the mirror but drops the snapshot.
class CommitTest : public LibraryTest {
public:
    // The suffix has to be the one the library writes. Several tests check that this file is gone,
    // and with a wrong name they would pass without proving anything; the file_exists check in
    // stage_one_field_change guards against that.
    std::string snapshot() const { return root.mirror_path(2) + ".snapshot"; }
    std::string node() const { return root.device_path(2); }
    // The mirror as an earlier build made it: a whole copy of the part, with
    // no record of what was read, so that raw bytes anywhere are its own.
    void make_whole_copy() const { std::filesystem::remove(root.mirror_path(2) + ".ranges"); }

    // A formatted part with a fresh mirror (and snapshot) of it, and one field
    // changed and stored: the bytes a commit should end with are returned.
    Bytes stage_one_field_change(uint32_t size = 2048) {
        // The writeback puts the formatted image on the part and removes the mirror, so the second
        // init has to read the part and make a new mirror with a snapshot. Only then is the serial
        // number stored, which leaves the part one change behind the mirror. The checks are EXPECT
        // because ASSERT returns without a value and cannot be used in a function that returns
        // Bytes.
        init_formatted(size);
        EXPECT_EQ(lensunit_eeprom_writeback(2), 0);
        EXPECT_EQ(lensunit_eeprom_init(size, 2), 0);
        EXPECT_TRUE(file_exists(snapshot()));
        EXPECT_EQ(lensunit_eeprom_set_serialnumber("LU-0042"), 0);
        EXPECT_GT(lensunit_eeprom_store(), 0);
        return read_file(root.mirror_path(2));
    }
    // The spoil functions further down are lambdas that get a CommitTest &. A derived test class
    // cannot reach protected members through a reference to its base, so what they need is offered
    // publicly here.
    const SimRoot &sim() const { return root; }
};

// Counts the positions at which both images hold different bytes. Only the common length is
// compared: {1, 2, 3} against {1, 9} gives 1, and the missing third byte is not counted, so
// callers pass images of equal size.
uint32_t bytes_differing(const Bytes &a, const Bytes &b) {
    uint32_t n = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
    return n;
}

TEST_F(CommitTest, AOneFieldCommitWritesAFewBytesAndReadsOnlyTheHeadOfAV2Part) {
    // The same expectations hold for 2048 bytes and for 0x20000 (131072): what is read depends on
    // the head and the bytes written, not on the size of the part.
    for (uint32_t size : {2048u, 0x20000u}) {
        SCOPED_TRACE(size);
        Bytes wanted = stage_one_field_change(size);
        // Taken before the commit, while the node still holds the old image; afterwards the two
        // would be equal and the count 0.
        uint32_t changed = bytes_differing(wanted, read_file(node()));
        ASSERT_GT(changed, 0u);

        FakeDevice device(node());
        lensunit_commit_report report{};
        ASSERT_EQ(lensunit_eeprom_commit(2, 0, &report), 0);
        EXPECT_EQ(read_file(node()), wanted);
        EXPECT_EQ(report.total_size, size);
        EXPECT_EQ(report.snapshot_used, 1);
        EXPECT_EQ(report.verified, 1);
        EXPECT_EQ(report.full_copy, 0);
        // Every differing byte has to be sent, hence the lower bound. The upper one allows as many
        // equal bytes again to be carried along: with 30 differing bytes, 30 to 60 may be written.
        EXPECT_GE(report.bytes_written, changed);
        EXPECT_LE(report.bytes_written, 2 * changed);
        // The head checked against the snapshot, then what was written read back.
        EXPECT_EQ(report.bytes_read, DATA_AREA_START + report.bytes_written);
        // The report is the library's own account; the fake counts what really passed through the
        // node, so a miscounted report shows here.
        EXPECT_EQ(device.bytes_written(), report.bytes_written);
        EXPECT_EQ(device.bytes_read(), report.bytes_read);
        EXPECT_FALSE(file_exists(root.mirror_path(2)));
        EXPECT_FALSE(file_exists(snapshot()));
    }
}

// The writes and the read-back go through the runs the plan found, whether
// it kept them all or has to look for them again.
TEST_F(CommitTest, ManyScatteredChangesAreEachWrittenAndReadBack) {
    for (uint32_t runs : {5u, 40u}) {
        SCOPED_TRACE(runs);
        init_formatted(2048);
        ASSERT_EQ(lensunit_eeprom_writeback(2), 0);
        ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
        make_whole_copy();
        Bytes wanted = read_file(root.mirror_path(2));
        // Bytes 1000, 1003, 1006 and so on change, up to 1117 for 40 runs. XOR with 0x0F always
        // alters a byte, so each is a run of length one and the number of runs equals the number
        // of bytes written. Joining neighbours across the two equal bytes would break both counts.
        for (uint32_t i = 0; i < runs; ++i) wanted[1000 + 3 * i] ^= 0x0F;  // two equal bytes apart
        write_file(root.mirror_path(2), wanted);  // in place: the snapshot stays tied to it

        FakeDevice device(node());
        lensunit_commit_report report{};
        ASSERT_EQ(lensunit_eeprom_commit(2, 0, &report), 0);
        EXPECT_EQ(read_file(node()), wanted);
        EXPECT_EQ(report.snapshot_used, 1);
        EXPECT_EQ(report.runs, runs);
        EXPECT_EQ(report.bytes_written, runs);
        EXPECT_EQ(device.bytes_written(), runs);
        EXPECT_EQ(report.bytes_read, DATA_AREA_START + runs);
        EXPECT_EQ(report.verified, 1);
    }
}

// A 24c16 behind the kernel's driver refuses reads across its 256-byte
// blocks; runs that cross them must still be learnt and read back without
// falling back to a whole rewrite.
TEST_F(CommitTest, RunsAcrossTheBlocksOfAMultiAddressPartAreReadBackAsWritten) {
    for (bool with_snapshot : {true, false}) {
        SCOPED_TRACE(with_snapshot);
        init_formatted(2048);
        ASSERT_EQ(lensunit_eeprom_writeback(2), 0);
        ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
        if (!with_snapshot) std::filesystem::remove(snapshot());
        make_whole_copy();
        Bytes wanted = read_file(root.mirror_path(2));
        // One run of 600 bytes, 700 to 1299, which crosses the block boundaries at 768, 1024 and
        // 1280. Reads that stay within the blocks have to split it into 68, 256, 256 and 20 bytes.
        for (uint32_t at = 700; at < 1300; ++at) wanted[at] ^= 0x0F;
        write_file(root.mirror_path(2), wanted);

        FakeDevice device(node(), DeviceFault::refuses_block_crossing_reads);
        lensunit_commit_report report{};
        // Silence on stderr is part of the result: the commit must get through without reporting a
        // refused read. The ASSERT inside the lambda leaves only the lambda, so the checks below
        // run even if it fails.
        EXPECT_EQ(stderr_of([&] { ASSERT_EQ(lensunit_eeprom_commit(2, 0, &report), 0); }), "");
        EXPECT_EQ(read_file(node()), wanted);
        EXPECT_EQ(report.snapshot_used, with_snapshot ? 1 : 0);
        EXPECT_EQ(report.full_copy, 0);
        EXPECT_EQ(report.bytes_written, 600u);
        EXPECT_EQ(report.verified, 1);
    }
}

// Having nothing to write still counts as a finished commit: verified is 1, and the mirror and
// snapshot are removed as after a real write.
TEST_F(CommitTest, AnUnchangedImageWritesNothingAndStillDeletesTheMirror) {
    init_formatted(2048);
    ASSERT_EQ(lensunit_eeprom_writeback(2), 0);
    ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
    Bytes before = read_file(node());
    FakeDevice device(node());
    lensunit_commit_report report{};
    ASSERT_EQ(lensunit_eeprom_commit(2, 0, &report), 0);
    EXPECT_EQ(device.bytes_written(), 0u);
    EXPECT_EQ(report.bytes_written, 0u);
    EXPECT_EQ(report.runs, 0u);
    EXPECT_EQ(report.verified, 1);
    EXPECT_EQ(read_file(node()), before);
    EXPECT_FALSE(file_exists(root.mirror_path(2)));
    EXPECT_FALSE(file_exists(snapshot()));
}

// Every case leaves the device changed at 1000 behind the library's back, where
// the mirror keeps the snapshot's byte: a commit that trusted the snapshot
// would leave the device there unlike the mirror.
TEST_F(CommitTest, ASnapshotThatCannotBeProvedToBelongIsNotTrusted) {
    struct Case {
        const char *name;
        std::function<void(CommitTest &)> spoil;
    };
    const std::vector<Case> cases = {
        {"no snapshot", [](CommitTest &t) { std::filesystem::remove(t.snapshot()); }},
        {"a damaged snapshot",
         [](CommitTest &t) {
             // One bit flips and the length stays the same, so only a check over the contents can
             // notice it.
             Bytes bytes = read_file(t.snapshot());
             bytes[1500] ^= 0x01;
             write_file(t.snapshot(), bytes);
         }},
        {"a snapshot cut short",
         [](CommitTest &t) {
             Bytes bytes = read_file(t.snapshot());
             // Cut to exactly the size of the image, so a length that merely covers the 2048 image
             // bytes is not enough to be accepted.
             bytes.resize(2048);
             write_file(t.snapshot(), bytes);
         }},
        {"a snapshot of another mirror",
         [](CommitTest &t) {
             // Another program put its own mirror file in place.
             std::string other = t.sim().mirror_path(2) + ".other";
             // The replacement holds the same bytes but is a different file after the rename. The
             // snapshot is therefore tied to the identity of the mirror file, not to its contents;
             // rewriting the mirror in place, as other tests do, keeps the tie.
             write_file(other, read_file(t.sim().mirror_path(2)));
             std::filesystem::rename(other, t.sim().mirror_path(2));
         }},
        {"a device changed in its first 688 bytes",
         [](CommitTest &t) {
             // The commit compares the head of the part with the snapshot before relying on it.
             // Byte 100 lies in that head, so this change is seen, while the one at 1000 alone
             // would not be.
             Bytes device = read_file(t.node());
             device[100] ^= 0x5A;
             write_file(t.node(), device);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wanted = stage_one_field_change();
        make_whole_copy();
        Bytes device = read_file(node());
        // Mirror and part must agree at 1000 beforehand. The flip below is then a difference that
        // the snapshot, which still has the old byte, cannot show.
        ASSERT_EQ(wanted[1000], device[1000]);
        device[1000] ^= 0xFF;
        write_file(node(), device);
        c.spoil(*this);

        FakeDevice fake(node());
        lensunit_commit_report report{};
        ASSERT_EQ(lensunit_eeprom_commit(2, 0, &report), 0);
        EXPECT_EQ(report.snapshot_used, 0);
        EXPECT_GE(fake.transfers().size(), 1u);
        EXPECT_EQ(read_file(node()), wanted);
        // Refusing the snapshot does not mean rewriting everything: the part is read instead, and
        // still only a portion of the 2048 bytes is written.
        EXPECT_LT(report.bytes_written, 2048u);
        EXPECT_FALSE(file_exists(root.mirror_path(2)));
        EXPECT_FALSE(file_exists(snapshot()));
    }
}

// Each case names a fault and computes the number of differing bytes the error message must give.
// A part that ignores writes differs wherever the image was changed; one that reads back only 1024
// of 2048 bytes counts the other 1024 as differing.
TEST_F(CommitTest, ADeviceThatDoesNotKeepWhatWasWrittenFailsWithTheMirrorKept) {
    struct Case {
        const char *name;
        DeviceFault fault;
        bool drop_snapshot;  // so that the whole device is read
        std::function<uint32_t(const Bytes &wanted, const Bytes &device)> differ;
    };
    const std::vector<Case> cases = {
        {"a write-protected part", DeviceFault::ignores_writes, false,
         [](const Bytes &w, const Bytes &d) { return bytes_differing(w, d); }},
        {"a sink", DeviceFault::sink, false, [](const Bytes &, const Bytes &) { return 2048u; }},
        {"a part that flips a byte on read-back", DeviceFault::flips_on_read, false,
         [](const Bytes &, const Bytes &) { return 1u; }},
        {"a part that reads back short", DeviceFault::short_read, true,
         [](const Bytes &, const Bytes &) { return 1024u; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wanted = stage_one_field_change();
        make_whole_copy();  // rewritten whole without reading first
        Bytes device = read_file(node());
        if (c.drop_snapshot) std::filesystem::remove(snapshot());
        // The search below has no end check: it relies on the staged change leaving at least one
        // differing byte. The flip is placed on that byte because the commit writes it and so has
        // to read it back.
        off_t first_change = 0;
        while (wanted[first_change] == device[first_change]) ++first_change;
        off_t at = c.fault == DeviceFault::short_read ? 1024 : first_change;

        lensunit_commit_report report{};
        std::string message;
        {
            // The fake lives only in this block, so the second commit further down meets the node
            // without the fault.
            FakeDevice fake(node(), c.fault, at);
            message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_commit(2, 0, &report), -1); });
        }
        char expected[512];
        std::snprintf(expected, sizeof expected,
                      "Failed to verify EEPROM %s after update: %u bytes differ, mirror kept\n",
                      node().c_str(), c.differ(wanted, device));
        EXPECT_NE(message.find(expected), std::string::npos) << message;
        EXPECT_EQ(report.verified, 0);
        EXPECT_EQ(read_file(root.mirror_path(2)), wanted);
        // The device may hold anything now: only a whole read tells.
        EXPECT_FALSE(file_exists(snapshot()));

        // The kept mirror commits once the part behaves.
        ASSERT_EQ(lensunit_eeprom_commit(2, 0, &report), 0);
        EXPECT_EQ(read_file(node()), wanted);
        EXPECT_FALSE(file_exists(root.mirror_path(2)));
    }
}

TEST_F(CommitTest, AWritebackForAnotherBusIsRefusedWritingNothing) {
    Bytes wanted = stage_one_field_change();
    Bytes other = pattern(2048, 9);
    // Bus 3 gets a part of the right size, so the refusal can only come from the bus not being the
    // initialised one, not from a missing device.
    root.make_device(3, other);
    Bytes device = read_file(node());
    std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_writeback(3), -1); });
    EXPECT_EQ(message, "Failed to write back EEPROM: bus 3 is not the initialised bus 2\n");
    EXPECT_EQ(read_file(root.device_path(3)), other);
    EXPECT_EQ(read_file(node()), device);
    EXPECT_EQ(read_file(root.mirror_path(2)), wanted);
    EXPECT_TRUE(file_exists(snapshot()));
}

TEST_F(CommitTest, ADryRunReportsTheCommitAndChangesNothing) {
    Bytes wanted = stage_one_field_change();
    Bytes device = read_file(node());
    lensunit_commit_report dry{}, real{};
    {
        FakeDevice fake(node());
        ASSERT_EQ(lensunit_eeprom_commit(2, LENSUNIT_COMMIT_DRY_RUN, &dry), 0);
        EXPECT_EQ(fake.bytes_written(), 0u);
    }
    EXPECT_EQ(read_file(node()), device);
    EXPECT_EQ(read_file(root.mirror_path(2)), wanted);
    EXPECT_TRUE(file_exists(snapshot()));
    EXPECT_EQ(dry.verified, 0);

    // Nothing has changed since the dry run, so the real commit has to write exactly the bytes and
    // runs that were forecast.
    ASSERT_EQ(lensunit_eeprom_commit(2, 0, &real), 0);
    EXPECT_EQ(dry.bytes_written, real.bytes_written);
    EXPECT_EQ(dry.runs, real.runs);
    EXPECT_EQ(dry.snapshot_used, 1);
}

// A mirror another program holds past the lock timeout is busy, not
// unreadable: the caller may try again.
TEST_F(CommitTest, AMirrorLockedPastTheTimeoutMakesTheCommitBusy) {
    Bytes wanted = stage_one_field_change();
    // flock belongs to the open file description, not to the process. This separate open therefore
    // conflicts with the library's own lock just as another program's would.
    int other = ::open(root.mirror_path(2).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    lensunit_eeprom_set_lock_timeout(0);
    // A dry run needs the mirror's lock too, so it has to report busy in the same way.
    for (uint32_t flags : {0u, LENSUNIT_COMMIT_DRY_RUN}) {
        lensunit_commit_report report{};
        std::string message =
            stderr_of([&] { EXPECT_EQ(lensunit_eeprom_commit(2, flags, &report), -1); });
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_BUSY) << message;
    }
    lensunit_eeprom_set_lock_timeout(-1);
    ::close(other);
    EXPECT_EQ(read_file(root.mirror_path(2)), wanted);
    lensunit_commit_report report{};
    // Closing the descriptor released the lock, and the busy attempts left the mirror whole, so
    // the same commit now succeeds.
    EXPECT_EQ(lensunit_eeprom_commit(2, 0, &report), 0);
}

TEST_F(CommitTest, AFullCommitOfAWholeCopyWritesTheImageWithoutReadingFirst) {
    Bytes wanted = stage_one_field_change();
    make_whole_copy();
    FakeDevice fake(node());
    lensunit_commit_report report{};
    ASSERT_EQ(lensunit_eeprom_commit(2, LENSUNIT_COMMIT_FULL, &report), 0);
    ASSERT_FALSE(fake.transfers().empty());
    // The first transfer being a write is what proves that nothing was read beforehand; the byte
    // totals alone would not show the order.
    EXPECT_TRUE(fake.transfers().front().write);
    EXPECT_EQ(report.full_copy, 1);
    EXPECT_EQ(report.bytes_written, 2048u);
    EXPECT_EQ(report.runs, 1u);
    EXPECT_EQ(report.bytes_read, 2048u);  // the read-back
    EXPECT_EQ(read_file(node()), wanted);
    EXPECT_FALSE(file_exists(snapshot()));
}

TEST_F(CommitTest, ChangedRangesAreTheExactRunsInWhichTheMirrorDiffers) {
    EXPECT_EQ(lensunit_eeprom_changed_ranges(2, nullptr, 0), 0);  // no init, no mirror
    Bytes wanted = stage_one_field_change();
    Bytes device = read_file(node());
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    for (uint32_t i = 0; i < wanted.size(); ++i) {
        // Builds the expected (offset, length) pairs: a differing byte that directly follows the
        // last run extends it, any other starts a new one. Differences at 10, 11 and 14 give (10,
        // 2) and (14, 1).
        if (wanted[i] == device[i]) continue;
        if (!expected.empty() && expected.back().first + expected.back().second == i) {
            ++expected.back().second;
        } else {
            expected.emplace_back(i, 1);
        }
    }
    ASSERT_FALSE(expected.empty());
    std::vector<lensunit_byte_range> ranges(expected.size() + 4);
    int32_t count = lensunit_eeprom_changed_ranges(2, ranges.data(),
                                                   static_cast<uint32_t>(ranges.size()));
    ASSERT_EQ(count, static_cast<int32_t>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(ranges[i].offset, expected[i].first);
        EXPECT_EQ(ranges[i].length, expected[i].second);
    }
    // Too small an array still learns how many there are.
    EXPECT_EQ(lensunit_eeprom_changed_ranges(2, ranges.data(), 0), count);
    EXPECT_EQ(read_file(node()), device);
    EXPECT_TRUE(file_exists(snapshot()));
}

TEST_F(CommitTest, ChangedRangesInATransactionIncludeItsChangesSoFar) {
    init_formatted(2048);
    ASSERT_EQ(lensunit_eeprom_writeback(2), 0);
    ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
    Bytes mirror = read_file(root.mirror_path(2));
    ASSERT_EQ(lensunit_eeprom_transaction_begin(), 0);
    EXPECT_EQ(lensunit_eeprom_changed_ranges(2, nullptr, 0), 0);
    ASSERT_EQ(lensunit_eeprom_set_calib_temp(3), 0);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    lensunit_byte_range ranges[4] = {};
    int32_t count = lensunit_eeprom_changed_ranges(2, ranges, 4);
    ASSERT_GT(count, 0);
    constexpr uint32_t kCalibTemp = PARAM_BLOCK_OFFSET + offsetof(lensunit_param_block, calib_temp);
    // Ranges come in ascending order, so the changed field being last means that nothing behind it
    // differs; other changes made by the store may come before it.
    EXPECT_EQ(ranges[count - 1].offset, kCalibTemp);
    EXPECT_EQ(read_file(root.mirror_path(2)), mirror);  // still only in memory
    ASSERT_EQ(lensunit_eeprom_transaction_abort(), 0);
    EXPECT_EQ(lensunit_eeprom_changed_ranges(2, nullptr, 0), 0);
}

}  // namespace

namespace {

TEST_F(CommitTest, ANewSnapshotClearsTheCopiesOfProcessesThatAreGone) {
    root.make_device(2, pattern(2048, 4));
    // Far above any pid the system hands out.
    std::string stale = snapshot() + ".tmp-" + std::string(boot_tag()) + "-99999999-0";
    // The name carries the tag of the running boot, so it is the missing process, not a restart,
    // that marks this copy as left behind.
    write_file(stale, Bytes(100, 1));
    ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
    EXPECT_FALSE(file_exists(stale));
    EXPECT_TRUE(file_exists(snapshot()));
}

TEST_F(CommitTest, AMirrorIsNotMadeWithoutItsSnapshot) {
    root.make_device(2, pattern(2048, 4));
    // A directory where the snapshot goes: it cannot be put in place.
    std::filesystem::create_directories(snapshot() + "/in-the-way");
    // The directory is not empty, so neither a rename over it nor a plain remove can clear the
    // way. Init has to fail as a whole: a mirror left without its snapshot would look like a
    // finished one.
    std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_init(2048, 2), -1); });
    EXPECT_NE(message.find("Failed to write EEPROM snapshot"), std::string::npos) << message;
    EXPECT_FALSE(file_exists(root.mirror_path(2)));
    EXPECT_TRUE(std::filesystem::is_directory(snapshot()));
    // No temporary is left behind either.
    for (const auto &entry : std::filesystem::directory_iterator(root.dir() + "/lib/persistent"))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

}  // namespace
