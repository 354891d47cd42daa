// The redo journal of a change: a change whose in-place writes failed is
// finished by whoever opens the image next; a journal that is torn, damaged
// or meant for another file is dropped without touching the image.
#include "support/sim_root.h"

#include "internal.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

namespace fs = std::filesystem;

class JournalTest : public LibraryTest {
protected:
    // Stores header, parameter block and a 10-byte DPC block at 1700 while
    // no file may grow past 1600 bytes: the journal is written whole, the
    // header and parameter block reach the mirror, the block does not.
    void store_cut_short() {
        init_formatted(2048);
        before = read_file(root.mirror_path(2));
        std::memset(&eeprom_state.param, 0x5A, PARAM_BLOCK_SIZE);
        HeldBlock &dpc = block_buffer(BLOCK_DPC);
        dpc.bytes = allocate_buffer(10);
        dpc.length = 10;
        std::memset(dpc.bytes.get(), 0xD7, 10);
        add_header_field(kKeySizeDpc, 10);
        add_header_field(kKeyOffsetDpc, 1700 - DATA_AREA_START);

        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit limit = saved;
        limit.rlim_cur = 1600;
        auto previous = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        std::string message = stderr_of([] { EXPECT_EQ(lensunit_eeprom_store(), -1); });
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, previous);
        EXPECT_EQ(message.rfind("Failed to write data to device " + root.mirror_path(2), 0), 0u)
            << message;
        ASSERT_TRUE(file_exists(journal()));
        after = before;
        std::memcpy(after.data(), &eeprom_state.header, HEADER_SIZE);
        std::memset(after.data() + HEADER_SIZE, 0x5A, PARAM_BLOCK_SIZE);
        std::memset(after.data() + 1700, 0xD7, 10);
        Bytes torn = read_file(root.mirror_path(2));
        ASSERT_NE(torn, after);
        ASSERT_NE(torn, before);
    }

    std::string journal() const { return root.mirror_path(2) + ".journal"; }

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

}  // namespace
