// SPDX-License-Identifier: MIT
// Programs that share a camera, with lock waits that never run out: none
// waits for ever, none loses a change another acknowledged.  Two inits that
// both must make the mirror, a commit of what another program stored, a
// forked child, a transaction's end that fails; then tables of three and
// four programs at once.
#include "other_program.h"
#include "support/message_log.h"
#include "support/sim_root.h"

#include "image/io_port.h"
#include "internal.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

constexpr int kBus = 2;
constexpr uint32_t kSize = 2048;
// Seconds any program of these tests may take before it counts as stuck.
constexpr int kWatchdog = 30;

class SharingTest : public LibraryTest {
protected:
    void TearDown() override {
        if (eeprom_state.in_transaction) lensunit_eeprom_transaction_abort();
        lensunit_eeprom_unlock();
        lensunit_eeprom_set_lock_timeout(-1);
        set_io_port(system_io_port());
        LibraryTest::TearDown();
    }
    std::string mirror() const { return root.mirror_path(kBus); }
    std::string device() const { return root.device_path(kBus); }
    std::string conflict_line() const {
        return "Failed to store EEPROM: " + device() +
               " was changed by another program since this one read it; start again with init";
    }
};

// Another program's hold on the EEPROM lock, set with fcntl as any program
// may, until go().
int hold_node(const std::string &node, short type, OtherProgram &self) {
    int fd = ::open(node.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLKW, &lock) != 0) return 2;
    self.reached('H');
    self.await_go();
    return 0;
}

bool could_lock_now(const std::string &node, short type) {
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(node.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        ::_exit(fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Two inits that both find no mirror while a third program reads: each
// used to take the lock shared and then ask for it exclusive on the same
// descriptor, and each waited for the other's shared lock for ever.
TEST_F(SharingTest, TwoInitsThatMustMakeTheMirrorBothFinishWhileAReaderHoldsTheLock) {
    init_formatted(kSize);
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("BOTH"), 0);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    ASSERT_EQ(lensunit_eeprom_writeback(kBus), 0);  // the mirror goes
    ASSERT_FALSE(file_exists(mirror()));
    std::string node = device();
    OtherProgram reader([&](OtherProgram &self) { return hold_node(node, F_RDLCK, self); });
    ASSERT_TRUE(reader.wait_for('H'));
    auto init_once = [](OtherProgram &self) {
        self.reached('S');
        if (lensunit_eeprom_init(kSize, kBus) != 0) return 2;
        return std::strcmp(lensunit_eeprom_get_serialnumber(), "BOTH") == 0 ? 0 : 3;
    };
    OtherProgram first(init_once);
    OtherProgram second(init_once);
    ASSERT_TRUE(first.wait_for('S'));
    ASSERT_TRUE(second.wait_for('S'));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both waiting now
    reader.go();
    EXPECT_EQ(reader.finish(), 0);
    EXPECT_EQ(first.finish(kWatchdog), 0) << "the first init never finished";
    EXPECT_EQ(second.finish(kWatchdog), 0) << "the second init never finished";
    EXPECT_TRUE(file_exists(mirror()));
}

// P commits a mirror into which Q stored after P last saw it: the commit
// goes ahead (Q stored for a commit) but P has still not seen Q's change,
// so P's next store is refused as it is without the commit in between.
TEST_F(SharingTest, ACommitOfAnotherProgramsStoreKeepsTheConflictCheck) {
    init_formatted(kSize);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    OtherProgram other([](OtherProgram &) {
        return lensunit_eeprom_init(kSize, kBus) == 0 &&
                       lensunit_eeprom_set_serialnumber("OTHER") == 0 &&
                       lensunit_eeprom_store() > 0
                   ? 0
                   : 1;
    });
    ASSERT_EQ(other.finish(), 0);
    ASSERT_EQ(lensunit_eeprom_set_site_id("MINE"), 0);  // unstored: stays as it is
    {
        MessageLog log;
        EXPECT_EQ(lensunit_eeprom_writeback(kBus), 0);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, LENSUNIT_MESSAGE_NOTICE);
        EXPECT_EQ(log.lines()[0].line,
                  "Committed changes another program stored since this one last read the image "
                  "(size, serialnumber); this program's next change is refused: start again with init");
    }
    Bytes part = read_file(device());
    EXPECT_EQ(part[PARAM_BLOCK_OFFSET + offsetof(lensunit_param_block, serialnumber)], 'O');
    EXPECT_STREQ(lensunit_eeprom_get_site_id(), "MINE");
    EXPECT_STRNE(lensunit_eeprom_get_serialnumber(), "OTHER");  // not reloaded

    MessageLog log;
    EXPECT_EQ(lensunit_eeprom_store(), -1);
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_CONFLICT);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().line, conflict_line());
    EXPECT_FALSE(file_exists(mirror()));
    EXPECT_EQ(read_file(device()), part);  // OTHER is kept

    // Started again, the change goes on top of OTHER.
    ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
    EXPECT_STREQ(lensunit_eeprom_get_serialnumber(), "OTHER");
    ASSERT_EQ(lensunit_eeprom_set_site_id("MINE"), 0);
    EXPECT_GT(lensunit_eeprom_store(), 0);
    EXPECT_EQ(lensunit_eeprom_writeback(kBus), 0);
    part = read_file(device());
    EXPECT_EQ(part[PARAM_BLOCK_OFFSET + offsetof(lensunit_param_block, serialnumber)], 'O');
    EXPECT_EQ(part[PARAM_BLOCK_OFFSET + offsetof(lensunit_param_block, site_id)], 'M');
}

TEST_F(SharingTest, TheCommitNoticeNamesEveryFieldAndBlockTheOtherProgramChanged) {
    init_formatted(kSize);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    OtherProgram other([](OtherProgram &) {
        if (lensunit_eeprom_init(kSize, kBus) != 0) return 1;
        if (lensunit_eeprom_set_calib_temp(31) != 0 || lensunit_eeprom_set_site_id("S2") != 0)
            return 2;
        eeprom_state.header.size_dpc = 16;  // a block's place, as an import sets it
        return lensunit_eeprom_store() > 0 ? 0 : 3;
    });
    ASSERT_EQ(other.finish(), 0);
    MessageLog log;
    EXPECT_EQ(lensunit_eeprom_writeback(kBus), 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].line.find("(size, dpc block, calib_temp, site_id)"), std::string::npos)
        << log.lines()[0].line;
    // Without another program in between, the commit says nothing and the
    // next store goes ahead.
    ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    MessageLog quiet;
    EXPECT_EQ(lensunit_eeprom_writeback(kBus), 0);
    EXPECT_TRUE(quiet.lines().empty());
    EXPECT_GT(lensunit_eeprom_store(), 0);
}

// A forked child shares its parent's lock descriptor and camera descriptor.
// What it does must reach neither: it reports through a pipe.
int child_report = -1;
constexpr off_t kParentsCameraMark = 77;
// The fake camera's request: 'P' through the parent's open camera (marked
// by its file offset), 'C' through one the child opened, then the mode.
int reporting_request(int fd, unsigned long, int mode) {
    if (child_report < 0) return 0;
    char bytes[2] = {::lseek(fd, 0, SEEK_CUR) == kParentsCameraMark ? 'P' : 'C',
                     static_cast<char>('0' + mode)};
    return ::write(child_report, bytes, 2) == 2 ? 0 : -1;
}
int marking_open(const char *path) {
    int fd = ::open(path, O_RDWR);
    if (fd >= 0 && child_report < 0) ::lseek(fd, kParentsCameraMark, SEEK_SET);
    return fd;
}
int plain_close(int fd) { return ::close(fd); }

TEST_F(SharingTest, AForkedChildStartsFromNoneOfItsParentsState) {
    set_camera_port({marking_open, reporting_request, plain_close});
    init_formatted(kSize);
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("PARENT"), 0);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    block_buffer(BLOCK_MISC).bytes = allocate_buffer(8);
    ASSERT_EQ(lensunit_eeprom_lock(kBus, LENSUNIT_LOCK_EXCLUSIVE), 0);
    Bytes before = read_file(mirror());

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        child_report = fds[1];
        // Nothing of the parent's session: no store of its copies.
        int code = lensunit_eeprom_set_site_id("CHILD") == 0 ? 0 : 4;
        if (lensunit_eeprom_store() != -1 ||
            lensunit_eeprom_last_error() != LENSUNIT_ERROR_NOT_INITIALISED)
            code = 2;
        // Its unlock, and a lock of another bus, leave the parent's lock.
        lensunit_eeprom_unlock();
        lensunit_eeprom_lock(3, LENSUNIT_LOCK_SHARED);
        lensunit_eeprom_unlock();
        // It waits for the parent's lock like any other program.
        lensunit_eeprom_set_lock_timeout(0);
        if (code == 0 && lensunit_eeprom_lock(kBus, LENSUNIT_LOCK_SHARED) != -1) code = 3;
        lensunit_eeprom_free();
        ::_exit(code);
    }
    ::close(fds[1]);
    std::string seen;
    char byte;
    while (::read(fds[0], &byte, 1) == 1) seen.push_back(byte);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(seen, "") << "the child switched EIS through the parent's camera";
    EXPECT_FALSE(could_lock_now(device(), F_RDLCK)) << "the child gave the parent's lock away";
    EXPECT_EQ(read_file(mirror()), before);
    EXPECT_TRUE(any_block_buffer_held());
    release_block_buffers();

    // A child's init and free use a camera descriptor of its own.
    lensunit_eeprom_unlock();
    ASSERT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);
    child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        child_report = fds[1];
        int code = lensunit_eeprom_init(kSize, kBus) == 0 ? 0 : 2;
        if (code == 0 && lensunit_eeprom_free() != 0) code = 3;
        ::_exit(code);
    }
    ::close(fds[1]);
    seen.clear();
    while (::read(fds[0], &byte, 1) == 1) seen.push_back(byte);
    ::close(fds[0]);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(seen, "C5C4");
    // The parent's session and camera are as they were.
    EXPECT_GE(eeprom_state.cam_fd, 0);
    EXPECT_STREQ(lensunit_eeprom_get_serialnumber(), "PARENT");
    EXPECT_GT(lensunit_eeprom_store(), 0);
}

// The ways a transaction's end is made to fail in these tests.
enum class EndFault {
    none,
    busy,            // another program holds the lock; the wait runs out
    conflict,        // another program stored after the transaction began
    journal_sync,    // the journal's own sync: nothing is durable
    directory_sync,  // the journal is in place, its directory not synced
    mirror_sync,     // the journal is durable, the mirror's sync fails
};

int syncs_seen = 0;
int failing_sync = 0;  // the sync that fails, counted from the fault's arming; 0 none
int failing_fsync(int fd) {
    if (++syncs_seen == failing_sync) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

// Arms a failing sync for the next call.
void fail_sync(int which) {
    IoPort port = system_io_port();
    port.fsync = failing_fsync;
    set_io_port(port);
    syncs_seen = 0;
    failing_sync = which;
}

int sync_of(EndFault fault) {
    switch (fault) {
    case EndFault::journal_sync: return 1;
    case EndFault::directory_sync: return 2;
    case EndFault::mirror_sync: return 3;
    default: return 0;
    }
}

bool kept_open(EndFault fault) {
    return fault == EndFault::busy || fault == EndFault::conflict ||
           fault == EndFault::journal_sync;
}

struct EndRow {
    const char *name;
    EndFault fault;
    int32_t error;
};

const EndRow kEndRows[] = {
    {"busy", EndFault::busy, LENSUNIT_ERROR_BUSY},
    {"conflict", EndFault::conflict, LENSUNIT_ERROR_CONFLICT},
    {"journal sync", EndFault::journal_sync, LENSUNIT_ERROR_IO},
    {"journal directory sync", EndFault::directory_sync, LENSUNIT_ERROR_IO},
    {"mirror sync", EndFault::mirror_sync, LENSUNIT_ERROR_IO},
};

// A transaction that formats and sets two fields: after a failed end either
// all of it stands or none, and what is kept open can be ended again or
// aborted, after which a plain store writes nothing of it.
TEST_F(SharingTest, AFailedEndKeepsTheTransactionUnlessItsJournalWasWritten) {
    for (const EndRow &row : kEndRows) {
        for (bool retry : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (retry ? ", ended again" : ", aborted"));
            reset_state();
            std::filesystem::remove_all(root.dir() + "/lib/persistent");
            std::filesystem::create_directories(root.dir() + "/lib/persistent");
            root.make_erased_device(kBus, kSize);
            ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
            ASSERT_GT(lensunit_eeprom_format(), 0);
            ASSERT_EQ(lensunit_eeprom_set_serialnumber("BEFORE"), 0);
            ASSERT_GT(lensunit_eeprom_store(), 0);
            Bytes before = read_file(mirror());

            ASSERT_EQ(lensunit_eeprom_transaction_begin(), 0);
            ASSERT_GT(lensunit_eeprom_format(), 0);
            ASSERT_EQ(lensunit_eeprom_set_serialnumber("DURING"), 0);
            ASSERT_EQ(lensunit_eeprom_set_calib_temp(12), 0);
            ASSERT_GT(lensunit_eeprom_store(), 0);

            std::unique_ptr<OtherProgram> holder;
            std::string node = device();
            if (row.fault == EndFault::busy) {
                holder = std::make_unique<OtherProgram>(
                    [&](OtherProgram &self) { return hold_node(node, F_RDLCK, self); });
                ASSERT_TRUE(holder->wait_for('H'));
                lensunit_eeprom_set_lock_timeout(50);
            } else if (row.fault == EndFault::conflict) {
                OtherProgram other([](OtherProgram &) {
                    return lensunit_eeprom_init(kSize, kBus) == 0 &&
                                   lensunit_eeprom_set_site_id("OTHER") == 0 &&
                                   lensunit_eeprom_store() > 0
                               ? 0
                               : 1;
                });
                ASSERT_EQ(other.finish(), 0);
                before = read_file(mirror());
            } else {
                fail_sync(sync_of(row.fault));
            }
            MessageLog log;
            EXPECT_EQ(lensunit_eeprom_transaction_end(), -1);
            EXPECT_EQ(lensunit_eeprom_last_error(), row.error);
            set_io_port(system_io_port());
            lensunit_eeprom_set_lock_timeout(-1);
            if (holder) {
                holder->go();
                EXPECT_EQ(holder->finish(), 0);
            }
            ASSERT_GE(log.lines().size(), 2u);
            EXPECT_EQ(eeprom_state.in_transaction, kept_open(row.fault));
            if (kept_open(row.fault)) {
                EXPECT_EQ(log.lines().back().line,
                          "Failed to end transaction: nothing was written; the transaction "
                          "stays open (end it again or abort it)");
                EXPECT_EQ(read_file(mirror()), before);
                if (retry && row.fault != EndFault::conflict) {
                    EXPECT_EQ(lensunit_eeprom_transaction_end(), 0);
                    reset_state();
                    ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
                    EXPECT_STREQ(lensunit_eeprom_get_serialnumber(), "DURING");
                    EXPECT_EQ(lensunit_eeprom_get_calib_temp(), 12);
                    continue;
                }
                EXPECT_EQ(lensunit_eeprom_transaction_abort(), 0);
                EXPECT_STRNE(lensunit_eeprom_get_serialnumber(), "DURING");
                EXPECT_NE(lensunit_eeprom_get_calib_temp(), 12);
                // A plain store after the abort writes none of the transaction.
                if (row.fault != EndFault::conflict) {
                    EXPECT_GT(lensunit_eeprom_store(), 0);
                    EXPECT_EQ(read_file(mirror()), before);
                }
            } else {
                EXPECT_EQ(log.lines().back().line,
                          "Failed to end transaction: its change is in the journal of " +
                              mirror() +
                              " and stands (the next opener finishes it); the transaction is "
                              "over");
                MessageLog none;
                EXPECT_EQ(lensunit_eeprom_transaction_abort(), -1);
                // The next opener finds the whole change.
                reset_state();
                ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
                EXPECT_STREQ(lensunit_eeprom_get_serialnumber(), "DURING");
                EXPECT_EQ(lensunit_eeprom_get_calib_temp(), 12);
                EXPECT_FALSE(file_exists(mirror() + ".journal"));
            }
        }
    }
}

// Another program's commit that runs just as this one opens the mirror to
// read it.  A transaction's begin and abort and the changed ranges read the
// image: each used to see the mirror, then open it without the lock a commit
// holds while it removes the mirror, and failed when the commit came in
// between.
OtherProgram *commit_in_between = nullptr;
std::string mirror_opened;
bool commit_finished = false;
int open_after_a_commit(const char *path, int flags, mode_t mode) {
    if (commit_in_between != nullptr && mirror_opened == path) {
        OtherProgram *other = std::exchange(commit_in_between, nullptr);
        other->go();
        // Under the lock the commit waits until the read is over.
        commit_finished = other->wait_for('C', 1000);
    }
    return system_io_port().open(path, flags, mode);
}

TEST_F(SharingTest, ACommitOfAnotherProgramNeverRemovesTheMirrorAReadIsUsing) {
    init_formatted(kSize);
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("BEFORE"), 0);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    for (const char *call : {"begin", "abort", "changed ranges"}) {
        SCOPED_TRACE(call);
        bool aborting = std::strcmp(call, "abort") == 0;
        if (aborting) {
            ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
            ASSERT_EQ(lensunit_eeprom_transaction_begin(), 0);
            ASSERT_EQ(lensunit_eeprom_set_serialnumber("DROPPED"), 0);
            ASSERT_GT(lensunit_eeprom_store(), 0);
        }
        OtherProgram other([](OtherProgram &self) {
            if (lensunit_eeprom_init(kSize, kBus) != 0) return 2;
            self.reached('R');
            self.await_go();
            if (lensunit_eeprom_writeback(kBus) != 0) return 3;
            self.reached('C');
            return 0;
        });
        ASSERT_TRUE(other.wait_for('R'));
        mirror_opened = mirror();
        commit_in_between = &other;
        IoPort port = system_io_port();
        port.open = open_after_a_commit;
        set_io_port(port);
        bool comparing = std::strcmp(call, "changed ranges") == 0;
        int32_t done = aborting    ? lensunit_eeprom_transaction_abort()
                       : comparing ? lensunit_eeprom_changed_ranges(kBus, nullptr, 0)
                                   : lensunit_eeprom_transaction_begin();
        set_io_port(system_io_port());
        ASSERT_EQ(commit_in_between, nullptr) << "the mirror was never opened";
        EXPECT_FALSE(commit_finished) << "the commit removed the mirror while it was read";
        if (comparing) {
            EXPECT_GT(done, 0);  // what was stored and not committed
        } else {
            EXPECT_EQ(done, 0);
        }
        EXPECT_EQ(other.finish(kWatchdog), 0);
        EXPECT_FALSE(file_exists(mirror()));
        EXPECT_STREQ(lensunit_eeprom_get_serialnumber(), "BEFORE");
        if (aborting || comparing) {
            ASSERT_EQ(lensunit_eeprom_set_serialnumber("BEFORE"), 0);
            ASSERT_EQ(lensunit_eeprom_set_calib_temp(aborting ? 1 : 2), 0);
            ASSERT_GT(lensunit_eeprom_store(), 0);
            continue;
        }
        // The transaction goes on over the committed part.
        ASSERT_EQ(lensunit_eeprom_set_serialnumber("AFTER"), 0);
        ASSERT_GT(lensunit_eeprom_store(), 0);
        EXPECT_EQ(lensunit_eeprom_transaction_end(), 0);
        ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
        EXPECT_STREQ(lensunit_eeprom_get_serialnumber(), "AFTER");
        ASSERT_EQ(lensunit_eeprom_set_serialnumber("BEFORE"), 0);
        ASSERT_GT(lensunit_eeprom_store(), 0);
    }
    // An abort whose lock wait runs out keeps the transaction, to be aborted
    // again.
    ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
    ASSERT_EQ(lensunit_eeprom_transaction_begin(), 0);
    std::string node = device();
    OtherProgram writer([&](OtherProgram &self) { return hold_node(node, F_WRLCK, self); });
    ASSERT_TRUE(writer.wait_for('H'));
    lensunit_eeprom_set_lock_timeout(50);
    EXPECT_EQ(lensunit_eeprom_transaction_abort(), -1);
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_BUSY);
    EXPECT_EQ(lensunit_eeprom_transaction_open(), 1);
    lensunit_eeprom_set_lock_timeout(-1);
    writer.go();
    EXPECT_EQ(writer.finish(), 0);
    EXPECT_EQ(lensunit_eeprom_transaction_abort(), 0);
}

// ---- Several programs at once ----------------------------------------

enum class Kind { reader, init, store_serial, store_site, commit, shared_holder, transaction };

struct Program {
    Kind kind;
    EndFault fault = EndFault::none;  // for a transaction
};

constexpr int kRounds = 20;

void quiet(int, const char *, void *) {}

std::string value_of(char prefix, int round) { return prefix + std::to_string(round); }

// Sets its own field to a new value each round and stores; a conflict makes
// it start again, so that it stores on top of what the others stored.
int write_field(int32_t (*set)(const char *), char prefix) {
    if (lensunit_eeprom_init(kSize, kBus) != 0) return 2;
    for (int round = 0; round < kRounds; ++round) {
        std::string value = value_of(prefix, round);
        int attempt = 0;
        for (; attempt < 100; ++attempt) {
            if (set(value.c_str()) != 0) return 3;
            if (lensunit_eeprom_store() > 0) break;
            if (lensunit_eeprom_last_error() != LENSUNIT_ERROR_CONFLICT) return 4;
            if (lensunit_eeprom_init(kSize, kBus) != 0) return 5;
        }
        if (attempt == 100) return 6;
    }
    return 0;
}

// Under its own shared lock: a read-write init only where the mirror is,
// and a store that fails at once rather than waiting for ever.
int hold_shared_and_try_changes() {
    for (int round = 0; round < kRounds; ++round) {
        if (lensunit_eeprom_lock(kBus, LENSUNIT_LOCK_SHARED) != 0) return 2;
        if (lensunit_eeprom_init(kSize, kBus) == 0) {
            if (lensunit_eeprom_store() != -1 ||
                lensunit_eeprom_last_error() != LENSUNIT_ERROR_BAD_ARGUMENT)
                return 3;
        } else if (lensunit_eeprom_last_error() != LENSUNIT_ERROR_BAD_ARGUMENT) {
            return 4;
        }
        if (lensunit_eeprom_init_read_only(kSize, kBus) != 0) return 5;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lensunit_eeprom_unlock();
    }
    return 0;
}

// One transaction's end with the fault armed: 0 once the change stands
// (ended, or failed after its journal was written), 1 to start the round
// again (a conflict: aborted), else a failure of the program.
int end_with(EndFault fault) {
    if (fault == EndFault::busy) lensunit_eeprom_set_lock_timeout(0);
    if (sync_of(fault) > 0) fail_sync(sync_of(fault));
    int32_t ended = lensunit_eeprom_transaction_end();
    set_io_port(system_io_port());
    lensunit_eeprom_set_lock_timeout(-1);
    // Kept open when nothing was written: end again, now without the fault.
    while (ended != 0 && eeprom_state.in_transaction &&
           lensunit_eeprom_last_error() != LENSUNIT_ERROR_CONFLICT)
        ended = lensunit_eeprom_transaction_end();
    if (ended == 0 || !eeprom_state.in_transaction) return 0;
    return lensunit_eeprom_transaction_abort() == 0 ? 1 : 7;
}

int transact(EndFault fault) {
    if (lensunit_eeprom_init(kSize, kBus) != 0) return 2;
    for (int round = 0; round < kRounds; ++round) {
        std::string value = value_of('T', round);
        int attempt = 0;
        for (; attempt < 100; ++attempt) {
            if (lensunit_eeprom_transaction_begin() != 0) return 3;
            if (lensunit_eeprom_set_front_serialnumber(value.c_str()) != 0) return 4;
            if (lensunit_eeprom_store() <= 0) return 5;
            int ended = end_with(fault);
            if (ended == 0) break;
            if (ended != 1) return ended;
            if (lensunit_eeprom_init(kSize, kBus) != 0) return 6;
        }
        if (attempt == 100) return 8;
    }
    return 0;
}

int run_program(const Program &program) {
    lensunit_eeprom_set_message_handler(quiet, nullptr);
    switch (program.kind) {
    case Kind::reader:
        for (int round = 0; round < kRounds; ++round)
            if (lensunit_eeprom_init_read_only(kSize, kBus) != 0) return 2;
        return 0;
    case Kind::init:
        for (int round = 0; round < kRounds; ++round)
            if (lensunit_eeprom_init(kSize, kBus) != 0) return 2;
        return 0;
    case Kind::store_serial: return write_field(lensunit_eeprom_set_serialnumber, 'A');
    case Kind::store_site: return write_field(lensunit_eeprom_set_site_id, 'B');
    case Kind::commit:
        if (lensunit_eeprom_init(kSize, kBus) != 0) return 2;
        for (int round = 0; round < kRounds; ++round)
            if (lensunit_eeprom_writeback(kBus) != 0) return 3;
        return 0;
    case Kind::shared_holder: return hold_shared_and_try_changes();
    case Kind::transaction: return transact(program.fault);
    }
    return 9;
}

struct TableRow {
    const char *name;
    std::vector<Program> programs;
};

const TableRow kTable[] = {
    {"two inits and a commit", {{Kind::init}, {Kind::init}, {Kind::commit}}},
    {"a reader, two inits and a commit",
     {{Kind::reader}, {Kind::init}, {Kind::init}, {Kind::commit}}},
    {"two stores and a commit", {{Kind::store_serial}, {Kind::store_site}, {Kind::commit}}},
    {"a store, a shared lock, a commit and an init",
     {{Kind::store_serial}, {Kind::shared_holder}, {Kind::commit}, {Kind::init}}},
    {"a transaction whose end runs out of wait, a store and a shared lock",
     {{Kind::transaction, EndFault::busy}, {Kind::store_serial}, {Kind::shared_holder}}},
    {"a transaction whose journal cannot be synced, a store and a commit",
     {{Kind::transaction, EndFault::journal_sync}, {Kind::store_site}, {Kind::commit}}},
    {"a transaction whose journal's directory cannot be synced, a store, a commit, a reader",
     {{Kind::transaction, EndFault::directory_sync},
      {Kind::store_serial},
      {Kind::commit},
      {Kind::reader}}},
    {"a transaction whose mirror cannot be synced, a store, an init and a commit",
     {{Kind::transaction, EndFault::mirror_sync}, {Kind::store_site}, {Kind::init}, {Kind::commit}}},
    {"a transaction meeting conflicts, two stores and a commit",
     {{Kind::transaction}, {Kind::store_serial}, {Kind::store_site}, {Kind::commit}}},
};

// Every program finishes with unbounded lock waits, and the image holds the
// last value each writer had acknowledged.
TEST_F(SharingTest, ThreeAndFourProgramsAllFinishAndLoseNoAcknowledgedChange) {
    for (const TableRow &row : kTable) {
        SCOPED_TRACE(row.name);
        reset_state();
        std::filesystem::remove_all(root.dir() + "/lib/persistent");
        std::filesystem::create_directories(root.dir() + "/lib/persistent");
        root.make_erased_device(kBus, kSize);
        ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
        ASSERT_GT(lensunit_eeprom_format(), 0);
        ASSERT_GT(lensunit_eeprom_store(), 0);
        reset_state();

        std::vector<std::unique_ptr<OtherProgram>> running;
        for (const Program &program : row.programs) {
            running.push_back(std::make_unique<OtherProgram>([program](OtherProgram &self) {
                self.reached('R');
                self.await_go();
                return run_program(program);
            }));
        }
        for (auto &program : running) ASSERT_TRUE(program->wait_for('R'));
        for (auto &program : running) program->go();
        for (std::size_t i = 0; i < running.size(); ++i)
            EXPECT_EQ(running[i]->finish(kWatchdog), 0) << "program " << i << " failed or hung";

        ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
        for (const Program &program : row.programs) {
            std::string last;
            if (program.kind == Kind::store_serial) {
                EXPECT_STREQ(lensunit_eeprom_get_serialnumber(), value_of('A', kRounds - 1).c_str());
            } else if (program.kind == Kind::store_site) {
                EXPECT_STREQ(lensunit_eeprom_get_site_id(), value_of('B', kRounds - 1).c_str());
            } else if (program.kind == Kind::transaction) {
                EXPECT_STREQ(lensunit_eeprom_get_front_serialnumber(),
                             value_of('T', kRounds - 1).c_str());
            }
        }
        EXPECT_FALSE(file_exists(mirror() + ".journal"));
    }
}

}  // namespace
