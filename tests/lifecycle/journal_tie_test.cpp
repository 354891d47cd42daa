// SPDX-License-Identifier: MIT
// A journal belongs to the content it was made for: left by a store that was
// cut short, it is replayed onto that image only, never onto a later mirror
// that happens to have the same inode on a file system without birth times;
// discard and every mirror creation remove it.  Where nothing ties the
// snapshot to the mirror either, a commit reads the part.
#include "cut_short_store.h"
#include "support/sim_root.h"

#include "internal.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

namespace fs = std::filesystem;

using JournalTieTest = LibraryTest;

ino_t inode_of(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Writes bytes to a new file at path with the inode number of the file that
// was there before, as a file system that reuses freed inodes gives it.
bool replace_keeping_inode(const std::string &path, const Bytes &bytes) {
    ino_t wanted = inode_of(path);
    fs::remove(path);
    std::string dir = fs::path(path).parent_path();
    for (int i = 0; i < 64; ++i) {
        std::string candidate = dir + "/candidate-" + std::to_string(i);
        write_file(candidate, bytes);
        if (inode_of(candidate) == wanted) {
            fs::rename(candidate, path);
            for (int j = 0; j < i; ++j) fs::remove(dir + "/candidate-" + std::to_string(j));
            return true;
        }
    }
    return false;
}

// The persistent directory on a small ext2 file system with 128-byte
// inodes, which have no room for a birth time.
class Ext2Persistent : public JournalTieTest {
protected:
    void SetUp() override {
        JournalTieTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "mounting an ext2 image needs root";
        std::string image = root.dir() + "/ext2.img";
        std::string command = "truncate -s 4M " + image + " && mkfs.ext2 -q -F -I 128 " + image +
                              " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) GTEST_SKIP() << "mkfs.ext2 -I 128 is not available";
        std::string mount = "mount -o loop " + image + " " + persistent() + " 2>/dev/null";
        if (std::system(mount.c_str()) != 0)
            GTEST_SKIP() << "cannot loop-mount an ext2 image here (no loop device or no mount)";
        mounted_ = true;
        struct statx info {};
        if (::statx(AT_FDCWD, persistent().c_str(), 0, STATX_BTIME, &info) != 0)
            GTEST_SKIP() << "statx is not available to tell birth times";
        ASSERT_EQ(info.stx_mask & STATX_BTIME, 0u) << "this ext2 keeps birth times after all";
    }
    void TearDown() override {
        reset_state();
        if (mounted_) ::umount2(persistent().c_str(), MNT_DETACH);
        JournalTieTest::TearDown();
    }
    std::string persistent() const { return root.dir() + "/lib/persistent"; }

    bool mounted_ = false;
};

TEST_F(Ext2Persistent, AJournalIsReplayedOnlyOntoTheContentItWasMadeFor) {
    struct Row {
        const char *name;
        bool later_mirror_is_the_old_image;  // else a different, later image
    };
    const Row rows[] = {{"the same image under the reused inode", true},
                        {"a later image under the reused inode", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        reset_state();
        fs::remove(root.mirror_path(2) + ".snapshot");
        init_formatted(2048);
        CutShortStore cut = cut_short_store(root);
        Bytes journal = read_file(journal_of(root));
        // A later image: another program committed, the mirror went, and a
        // new one was made holding other calibration data.
        Bytes later = pattern(2048, 0x21);
        const Bytes &planted = row.later_mirror_is_the_old_image ? cut.before : later;
        ASSERT_TRUE(replace_keeping_inode(root.mirror_path(2), planted))
            << "the file system gave the new mirror another inode";

        reset_state();
        ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
        EXPECT_EQ(read_file(root.mirror_path(2)),
                  row.later_mirror_is_the_old_image ? cut.after : later);
        EXPECT_FALSE(file_exists(journal_of(root)));
        fs::remove(root.mirror_path(2));
    }
}

// Without birth times a format-2 journal, which carries no bytes it
// overwrites, cannot be told from one of an earlier file with the inode: it
// is kept aside, with a notice, and the mirror left as it is.
TEST_F(Ext2Persistent, AFormat2JournalWithoutBirthTimesIsKeptAside) {
    init_formatted(2048);
    format2_cut_short(root);
    Bytes left = read_file(root.mirror_path(2));
    Bytes journal = read_file(journal_of(root));
    reset_state();
    std::string message = stderr_of([] { EXPECT_EQ(lensunit_eeprom_init(2048, 2), 0); });
    EXPECT_EQ(message, "Kept the journal " + journal_of(root) + " of an older build aside as " +
                           journal_of(root) + ".format2, not replayed: this file system records "
                           "no birth times, so nothing tells that it belongs to " +
                           root.mirror_path(2) + "\n");
    EXPECT_EQ(read_file(root.mirror_path(2)), left);
    EXPECT_FALSE(file_exists(journal_of(root)));
    EXPECT_EQ(read_file(journal_of(root) + ".format2"), journal);
}

// Without birth times a snapshot may be of a part that has changed since, made
// for a mirror that is gone, whose inode a copy of it now holds.  Taken for
// what the part holds, it would have the commit skip the bytes that differ.
TEST_F(Ext2Persistent, ACommitReadsThePartWhereNothingTiesTheSnapshotToTheMirror) {
    init_formatted(2048);
    FILE *dpc = std::tmpfile();
    ASSERT_NE(dpc, nullptr);
    Bytes block = pattern(300, 9);
    ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), dpc), block.size());
    std::rewind(dpc);
    EXPECT_EQ(lensunit_eeprom_set_dpc_data(dpc), 300);
    std::fclose(dpc);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    ASSERT_EQ(lensunit_eeprom_writeback(2), 0);
    ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
    ASSERT_TRUE(file_exists(root.mirror_path(2) + ".snapshot"));
    Bytes mirror = read_file(root.mirror_path(2));
    // Another program changed the DPC block (past the header), and the mirror
    // was put back from a copy.
    Bytes part = read_file(root.device_path(2));
    for (uint32_t i = DATA_AREA_START + 10; i < DATA_AREA_START + 80; ++i) part[i] ^= 0x5A;
    write_file(root.device_path(2), part);
    ASSERT_TRUE(replace_keeping_inode(root.mirror_path(2), mirror))
        << "the file system gave the copy another inode";

    ASSERT_EQ(lensunit_eeprom_writeback(2), 0);
    EXPECT_EQ(read_file(root.device_path(2)), mirror);
}

TEST_F(JournalTieTest, DiscardRemovesTheJournalOfACutShortStore) {
    init_formatted(2048);
    ASSERT_EQ(lensunit_eeprom_writeback(2), 0);
    Bytes part = read_file(root.device_path(2));
    ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
    cut_short_store(root);
    ASSERT_EQ(lensunit_eeprom_discard(2), 0);
    EXPECT_FALSE(file_exists(journal_of(root)));
    EXPECT_FALSE(file_exists(root.mirror_path(2)));
    // The discarded change does not come back with the next mirror.
    reset_state();
    ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
    EXPECT_EQ(read_file(root.mirror_path(2)), part);
    EXPECT_EQ(read_file(root.device_path(2)), part);
}

TEST_F(JournalTieTest, EveryMirrorCreationDropsAJournalLeftBehind) {
    // Each row puts the journal beside a missing mirror (a program of an
    // earlier version committed the mirror and left the journal) and then
    // has the mirror made.
    using Plant = std::function<void()>;
    struct Row {
        const char *name;
        void (*make_mirror)(const Plant &plant_journal);
    };
    const Row rows[] = {
        {"a start-up",
         [](const Plant &plant_journal) {
             plant_journal();
             ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
         }},
        {"a store after a write-back",
         [](const Plant &plant_journal) {
             ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
             ASSERT_EQ(lensunit_eeprom_writeback(2), 0);
             plant_journal();
             ASSERT_GT(lensunit_eeprom_store(), 0);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        reset_state();
        fs::remove_all(root.dir() + "/lib/persistent");
        fs::create_directories(root.dir() + "/lib/persistent");
        init_formatted(2048);
        ASSERT_EQ(lensunit_eeprom_writeback(2), 0);
        Bytes part = read_file(root.device_path(2));
        ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
        cut_short_store(root);
        Bytes journal = read_file(journal_of(root));
        fs::remove(root.mirror_path(2));
        fs::remove(root.mirror_path(2) + ".snapshot");
        fs::remove(journal_of(root));

        reset_state();
        row.make_mirror([&] { write_file(journal_of(root), journal); });
        EXPECT_FALSE(file_exists(journal_of(root)));
        EXPECT_EQ(read_file(root.mirror_path(2)), part);
    }
}

}  // namespace
