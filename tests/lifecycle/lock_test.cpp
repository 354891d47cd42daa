// SPDX-License-Identifier: MIT
// The EEPROM lock between programs: an open-file-description record lock on
// the node that a caller may hold across calls, that another program (here a
// child process using fcntl as any program may) makes the library wait for,
// within the lock timeout; and the progress reports of long transfers.
#include "support/message_log.h"
#include "support/sim_root.h"

#include "image/io_port.h"
#include "internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

namespace fs = std::filesystem;

// Sets a lock on the last byte of the node, or on all of it: a lock the
// library holds conflicts with either only when it covers the whole node.
int set_ofd_lock(int fd, short type, bool wait, bool last_byte_only = false) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    if (last_byte_only) {
        lock.l_start = ::lseek(fd, 0, SEEK_END) - 1;
        lock.l_len = 1;
    }
    return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
}

// Whether another process could take a lock of type on the last byte of the
// node right now.
bool another_program_could_lock(const std::string &node, short type) {
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(node.c_str(), O_RDWR);
        ::_exit(fd >= 0 && set_ofd_lock(fd, type, false, true) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Another program holding a lock on the node until release() or the end of
// the object: the EEPROM lock (type F_RDLCK or F_WRLCK) or, with use_flock,
// a whole-file flock as the transfers take.
class OtherProgram {
public:
    OtherProgram(const std::string &node, short type, bool use_flock = false) {
        int to_child[2], from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_child[1]);  // else the read below never sees the end
            ::close(from_child[0]);
            int fd = ::open(node.c_str(), O_RDWR);
            int rc = use_flock ? ::flock(fd, type == F_WRLCK ? LOCK_EX : LOCK_SH)
                               : set_ofd_lock(fd, type, true);
            char held = rc == 0 ? 'L' : 'E';
            (void)!::write(from_child[1], &held, 1);
            char go;
            (void)!::read(to_child[0], &go, 1);  // until release() or the parent's end
            ::_exit(0);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        release_fd_ = to_child[1];
        char held = 0;
        if (::read(from_child[0], &held, 1) != 1 || held != 'L')
            ADD_FAILURE() << "the other program could not take its lock";
        ::close(from_child[0]);
    }
    ~OtherProgram() { release(); }
    OtherProgram(const OtherProgram &) = delete;
    OtherProgram &operator=(const OtherProgram &) = delete;

    void release() {
        if (pid_ <= 0) return;
        ::close(release_fd_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
};

struct BusyCase {
    const char *call;
    short other_holds;
    std::function<int32_t()> run;
    const char *what;  // the call's name in its line
};

class LockTest : public LibraryTest {
protected:
    void TearDown() override {
        lensunit_eeprom_unlock();
        lensunit_eeprom_set_lock_timeout(-1);
        LibraryTest::TearDown();
    }
    std::string node() const { return root.device_path(2); }
};

TEST_F(LockTest, CallsUnderTheCallersExclusiveLockDoNotWaitForIt) {
    init_formatted(2048);
    lensunit_eeprom_set_lock_timeout(0);
    ASSERT_EQ(lensunit_eeprom_lock(2, LENSUNIT_LOCK_EXCLUSIVE), 0);
    EXPECT_FALSE(another_program_could_lock(node(), F_RDLCK));

    EXPECT_EQ(lensunit_eeprom_init(2048, 2), 0);
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("LU0042"), 0);
    EXPECT_GT(lensunit_eeprom_store(), 0);
    EXPECT_EQ(lensunit_eeprom_changed_ranges(2, nullptr, 0) > 0, true);
    EXPECT_EQ(lensunit_eeprom_writeback(2), 0);
    EXPECT_FALSE(file_exists(root.mirror_path(2)));
    // Each call gave back only what it took: the caller's lock is still held.
    EXPECT_FALSE(another_program_could_lock(node(), F_RDLCK));

    EXPECT_EQ(lensunit_eeprom_unlock(), 0);
    EXPECT_TRUE(another_program_could_lock(node(), F_WRLCK));
    EXPECT_EQ(lensunit_eeprom_unlock(), 0);  // nothing held: still 0
}

// A changing call under the caller's shared lock would wait, holding it,
// for every other holder to give theirs up; two such programs wait for ever.
// It fails at once instead, with nothing changed, and the caller takes the
// exclusive lock from the start (unlocking first: no upgrade either).
TEST_F(LockTest, UnderTheCallersSharedLockAChangingCallFailsAtOnceWithNothingChanged) {
    init_formatted(2048);
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("LU0041"), 0);
    ASSERT_EQ(lensunit_eeprom_lock(2, LENSUNIT_LOCK_SHARED), 0);
    EXPECT_TRUE(another_program_could_lock(node(), F_RDLCK));
    EXPECT_FALSE(another_program_could_lock(node(), F_WRLCK));
    Bytes mirror = read_file(root.mirror_path(2));
    Bytes part = read_file(node());
    lensunit_commit_report report{};
    const BusyCase cases[] = {
        {"store", 0, [] { return lensunit_eeprom_store(); }, "store EEPROM"},
        {"format", 0, [] { return lensunit_eeprom_format(); }, "format EEPROM"},
        {"erase", 0, [] { return lensunit_eeprom_erase(); }, "erase EEPROM"},
        {"commit", 0, [&] { return lensunit_eeprom_commit(2, 0, &report); }, "write back EEPROM"},
        {"discard", 0, [] { return lensunit_eeprom_discard(2); }, "discard EEPROM changes"},
    };
    for (const BusyCase &c : cases) {
        SCOPED_TRACE(c.call);
        MessageLog log;
        EXPECT_EQ(c.run(), -1);
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_BAD_ARGUMENT);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].line, std::string("Failed to ") + c.what +
                                           ": this process holds the EEPROM lock shared; take "
                                           "it exclusive");
        EXPECT_EQ(read_file(root.mirror_path(2)), mirror);
        EXPECT_EQ(read_file(node()), part);
        EXPECT_TRUE(another_program_could_lock(node(), F_RDLCK));  // still shared, still held
        EXPECT_FALSE(another_program_could_lock(node(), F_WRLCK));
    }
    // Reads and a dry run need no more than the caller holds.
    EXPECT_EQ(lensunit_eeprom_commit(2, LENSUNIT_COMMIT_DRY_RUN, &report), 0);
    EXPECT_EQ(lensunit_eeprom_init_read_only(2048, 2), 0);
    EXPECT_EQ(lensunit_eeprom_init(2048, 2), 0);  // the mirror is there: nothing to make

    MessageLog log;
    EXPECT_EQ(lensunit_eeprom_lock(2, LENSUNIT_LOCK_EXCLUSIVE), -1);
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_BAD_ARGUMENT);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].line,
              "Failed to lock EEPROM: this process holds the lock shared; unlock it first");
    EXPECT_FALSE(another_program_could_lock(node(), F_WRLCK));  // the shared lock stays

    ASSERT_EQ(lensunit_eeprom_unlock(), 0);
    ASSERT_EQ(lensunit_eeprom_lock(2, LENSUNIT_LOCK_EXCLUSIVE), 0);
    EXPECT_FALSE(another_program_could_lock(node(), F_RDLCK));
    EXPECT_GT(lensunit_eeprom_store(), 0);
    // Down is the caller's to take at once.
    ASSERT_EQ(lensunit_eeprom_lock(2, LENSUNIT_LOCK_SHARED), 0);
    EXPECT_TRUE(another_program_could_lock(node(), F_RDLCK));
    EXPECT_FALSE(another_program_could_lock(node(), F_WRLCK));

    MessageLog mode_log;
    EXPECT_EQ(lensunit_eeprom_lock(2, 3), -1);
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_BAD_ARGUMENT);
    ASSERT_EQ(mode_log.lines().size(), 1u);
    EXPECT_EQ(mode_log.lines()[0].line, "Failed to lock EEPROM: mode 3 is neither shared nor exclusive");
    EXPECT_FALSE(another_program_could_lock(node(), F_WRLCK));  // the shared lock stays
}

// Init makes a mirror that a commit removed: under the caller's shared lock
// it is refused before the earlier session is given up.
TEST_F(LockTest, InitThatMustMakeTheMirrorIsRefusedUnderTheCallersSharedLock) {
    init_formatted(2048);
    ASSERT_EQ(lensunit_eeprom_writeback(2), 0);
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("LU0040"), 0);
    ASSERT_EQ(lensunit_eeprom_lock(2, LENSUNIT_LOCK_SHARED), 0);
    MessageLog log;
    EXPECT_EQ(lensunit_eeprom_init(2048, 2), -1);
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_BAD_ARGUMENT);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].line, "Failed to initialise EEPROM: this process holds the EEPROM "
                                   "lock shared; take it exclusive");
    EXPECT_FALSE(file_exists(root.mirror_path(2)));
    EXPECT_STREQ(lensunit_eeprom_get_serialnumber(), "LU0040");  // the session is kept
}

// A process holds one bus's lock; asking for another's never drops it.
TEST_F(LockTest, ALockOfAnotherBusFailsAndKeepsTheFirst) {
    init_formatted(2048);
    root.make_erased_device(3, 2048);
    ASSERT_EQ(lensunit_eeprom_lock(2, LENSUNIT_LOCK_EXCLUSIVE), 0);
    for (int mode : {LENSUNIT_LOCK_SHARED, LENSUNIT_LOCK_EXCLUSIVE}) {
        MessageLog log;
        EXPECT_EQ(lensunit_eeprom_lock(3, mode), -1);
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_BAD_ARGUMENT);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].line,
                  "Failed to lock EEPROM: this process holds the lock of bus 2; unlock it first");
        EXPECT_FALSE(another_program_could_lock(node(), F_RDLCK));
        EXPECT_TRUE(another_program_could_lock(root.device_path(3), F_WRLCK));
    }
    // A call on the other bus locks that node for its own length only, the
    // caller's lock kept.
    EXPECT_EQ(lensunit_eeprom_init(2048, 3), 0);
    EXPECT_FALSE(another_program_could_lock(node(), F_RDLCK));
    EXPECT_TRUE(another_program_could_lock(root.device_path(3), F_WRLCK));
    ASSERT_EQ(lensunit_eeprom_unlock(), 0);
    EXPECT_EQ(lensunit_eeprom_lock(3, LENSUNIT_LOCK_SHARED), 0);
    EXPECT_TRUE(another_program_could_lock(node(), F_WRLCK));
}

TEST_F(LockTest, AnotherProgramsLockMakesAStoreWaitUntilItIsGivenBack) {
    init_formatted(2048);
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("LU0043"), 0);
    Bytes before = read_file(root.mirror_path(2));
    OtherProgram other(node(), F_RDLCK);
    std::atomic<bool> done{false};
    int32_t stored = 0;
    std::thread store([&] {
        stored = lensunit_eeprom_store();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done);
    EXPECT_EQ(read_file(root.mirror_path(2)), before);
    other.release();
    store.join();
    EXPECT_GT(stored, 0);
    EXPECT_NE(read_file(root.mirror_path(2)), before);
}

TEST_F(LockTest, TheLockTimeoutBoundsEveryWaitAndLeavesEverythingAsItWas) {
    init_formatted(2048);
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("LU0044"), 0);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    lensunit_commit_report report{};
    const BusyCase cases[] = {
        {"store", F_RDLCK, [] { return lensunit_eeprom_store(); }, "store EEPROM"},
        {"format", F_RDLCK, [] { return lensunit_eeprom_format(); }, "format EEPROM"},
        {"erase", F_RDLCK, [] { return lensunit_eeprom_erase(); }, "erase EEPROM"},
        {"commit", F_RDLCK, [&] { return lensunit_eeprom_commit(2, 0, &report); },
         "write back EEPROM"},
        {"discard", F_RDLCK, [] { return lensunit_eeprom_discard(2); },
         "discard EEPROM changes"},
        {"exclusive lock", F_RDLCK, [] { return lensunit_eeprom_lock(2, LENSUNIT_LOCK_EXCLUSIVE); },
         "lock EEPROM"},
        {"dry run", F_WRLCK,
         [&] { return lensunit_eeprom_commit(2, LENSUNIT_COMMIT_DRY_RUN, &report); },
         "write back EEPROM"},
        {"init", F_WRLCK, [] { return lensunit_eeprom_init(2048, 2); }, "initialise EEPROM"},
        {"read-only init", F_WRLCK, [] { return lensunit_eeprom_init_read_only(2048, 2); },
         "initialise EEPROM read-only"},
        {"shared lock", F_WRLCK, [] { return lensunit_eeprom_lock(2, LENSUNIT_LOCK_SHARED); },
         "lock EEPROM"},
    };
    for (const BusyCase &c : cases) {
        SCOPED_TRACE(c.call);
        lensunit_eeprom_set_lock_timeout(-1);
        ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
        ASSERT_EQ(lensunit_eeprom_set_serialnumber("LU0045"), 0);
        Bytes mirror = read_file(root.mirror_path(2));
        Bytes part = read_file(node());
        Bytes params = in_memory_params();
        lensunit_eeprom_set_lock_timeout(100);
        OtherProgram other(node(), c.other_holds);
        MessageLog log;
        EXPECT_EQ(c.run(), -1);
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_BUSY);
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back().line, std::string("Failed to ") + c.what + ": " + node() +
                                               " is locked by another program (waited 100 ms)");
        EXPECT_EQ(read_file(root.mirror_path(2)), mirror);
        EXPECT_EQ(read_file(node()), part);
        if (std::strstr(c.what, "initialise") == nullptr) {
            EXPECT_EQ(in_memory_params(), params);
        }
    }
}

TEST_F(LockTest, ReadersShareTheLock) {
    init_formatted(2048);
    lensunit_eeprom_set_lock_timeout(0);
    OtherProgram other(node(), F_RDLCK);
    EXPECT_EQ(lensunit_eeprom_init(2048, 2), 0);
    EXPECT_EQ(lensunit_eeprom_init_read_only(2048, 2), 0);
    lensunit_commit_report report{};
    EXPECT_EQ(lensunit_eeprom_commit(2, LENSUNIT_COMMIT_DRY_RUN, &report), 0);
    EXPECT_EQ(lensunit_eeprom_lock(2, LENSUNIT_LOCK_SHARED), 0);
}

TEST_F(LockTest, TheTimeoutAlsoBoundsTheWaitForAnotherProgramsFlock) {
    root.make_erased_device(2, 2048);
    lensunit_eeprom_set_lock_timeout(100);
    OtherProgram other(node(), F_WRLCK, true);
    uint8_t byte = 0;
    MessageLog log;
    EXPECT_EQ(read_eeprom(&byte, 0, 1, node().c_str()), -1);
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_BUSY);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].line, "Failed to lock device " + node() + ": " + std::strerror(EWOULDBLOCK));
}

// Progress: every report of a run of one transfer, split where a new one
// starts at 0.
struct Report {
    uint32_t done;
    uint32_t total;
    std::chrono::steady_clock::time_point at;
};
using Reports = std::vector<std::vector<Report>>;

void hear_progress(uint32_t done, uint32_t total, void *context) {
    auto &runs = *static_cast<Reports *>(context);
    if (done == 0 || runs.empty()) runs.emplace_back();
    runs.back().push_back({done, total, std::chrono::steady_clock::now()});
}

// Makes every read of a file take a millisecond longer, so that a whole
// read of a large part lasts long enough for reports between its ends.
ssize_t slow_pread(int fd, void *buffer, size_t length, off_t offset) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return system_io_port().pread(fd, buffer, length, offset);
}

class ProgressTest : public LockTest {
protected:
    void SetUp() override {
        LockTest::SetUp();
        IoPort slow = system_io_port();
        slow.pread = slow_pread;
        set_io_port(slow);
    }
    void TearDown() override {
        lensunit_eeprom_set_progress_handler(nullptr, nullptr);
        set_io_port(system_io_port());
        LockTest::TearDown();
    }

    // Each run starts at 0, reports more done each time, no sooner than a
    // quarter second after the one before but for the last, and ends once
    // at the total; true when some run reported between its ends.
    static bool check_runs(const Reports &runs, uint32_t total) {
        bool between = false;
        for (const auto &run : runs) {
            EXPECT_GE(run.size(), 2u);
            if (run.size() < 2) continue;
            EXPECT_EQ(run.front().done, 0u);
            EXPECT_EQ(run.back().done, total);
            for (std::size_t i = 0; i < run.size(); ++i) {
                EXPECT_EQ(run[i].total, total);
                if (i == 0) continue;
                EXPECT_GT(run[i].done, run[i - 1].done);
                if (i + 1 < run.size()) {
                    between = true;
                    // Room for whole milliseconds and for the time between
                    // the library's clock read and the handler's.
                    EXPECT_GE(run[i].at - run[i - 1].at, std::chrono::milliseconds(240));
                }
            }
        }
        return between;
    }
};

TEST_F(ProgressTest, MirrorCreationReportsItsRead) {
    // A header whose blocks lie outside the part: all of it is read.
    Bytes corrupt(0x20000, 0xFF);
    corrupt[0] = 0x02;
    corrupt[1] = 0x01;
    root.make_device(2, corrupt);
    Reports runs;
    lensunit_eeprom_set_progress_handler(hear_progress, &runs);
    ASSERT_EQ(lensunit_eeprom_init(0x20000, 2), 0);
    ASSERT_FALSE(runs.empty());
    EXPECT_TRUE(check_runs(runs, 0x20000));
}

TEST_F(ProgressTest, AFullCommitReportsItsWriteAndItsReadBack) {
    root.make_erased_device(2, 0x20000);
    ASSERT_EQ(lensunit_eeprom_init(0x20000, 2), 0);
    ASSERT_GT(lensunit_eeprom_format(), 0);
    Reports runs;
    lensunit_eeprom_set_progress_handler(hear_progress, &runs);
    lensunit_commit_report report{};
    ASSERT_EQ(lensunit_eeprom_commit(2, LENSUNIT_COMMIT_FULL, &report), 0);
    EXPECT_GE(runs.size(), 2u);  // the write and the read-back at least
    EXPECT_TRUE(check_runs(runs, 0x20000));
}

TEST_F(LockTest, WithoutAProgressHandlerNothingIsReported) {
    root.make_erased_device(2, 0x20000);
    Reports runs;
    lensunit_eeprom_set_progress_handler(hear_progress, &runs);
    lensunit_eeprom_set_progress_handler(nullptr, &runs);
    ASSERT_EQ(lensunit_eeprom_init(0x20000, 2), 0);
    ASSERT_GT(lensunit_eeprom_format(), 0);
    ASSERT_EQ(lensunit_eeprom_commit(2, LENSUNIT_COMMIT_FULL, nullptr), 0);
    EXPECT_TRUE(runs.empty());
}

}  // namespace
