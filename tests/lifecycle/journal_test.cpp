// SPDX-License-Identifier: MIT
// The redo journal of a change: a change whose in-place writes failed is
// finished by whoever opens the image next; a journal that is torn, damaged
// or meant for another file is dropped without touching the image.
#include "cut_short_store.h"
#include "support/sim_root.h"

#include "image/file_check.h"
#include "internal.h"

#include <filesystem>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

namespace fs = std::filesystem;

class JournalTest : public LibraryTest {
protected:
    void store_cut_short() {
        init_formatted(2048);
        CutShortStore cut = cut_short_store(root);
        before = cut.before;
        after = cut.after;
    }

    std::string journal() const { return journal_of(root); }

    Bytes before, after;
};

TEST_F(JournalTest, AChangeCutShortIsFinishedByTheNextStartUp) {
    store_cut_short();
    EXPECT_EQ(lensunit_eeprom_init(2048, 2), 0);
    EXPECT_EQ(read_file(root.mirror_path(2)), after);
    EXPECT_FALSE(file_exists(journal()));
}

TEST_F(JournalTest, AChangeCutShortIsFinishedBeforeACommit) {
    store_cut_short();
    EXPECT_EQ(lensunit_eeprom_writeback(2), 0);
    EXPECT_EQ(read_file(root.device_path(2)), after);
    EXPECT_FALSE(file_exists(journal()));
}

TEST_F(JournalTest, AChangeCutShortIsFinishedByTheNextChange) {
    store_cut_short();
    block_buffer(BLOCK_DPC).reset();
    EXPECT_EQ(lensunit_eeprom_store(), PARAM_BLOCK_SIZE);
    EXPECT_EQ(read_file(root.mirror_path(2)), after);
    EXPECT_FALSE(file_exists(journal()));
}

TEST_F(JournalTest, ATornDamagedOrForeignJournalIsDropped) {
    struct Case {
        const char *name;
        void (*spoil)(const std::string &journal, const std::string &mirror);
    };
    const Case cases[] = {
        {"torn", [](const std::string &j, const std::string &) {
             fs::resize_file(j, fs::file_size(j) - 7);
         }},
        {"damaged", [](const std::string &j, const std::string &) {
             Bytes bytes = read_file(j);
             bytes[bytes.size() / 2] ^= 0x40;
             write_file(j, bytes);
         }},
        {"empty", [](const std::string &j, const std::string &) { write_file(j, {}); }},
        {"for another file", [](const std::string &, const std::string &m) {
             // The same bytes under a new inode: a mirror made after the crash.
             Bytes bytes = read_file(m);
             fs::remove(m);
             write_file(m, bytes);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_state();
        fs::remove_all(root.dir() + "/lib/persistent");
        fs::create_directories(root.dir() + "/lib/persistent");
        store_cut_short();
        write_file(root.mirror_path(2), before);  // as if no in-place write had happened
        c.spoil(journal(), root.mirror_path(2));
        EXPECT_EQ(lensunit_eeprom_init(2048, 2), 0);
        EXPECT_EQ(read_file(root.mirror_path(2)), before);
        EXPECT_FALSE(file_exists(journal()));
    }
}

// A journal of the earlier format 2, left between its durable write and the
// in-place writes, is replayed where the file system tells by birth time
// that it belongs to the mirror; torn or of another file, it goes.
TEST_F(JournalTest, AFormat2JournalOfAnEarlierBuildIsReplayedOntoItsMirror) {
    struct Case {
        const char *name;
        bool whole;
        bool new_inode;
        bool replayed;
    };
    const Case cases[] = {
        {"complete", true, false, true},
        {"torn", false, false, false},
        {"of another file", true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_state();
        fs::remove_all(root.dir() + "/lib/persistent");
        fs::create_directories(root.dir() + "/lib/persistent");
        init_formatted(2048);
        FileIdentity id;
        ASSERT_TRUE(identify_file(-1, root.mirror_path(2).c_str(), id));
        if (id.birth_sec == 0 && id.birth_nsec == 0) GTEST_SKIP() << "no birth times here";
        CutShortStore cut = format2_cut_short(root, c.whole);
        Bytes left = read_file(root.mirror_path(2));
        if (c.new_inode) {
            fs::remove(root.mirror_path(2));
            write_file(root.mirror_path(2), left);
        }
        reset_state();
        EXPECT_EQ(lensunit_eeprom_init(2048, 2), 0);
        EXPECT_EQ(read_file(root.mirror_path(2)), c.replayed ? cut.after : left);
        EXPECT_FALSE(file_exists(journal()));
        EXPECT_FALSE(file_exists(journal() + ".format2"));
    }
}

}  // namespace
