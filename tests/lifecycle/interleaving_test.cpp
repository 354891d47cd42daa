// SPDX-License-Identifier: MIT
// Two programs on one EEPROM: whatever order their calls meet in, a change
// either lands on what its program saw or fails with the conflict line,
// writing nothing; readers never see half of a commit; a lock another
// program holds makes a bounded wait run out with nothing changed.
#include "other_program.h"
#include "support/message_log.h"
#include "support/sim_root.h"

#include "internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

namespace fs = std::filesystem;

// Runs library calls in the test's program against calls made by an OtherProgram on the same bus,
// and fixes their order with signals: the other side reports a point with reached, the test blocks
// in wait_for, and a lock holder stays in await_go until the test calls go. The outcome is judged
// from return values, the last error, the logged lines and the bytes of mirror and part, mostly
// compared with copies taken before the call. Tests that loop over rows call reset_state and empty
// the persistent directory first, so no row builds on what the one before it left.
constexpr int kBus = 2;
constexpr uint32_t kSize = 2048;

class InterleavingTest : public LibraryTest {
protected:
    void TearDown() override {
        // A failed ASSERT leaves a test before it can restore the timeout itself, so it is put
        // back here and a short wait cannot reach the next test in this process.
        lensunit_eeprom_set_lock_timeout(-1);
        LibraryTest::TearDown();
    }

    // Names the part and not the mirror: in the test that uses this, the commit has already
    // removed the mirror when the store compares, so the part is what changed.
    std::string conflict_line() const {
        return "Failed to store EEPROM: " + root.device_path(kBus) +
               " was changed by another program since this one read it; start again with init";
    }
    std::string mirror() const { return root.mirror_path(kBus); }
    std::string device() const { return root.device_path(kBus); }
};

// A program that starts up on the image, sets the serial number and stores.
int store_serial(const char *serial) {
    // Each step fails with its own code, so a caller can tell a failed init from a failed set or
    // store.
    if (lensunit_eeprom_init(kSize, kBus) != 0) return 2;
    if (lensunit_eeprom_set_serialnumber(serial) != 0) return 3;
    return lensunit_eeprom_store() < 0 ? 4 : 0;
}

// Holds the EEPROM lock across its commit for a while, so that the test's
// next change has to wait for it.
int commit_under_held_lock(OtherProgram &self) {
    if (lensunit_eeprom_lock(kBus, LENSUNIT_LOCK_EXCLUSIVE) != 0) return 5;
    // Signalled only once the lock is held; any earlier and the test's store could get in before
    // the commit.
    self.reached('L');
    // Long enough for the test to reach its own store while the lock is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The commit runs before the unlock, so whoever was waiting finds it complete.
    if (lensunit_eeprom_writeback(kBus) != 0) return 6;
    lensunit_eeprom_unlock();
    return 0;
}

// The committer writes exactly the image this program last stored, so the store that follows finds
// the content it knows, although the mirror it came from is gone.
TEST_F(InterleavingTest, AStoreThatSawWhatACommitWritesLandsOnTheRecreatedMirror) {
    init_formatted(kSize);
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("SEEN1"), 0);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    OtherProgram committer([](OtherProgram &self) {
        if (lensunit_eeprom_init(kSize, kBus) != 0) return 2;
        return commit_under_held_lock(self);
    });
    ASSERT_TRUE(committer.wait_for('L'));
    // Changes memory only; the committer works from the files and cannot pick up this value.
    ASSERT_EQ(lensunit_eeprom_set_site_id("S7"), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_GT(lensunit_eeprom_store(), 0);
    // The lock is held for at least 300 ms from just before the signal; asking for 200 leaves 100
    // ms for the time between the signal and the start of the clock.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200))
        << "the store did not wait for the commit's lock";
    EXPECT_EQ(committer.finish(), 0);

    // The part holds what was committed; the new mirror that and the store.
    reset_state();
    // State was reset first, so both values must come from the files and not from what this
    // program still had in memory.
    ASSERT_EQ(lensunit_eeprom_init_read_only(kSize, kBus), 0);
    EXPECT_STREQ(lensunit_eeprom_get_serialnumber(), "SEEN1");
    EXPECT_STREQ(lensunit_eeprom_get_site_id(), "S7");
    Bytes part = read_file(device());
    EXPECT_EQ(part[PARAM_BLOCK_OFFSET + offsetof(lensunit_param_block, serialnumber)], 'S');
    // The site id went into the new mirror after the commit, so its first byte in the part is
    // still 0xFF.
    EXPECT_EQ(part[PARAM_BLOCK_OFFSET + offsetof(lensunit_param_block, site_id)], 0xFF);
}

TEST_F(InterleavingTest, AStoreThatMissedACommittedChangeFailsWithTheConflictLine) {
    init_formatted(kSize);
    OtherProgram committer([](OtherProgram &self) {
        // This store comes after the test's program read the image and before the signal, so that
        // program's view is already out of date when it stores.
        if (store_serial("OTHER") != 0) return 2;
        return commit_under_held_lock(self);
    });
    ASSERT_TRUE(committer.wait_for('L'));
    ASSERT_EQ(lensunit_eeprom_set_site_id("S7"), 0);
    // Started just before the call, so that the last line heard is the store's own.
    MessageLog log;
    EXPECT_EQ(lensunit_eeprom_store(), -1);
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_CONFLICT);
    ASSERT_EQ(committer.finish(), 0);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().line, conflict_line());
    // Nothing written: the commit's mirror is gone and no new one was made.
    EXPECT_FALSE(file_exists(mirror()));
    Bytes part = read_file(device());
    EXPECT_EQ(part[PARAM_BLOCK_OFFSET + offsetof(lensunit_param_block, serialnumber)], 'O');
    EXPECT_EQ(part[PARAM_BLOCK_OFFSET + offsetof(lensunit_param_block, site_id)], 0xFF);
}

// The test's program starts up, another program then does something, and
// the test's program stores: a change of content by the other program is a
// conflict (nothing written), anything else is not.
struct AfterStartUp {
    const char *name;
    // Runs inside the OtherProgram and returns 0 when its calls succeeded. It is a plain function
    // pointer, so the lambdas in the table cannot capture anything.
    int (*other)();
    bool conflict;
};

// Every row starts from a part and a mirror that hold the same formatted image. Formatting or
// committing that again changes no content, while a new serial number or an erase does.
const AfterStartUp kAfterStartUp[] = {
    {"another store", [] { return store_serial("OTHER"); }, true},
    {"another store and commit",
     [] { return store_serial("OTHER") == 0 && lensunit_eeprom_writeback(kBus) == 0 ? 0 : 1; },
     true},
    {"another format",
     [] {
         // A formatted image formatted again holds what was seen.
         return lensunit_eeprom_init(kSize, kBus) == 0 && lensunit_eeprom_format() > 0 ? 0 : 1;
     },
     false},
    {"another erase",
     [] { return lensunit_eeprom_init(kSize, kBus) == 0 && lensunit_eeprom_erase() > 0 ? 0 : 1; },
     true},
    {"a commit of the unchanged mirror",
     [] { return lensunit_eeprom_init(kSize, kBus) == 0 && lensunit_eeprom_writeback(kBus) == 0 ? 0 : 1; },
     false},
    {"a reading session",
     [] {
         if (lensunit_eeprom_init_read_only(kSize, kBus) != 0) return 2;
         FILE *out = nullptr;
         int32_t n = lensunit_eeprom_get_dpc_data(&out);
         // Closed before the count is judged, so the stream is released on the failing path too. A
         // count of 0 is no failure here.
         if (out != nullptr) std::fclose(out);
         return n < 0 ? 3 : 0;
     },
     false},
    {"a start-up that stores nothing new",
     [] { return lensunit_eeprom_init(kSize, kBus) == 0 && lensunit_eeprom_store() > 0 ? 0 : 1; },
     false},
};

TEST_F(InterleavingTest, AChangeAfterAnotherProgramsWorkConflictsOnlyWhenTheContentChanged) {
    for (const AfterStartUp &row : kAfterStartUp) {
        SCOPED_TRACE(row.name);
        reset_state();
        fs::remove_all(root.dir() + "/lib/persistent");
        fs::create_directories(root.dir() + "/lib/persistent");
        init_formatted(kSize);
        ASSERT_EQ(lensunit_eeprom_writeback(kBus), 0);  // the part holds the format
        reset_state();
        ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);  // the long-running program's start-up

        OtherProgram other([&row](OtherProgram &) { return row.other(); });
        ASSERT_EQ(other.finish(), 0);
        // Taken after the other program has finished and before this one stores, so the copies
        // include the other's work and any later difference is the store's doing.
        bool had_mirror = file_exists(mirror());
        Bytes mirror_before = read_file(mirror());
        Bytes part_before = read_file(device());

        ASSERT_EQ(lensunit_eeprom_set_site_id("MINE"), 0);
        MessageLog log;
        int32_t stored = lensunit_eeprom_store();
        if (row.conflict) {
            EXPECT_EQ(stored, -1);
            EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_CONFLICT);
            ASSERT_FALSE(log.lines().empty());
            // The message names the file that holds the current image. After "another store" that
            // is the mirror; after "another store and commit" the mirror is gone and it is the
            // part.
            std::string path = had_mirror ? mirror() : device();
            EXPECT_EQ(log.lines().back().line,
                      "Failed to store EEPROM: " + path +
                          " was changed by another program since this one read it; start "
                          "again with init");
            // A refused store must not bring back a mirror that the other program's commit
            // removed.
            EXPECT_EQ(file_exists(mirror()), had_mirror);
            EXPECT_EQ(read_file(mirror()), mirror_before);
            EXPECT_EQ(read_file(device()), part_before);
        } else {
            EXPECT_GT(stored, 0);
            reset_state();
            ASSERT_EQ(lensunit_eeprom_init_read_only(kSize, kBus), 0);
            EXPECT_STREQ(lensunit_eeprom_get_site_id(), "MINE");
        }
    }
}

TEST_F(InterleavingTest, FormatAndEraseNameThemselvesInTheirConflictLine) {
    struct Row {
        const char *what;
        int32_t (*call)();
    };
    const Row rows[] = {{"format EEPROM", lensunit_eeprom_format},
                        {"erase EEPROM", lensunit_eeprom_erase}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        reset_state();
        fs::remove_all(root.dir() + "/lib/persistent");
        fs::create_directories(root.dir() + "/lib/persistent");
        init_formatted(kSize);
        // The other program stores without committing, so the mirror stays and is the path the
        // message names.
        OtherProgram other([](OtherProgram &) { return store_serial("OTHER"); });
        ASSERT_EQ(other.finish(), 0);
        Bytes before = read_file(mirror());
        MessageLog log;
        EXPECT_EQ(row.call(), -1);
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_CONFLICT);
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back().line,
                  std::string("Failed to ") + row.what + ": " + mirror() +
                      " was changed by another program since this one read it; start again "
                      "with init");
        EXPECT_EQ(read_file(mirror()), before);
    }
}

// The header and parameter block striped so that a commit writes them in
// many separate runs, every changed byte holding fill.
void fill_striped(uint8_t fill) {
    auto *head = reinterpret_cast<uint8_t *>(&eeprom_state.header);
    for (uint32_t i = 0; i < DATA_AREA_START; ++i) {
        // Blocks of 16 bytes alternate: 0 to 15 hold fill, 16 to 31 hold zero, 32 to 47 hold fill
        // again. Going from 0x11 to 0x22 changes only the even blocks, and the zero blocks between
        // them keep the changes apart.
        uint8_t value = (i / 16) % 2 == 0 ? fill : 0x00;
        // The index counts bytes of the image, but header and parameter block are separate objects
        // in memory, so it is rebased once it passes the header.
        if (i < HEADER_SIZE) {
            head[i] = value;
        } else {
            reinterpret_cast<uint8_t *>(&eeprom_state.param)[i - HEADER_SIZE] = value;
        }
    }
}

// Takes the fill from the first byte, so either generation passes but a blend does not: 0x22 at
// byte 0 with 0x11 at byte 32 gives false. The two parts together must hold at least
// DATA_AREA_START bytes.
bool is_one_striped_image(const Bytes &header, const Bytes &params) {
    Bytes head = header;
    head.insert(head.end(), params.begin(), params.end());
    uint8_t fill = head[0];
    for (uint32_t i = 0; i < DATA_AREA_START; ++i) {
        uint8_t value = (i / 16) % 2 == 0 ? fill : 0x00;
        if (head[i] != value) return false;
    }
    return true;
}

TEST_F(InterleavingTest, ReadersDuringCommitsNeverSeeAHalfCommittedImage) {
    constexpr int kCommits = 40;
    constexpr int kReaders = 3;
    root.make_erased_device(kBus, kSize);
    ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
    // A whole striped image has to be committed before the readers start; the erased part would
    // fail their check, as its zero blocks hold 0xFF.
    fill_striped(0x11);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    ASSERT_EQ(lensunit_eeprom_writeback(kBus), 0);
    // A file serves as the stop flag because the readers are other programs and do not see this
    // one's variables change.
    std::string stop = root.dir() + "/stop";

    std::vector<std::unique_ptr<OtherProgram>> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<OtherProgram>([&stop](OtherProgram &) {
            while (!file_exists(stop)) {
                if (lensunit_eeprom_init_read_only(kSize, kBus) != 0) return 2;
                // Code 1 means a mixed image and 2 a failed start-up, which keeps the two failures
                // apart.
                if (!is_one_striped_image(in_memory_header(), in_memory_params())) return 1;
                lensunit_eeprom_free();
            }
            return 0;
        }));
    }
    for (int i = 0; i < kCommits; ++i) {
        // The image starts at 0x11, so the first round must use 0x22; from then on each commit
        // changes every filled block.
        fill_striped(i % 2 == 0 ? 0x22 : 0x11);
        ASSERT_GT(lensunit_eeprom_store(), 0);
        lensunit_commit_report report{};
        ASSERT_EQ(lensunit_eeprom_commit(kBus, 0, &report), 0);
        // Guards the test itself: a commit written in one or two runs would give readers hardly
        // any chance to catch it halfway.
        ASSERT_GT(report.runs, 10u);
    }
    write_file(stop, {});
    for (auto &reader : readers) EXPECT_EQ(reader->finish(), 0) << "a reader saw a mixed image";
}

// What another program holds on the EEPROM while the test's program calls.
enum class Held { exclusive_lock, shared_lock, node_flock };

struct BusyRow {
    const char *name;
    Held held;
    bool has_mirror;  // the test's program made its mirror before the hold
    // Returns -1 on failure. The small functions below give calls that need arguments this shape;
    // format and erase already have it.
    int32_t (*call)();
};

int32_t store_a_field() {
    lensunit_eeprom_set_site_id("BUSY");
    return lensunit_eeprom_store();
}
int32_t commit_now() { return lensunit_eeprom_writeback(kBus); }
int32_t discard_now() { return lensunit_eeprom_discard(kBus); }
int32_t init_now() { return lensunit_eeprom_init(kSize, kBus); }
int32_t lock_now() { return lensunit_eeprom_lock(kBus, LENSUNIT_LOCK_SHARED); }

// Only pairs that must exclude each other are listed. Reading under a shared lock succeeds and has
// its own test below.
const BusyRow kBusyRows[] = {
    {"store under an exclusive lock", Held::exclusive_lock, true, store_a_field},
    {"format under an exclusive lock", Held::exclusive_lock, true, lensunit_eeprom_format},
    {"erase under an exclusive lock", Held::exclusive_lock, true, lensunit_eeprom_erase},
    {"commit under an exclusive lock", Held::exclusive_lock, true, commit_now},
    {"discard under an exclusive lock", Held::exclusive_lock, true, discard_now},
    {"init under an exclusive lock", Held::exclusive_lock, false, init_now},
    {"a shared lock under an exclusive lock", Held::exclusive_lock, true, lock_now},
    {"store under a shared lock", Held::shared_lock, true, store_a_field},
    {"commit under a shared lock", Held::shared_lock, true, commit_now},
    {"discard under a shared lock", Held::shared_lock, true, discard_now},
    {"commit under a flock on the node", Held::node_flock, true, commit_now},
    {"init under a flock on the node", Held::node_flock, false, init_now},
    {"discard under a flock on the node", Held::node_flock, true, discard_now},
};

int hold(Held held, const std::string &node, OtherProgram &self) {
    if (held == Held::node_flock) {
        // The descriptor stays open on purpose: a flock lasts as long as its open file, so closing
        // it here would release the lock before the test has made its call.
        int fd = ::open(node.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 2;
    } else {
        int mode = held == Held::exclusive_lock ? LENSUNIT_LOCK_EXCLUSIVE : LENSUNIT_LOCK_SHARED;
        if (lensunit_eeprom_lock(kBus, mode) != 0) return 2;
    }
    self.reached('H');
    // Keeps the lock until the test has made its call and measured the wait.
    self.await_go();
    return 0;
}

TEST_F(InterleavingTest, ALockAnotherProgramHoldsMakesABoundedWaitFailWithNothingChanged) {
    for (const BusyRow &row : kBusyRows) {
        SCOPED_TRACE(row.name);
        reset_state();
        fs::remove_all(root.dir() + "/lib/persistent");
        fs::create_directories(root.dir() + "/lib/persistent");
        root.make_erased_device(kBus, kSize);
        if (row.has_mirror) {
            ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
            ASSERT_GT(lensunit_eeprom_format(), 0);
            // Leaves a stored but uncommitted change, so that commit and discard have something
            // they could wrongly act on.
            ASSERT_EQ(lensunit_eeprom_set_serialnumber("PENDING"), 0);
            ASSERT_GT(lensunit_eeprom_store(), 0);
        }
        Bytes mirror_before = read_file(mirror());
        Bytes part_before = read_file(device());
        std::string node = device();
        OtherProgram holder([&](OtherProgram &self) { return hold(row.held, node, self); });
        ASSERT_TRUE(holder.wait_for('H'));

        // Set only after the preparation, so the short limit applies to the call under test.
        lensunit_eeprom_set_lock_timeout(150);
        MessageLog log;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(row.call(), -1);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_BUSY);
        // The lower bound shows that the call really waited, with 10 ms of slack under the 150
        // set; the upper one is wide so that a slow machine does not fail the test.
        EXPECT_GE(waited, std::chrono::milliseconds(140));
        EXPECT_LT(waited, std::chrono::seconds(5));
        ASSERT_FALSE(log.lines().empty());
        EXPECT_NE(log.lines().front().line.find(node), std::string::npos)
            << log.lines().front().line;
        lensunit_eeprom_set_lock_timeout(-1);
        // Called in every row for the sake of the lock row: a lock granted against expectation
        // would otherwise stay with this program.
        lensunit_eeprom_unlock();
        holder.go();
        EXPECT_EQ(holder.finish(), 0);

        // In the init rows there was no mirror before, so this also checks that a start-up that
        // gave up did not leave one.
        EXPECT_EQ(file_exists(mirror()), row.has_mirror);
        EXPECT_EQ(read_file(mirror()), mirror_before);
        EXPECT_EQ(read_file(device()), part_before);
        EXPECT_FALSE(file_exists(mirror() + ".committing"));
    }
}

TEST_F(InterleavingTest, ReadersShareTheLockAndWaitForNoOne) {
    init_formatted(kSize);
    std::string node = device();
    OtherProgram holder([&](OtherProgram &self) { return hold(Held::shared_lock, node, self); });
    ASSERT_TRUE(holder.wait_for('H'));
    // With no time to wait, a reader that needed the lock to be free would fail at once, so
    // success shows that it shares the lock or does without.
    lensunit_eeprom_set_lock_timeout(0);
    reset_state();
    EXPECT_EQ(lensunit_eeprom_init_read_only(kSize, kBus), 0);
    EXPECT_EQ(lensunit_eeprom_get_version(), 0x0102);
    holder.go();
    EXPECT_EQ(holder.finish(), 0);
}

}  // namespace
