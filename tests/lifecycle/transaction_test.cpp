// SPDX-License-Identifier: MIT
// Several changes as one: a transaction's format, erase and store reach the
// mirror only at its end, as one journalled change that a kill cannot tear;
// an abort leaves the mirror and reloads what it holds.  With them, the
// in-memory calls a multi-step change is made of: a block removed or
// replaced, a field unset, the MCU layout set outright.
#include "blocks/block_files.h"
#include "other_program.h"
#include "support/message_log.h"
#include "support/sim_root.h"

#include "image/io_port.h"
#include "internal.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <unistd.h>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

namespace fs = std::filesystem;

// The erased-part checks and the oversized file below take their length from kSize, so it stands
// for the whole part, header included.
constexpr int kBus = 2;
constexpr uint32_t kSize = 2048;

// The lengths differ (120, 64 and 90, 274 bytes together), so a size or offset taken from the
// wrong block gives a wrong number rather than passing by chance.
const Bytes kDpc = pattern(120, 0x11);
const Bytes kAccCal = pattern(64, 0x22);
const Bytes kMisc = pattern(90, 0x33);

class TransactionTest : public LibraryTest {
protected:
    // A fatal assertion can leave a test in the middle of a transaction. It is aborted here,
    // before the base class takes down what the abort reloads from.
    void TearDown() override {
        if (eeprom_state.in_transaction) lensunit_eeprom_transaction_abort();
        LibraryTest::TearDown();
    }

    std::string mirror() const { return root.mirror_path(kBus); }

    // A fresh session on an erased part with no side files, formatted.
    void start_on_a_formatted_part() {
        // The session is dropped before its files are removed, so nothing in memory outlives the
        // mirror it was read from. Tests that loop over rows need this because the fixture sets up
        // once per test, not once per row.
        reset_state();
        fs::remove_all(root.dir() + "/lib/persistent");
        fs::create_directories(root.dir() + "/lib/persistent");
        root.make_erased_device(kBus, kSize);
        ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
        ASSERT_GT(lensunit_eeprom_format(), 0);
    }

    // Formats, sets two fields, imports the three blocks and stores.
    static void calibrate() {
        // The format comes first because it lays down an empty header and parameter block; fields
        // set before it would be lost.
        ASSERT_GT(lensunit_eeprom_format(), 0);
        ASSERT_EQ(lensunit_eeprom_set_serialnumber("TX001"), 0);
        ASSERT_EQ(lensunit_eeprom_set_calib_temp(25), 0);
        // The order of import is the order of the blocks in the data area: DPC at DATA_AREA_START,
        // ACC_CAL 120 bytes on, MISC 184 bytes on. The removal and replacement tests count on this
        // layout.
        for (auto [kind, bytes] : {std::pair{BLOCK_DPC, &kDpc}, std::pair{BLOCK_ACC_CAL, &kAccCal},
                                   std::pair{BLOCK_MISC, &kMisc}}) {
            File file = file_with(*bytes);
            ASSERT_EQ(import_file(kind, file.get()), static_cast<int32_t>(bytes->size()));
        }
        ASSERT_GT(lensunit_eeprom_store(), 0);
    }

    // A failed or empty export gives empty Bytes, which equals none of the patterns, so callers
    // need no separate check. The stream is closed whenever one was handed out, even if the count
    // says failure.
    static Bytes exported(int kind) {
        FILE *out = nullptr;
        int32_t n = export_file(kind, &out);
        Bytes bytes = n > 0 ? contents_of(out) : Bytes{};
        if (out != nullptr) std::fclose(out);
        return bytes;
    }
};

// The same calibration is run twice from the same erased part, first with plain stores and then
// inside a transaction with an extra erase in the middle. Both must leave byte-identical mirrors.
TEST_F(TransactionTest, ChangesReachTheMirrorOnlyAtTheEndAndAsACleanRunLeavesThem) {
    root.make_erased_device(kBus, kSize);
    ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
    calibrate();
    // The reference image: what format, fields, blocks and store leave when no transaction is
    // open.
    Bytes plain = read_file(mirror());

    // The first run never committed, so the part is still erased; dropping the session and the
    // side files is enough to start the second run from the same place.
    reset_state();
    fs::remove_all(root.dir() + "/lib/persistent");
    fs::create_directories(root.dir() + "/lib/persistent");
    ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
    // Taken after init and before begin, so a difference later can only come from a call made
    // inside the transaction.
    Bytes before = read_file(mirror());
    ASSERT_EQ(lensunit_eeprom_transaction_begin(), 0);
    calibrate();
    ASSERT_GT(lensunit_eeprom_erase(), 0);  // erased and laid down again in memory only
    calibrate();
    // By now two stores, two formats and an erase have reported success, yet none of them may have
    // touched the file or begun a journal.
    EXPECT_EQ(read_file(mirror()), before);
    EXPECT_FALSE(file_exists(mirror() + ".journal"));
    EXPECT_EQ(exported(BLOCK_MISC), kMisc);  // from the memory image
    ASSERT_EQ(lensunit_eeprom_transaction_end(), 0);
    EXPECT_EQ(read_file(mirror()), plain);
    EXPECT_FALSE(file_exists(mirror() + ".journal"));
    EXPECT_FALSE(eeprom_state.in_transaction);
}

// The transaction formats over a stored site id, so the abort has to bring back a field that the
// memory copies no longer hold, as well as drop those that were added.
TEST_F(TransactionTest, AbortLeavesTheMirrorAndReloadsWhatItHolds) {
    init_formatted(kSize);
    ASSERT_EQ(lensunit_eeprom_set_site_id("KEPT"), 0);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    Bytes before = read_file(mirror());
    ASSERT_EQ(lensunit_eeprom_transaction_begin(), 0);
    calibrate();
    ASSERT_EQ(lensunit_eeprom_transaction_abort(), 0);
    EXPECT_EQ(read_file(mirror()), before);
    // Only a reload from the mirror can give this value again, as the format in calibrate cleared
    // it. The serial number and the blocks were never stored outside the transaction, so they must
    // be gone.
    EXPECT_STREQ(lensunit_eeprom_get_site_id(), "KEPT");
    EXPECT_EQ(lensunit_eeprom_get_serialnumber(), nullptr);
    EXPECT_EQ(get_header_field(kKeySizeDpc), 0u);
    EXPECT_FALSE(block_buffer(BLOCK_DPC));
    // Nothing of the aborted work reaches a later store, and what was seen
    // is still what the mirror holds.
    ASSERT_GT(lensunit_eeprom_store(), 0);
    EXPECT_EQ(read_file(mirror()), before);
}

// Both read calls of the port are replaced, so the reload fails whichever of them it uses. EIO is
// what the library is then expected to report as LENSUNIT_ERROR_IO.
ssize_t failing_pread(int, void *, size_t, off_t) {
    errno = EIO;
    return -1;
}

ssize_t failing_read(int, void *, size_t) {
    errno = EIO;
    return -1;
}

// An abort whose reload of the header and parameter block fails with IO
// keeps the transaction, as one that finds the lock busy does: nothing was
// dropped, so the copies the transaction changed never reach a later store
// as if the abort had been done, and abort can be called again.  With the
// mirror, and with none (a commit removed it, the part is read).
TEST_F(TransactionTest, AnAbortWhoseReloadFailsKeepsTheTransactionToAbortAgain) {
    // The two passes differ in where the abort reloads from: the mirror file, or the part itself
    // once the commit has moved KEPT there.
    for (bool commit_first : {false, true}) {
        SCOPED_TRACE(commit_first ? "no mirror" : "a mirror");
        ASSERT_NO_FATAL_FAILURE(start_on_a_formatted_part());
        ASSERT_EQ(lensunit_eeprom_set_site_id("KEPT"), 0);
        ASSERT_GT(lensunit_eeprom_store(), 0);
        if (commit_first) {
            ASSERT_EQ(lensunit_eeprom_writeback(kBus), 0);
        }
        ASSERT_EQ(lensunit_eeprom_transaction_begin(), 0);
        // The dropped work is left in three places: a parameter field, a held block with its
        // header entries, and a store taken into the transaction. Each is looked for after the
        // abort that succeeds.
        ASSERT_EQ(lensunit_eeprom_set_serialnumber("DROPPED"), 0);
        File file = file_with(kDpc);
        ASSERT_GT(lensunit_eeprom_set_dpc_data(file.get()), 0);
        ASSERT_GT(lensunit_eeprom_store(), 0);

        // The failing port is in place for the one abort only and is put back before the checks,
        // so that the retry further down can read again.
        IoPort failing = system_io_port();
        failing.pread = failing_pread;
        failing.read = failing_read;
        set_io_port(failing);
        int32_t aborted = 0;
        stderr_of([&] { aborted = lensunit_eeprom_transaction_abort(); });
        set_io_port(system_io_port());
        EXPECT_EQ(aborted, -1);
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_IO);
        // The failed abort must leave the transaction open; otherwise the changed copies could go
        // out with the next store as ordinary work.
        EXPECT_EQ(lensunit_eeprom_transaction_open(), 1);
        if (commit_first) {
            // A part cut short reloads nothing either, and says so.
            std::string device = root.device_path(kBus);
            // Cutting the file to 100 bytes loses the rest, and growing it again fills with zeros,
            // so the bytes are kept here and written back once the size is restored.
            Bytes part = read_file(device);
            fs::resize_file(device, 100);
            std::string said = stderr_of([&] { aborted = lensunit_eeprom_transaction_abort(); });
            fs::resize_file(device, kSize);
            write_file(device, part);
            EXPECT_EQ(aborted, -1);
            // The message names the device and not the mirror, which shows that with no mirror the
            // reload does go to the part.
            EXPECT_EQ(said, "Failed to abort transaction: cannot reload from " + device + "\n");
            EXPECT_EQ(lensunit_eeprom_transaction_open(), 1);
        }

        // The same call that failed now succeeds with nothing else done in between, which is what
        // keeping the transaction is for.
        ASSERT_EQ(lensunit_eeprom_transaction_abort(), 0);
        EXPECT_EQ(lensunit_eeprom_transaction_open(), 0);
        EXPECT_STREQ(lensunit_eeprom_get_site_id(), "KEPT");
        EXPECT_EQ(lensunit_eeprom_get_serialnumber(), nullptr);
        EXPECT_FALSE(block_buffer(BLOCK_DPC));
        // The store followed by a new init checks the files as well as the memory copies: anything
        // of the dropped work that leaked into the store would be read back here.
        ASSERT_GT(lensunit_eeprom_store(), 0);
        ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
        EXPECT_EQ(lensunit_eeprom_get_serialnumber(), nullptr);
        EXPECT_EQ(get_header_field(kKeySizeDpc), 0u);
    }
}

// Each refusal is checked for its return value, its error code and for what it must leave alone.
// The error depends on the state: an open transaction, none open, no init, or a read-only session.
TEST_F(TransactionTest, MisusedCallsAreRefusedAndChangeNothing) {
    struct Row {
        const char *name;
        int32_t (*call)();
        int32_t error;
    };
    // Inside an open transaction.
    const Row inside[] = {
        {"a second begin", lensunit_eeprom_transaction_begin, LENSUNIT_ERROR_BAD_ARGUMENT},
        {"a commit", [] { return lensunit_eeprom_writeback(kBus); }, LENSUNIT_ERROR_BAD_ARGUMENT},
        {"a discard", [] { return lensunit_eeprom_discard(kBus); }, LENSUNIT_ERROR_BAD_ARGUMENT},
    };
    init_formatted(kSize);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    Bytes before = read_file(mirror());
    ASSERT_EQ(lensunit_eeprom_transaction_begin(), 0);
    // Something is stored into the transaction first, so a commit or discard let through by
    // mistake would have a visible effect on the mirror, the part or the open flag.
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("INSIDE"), 0);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    for (const Row &row : inside) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.call(), -1);
        EXPECT_EQ(lensunit_eeprom_last_error(), row.error);
        EXPECT_TRUE(eeprom_state.in_transaction);
        EXPECT_EQ(read_file(mirror()), before);
        // Nothing has been committed in this test, so the part must still read as erased, 0xFF in
        // all 2048 bytes.
        EXPECT_EQ(read_file(root.device_path(kBus)), Bytes(kSize, 0xFF));
    }
    // The refused calls must not have spoilt the transaction: it still ends normally. This also
    // leaves none open for the calls that follow.
    ASSERT_EQ(lensunit_eeprom_transaction_end(), 0);
    // With none open.
    for (auto call : {lensunit_eeprom_transaction_end, lensunit_eeprom_transaction_abort}) {
        EXPECT_EQ(call(), -1);
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_BAD_ARGUMENT);
    }
    // Before init, and in a read-only session.
    reset_state();
    // The missing init is reported as such and not as a bad argument, so a caller can tell it from
    // a begin inside an open transaction.
    EXPECT_EQ(lensunit_eeprom_transaction_begin(), -1);
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_NOT_INITIALISED);
    ASSERT_EQ(lensunit_eeprom_init_read_only(kSize, kBus), 0);
    EXPECT_EQ(lensunit_eeprom_transaction_begin(), -1);
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_READ_ONLY);
}

// The other program's store lands between begin and end. The end must not overwrite it, and the
// work has to stay in the transaction for the caller to decide on.
TEST_F(TransactionTest, AnEndAfterAnotherProgramsStoreFailsWithTheConflictAndKeepsTheTransaction) {
    init_formatted(kSize);
    ASSERT_EQ(lensunit_eeprom_transaction_begin(), 0);
    calibrate();
    // The body runs in a process of its own, and its return value is what finish gives back. Its
    // outcome is therefore folded into 0 or 1 instead of being asserted inside.
    OtherProgram other([](OtherProgram &) {
        return lensunit_eeprom_init(kSize, kBus) == 0 && lensunit_eeprom_set_site_id("OTHER") == 0 &&
                       lensunit_eeprom_store() > 0
                   ? 0
                   : 1;
    });
    ASSERT_EQ(other.finish(), 0);
    // Read once the other program has finished and before the end is tried, so the later
    // comparisons show that neither the refused end nor the abort wrote anything.
    Bytes theirs = read_file(mirror());
    MessageLog log;
    EXPECT_EQ(lensunit_eeprom_transaction_end(), -1);
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_CONFLICT);
    // Two lines are expected, in this order: why the mirror was refused, then what became of the
    // transaction.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[0].line.find("was changed by another program since this one read it"),
              std::string::npos);
    EXPECT_EQ(log.lines()[1].line, "Failed to end transaction: nothing was written; the "
                                   "transaction stays open (end it again or abort it)");
    EXPECT_EQ(read_file(mirror()), theirs);
    // Still open: abort drops it and the copies come back from the mirror.
    EXPECT_TRUE(eeprom_state.in_transaction);
    EXPECT_EQ(lensunit_eeprom_transaction_abort(), 0);
    // The abort reloads the mirror as it is now, not as it was at begin, so the other program's
    // site id is what this session sees.
    EXPECT_STREQ(lensunit_eeprom_get_site_id(), "OTHER");
    EXPECT_EQ(read_file(mirror()), theirs);
}

// Begun on a mirror another program changed after this one last saw the
// image (its store was just refused), the transaction's runs were made from
// that program's image, its store from this one's stale copies: the end is
// refused even where the image is back to what this program saw, as the
// runs would otherwise land on an image they were not made from.
TEST_F(TransactionTest, ATransactionBegunOnAnotherProgramsChangeEndsInTheConflictWhereverTheImageGoes) {
    struct Row {
        const char *name;
        bool (*undo)(const std::string &seen_backup);
    };
    // Both rows bring the image back to calib_temp 25, by different ways: one falls back to the
    // part, the other writes the saved image. A check that only compared the present image with
    // the one last seen would let both through.
    const Row rows[] = {
        {"a discard removes their mirror, the part holds what was seen",
         [](const std::string &) { return lensunit_eeprom_discard(kBus) == 0; }},
        {"a restore puts back the image that was seen",
         [](const std::string &seen_backup) {
             // The backup may fail to open, so the restore is tried only with a stream, and the
             // stream is closed whatever the restore returned.
             FILE *file = std::fopen(seen_backup.c_str(), "rb");
             bool restored = file != nullptr && lensunit_eeprom_restore_image(file) > 0;
             if (file != nullptr) std::fclose(file);
             return restored;
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(start_on_a_formatted_part());
        ASSERT_EQ(lensunit_eeprom_set_calib_temp(25), 0);
        ASSERT_GT(lensunit_eeprom_store(), 0);
        // The commit puts calib_temp 25 on the part too. Without it, the discard row would fall
        // back to an image this program had not seen.
        ASSERT_EQ(lensunit_eeprom_writeback(kBus), 0);
        ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);  // sees calib_temp 25
        Bytes seen = read_file(mirror());
        std::string seen_backup = root.dir() + "/seen.bin";
        write_file(seen_backup, seen);

        // Storing -1 leaves the field unset, the same value the getter gives for a field never
        // written. That makes their image agree with a fresh format on calib_temp.
        OtherProgram unset([](OtherProgram &) {
            return lensunit_eeprom_init(kSize, kBus) == 0 &&
                           lensunit_eeprom_set_calib_temp(-1) == 0 && lensunit_eeprom_store() > 0
                       ? 0
                       : 1;
        });
        ASSERT_EQ(unset.finish(), 0);
        // The refused store settles the starting point: this program's copies are stale, and the
        // transaction that follows is begun on an image it has not read.
        ASSERT_EQ(lensunit_eeprom_store(), -1);
        ASSERT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_CONFLICT);
        ASSERT_EQ(lensunit_eeprom_transaction_begin(), 0);
        // Unset in their image and in the format alike: no run for it.
        ASSERT_GT(lensunit_eeprom_format(), 0);
        ASSERT_EQ(lensunit_eeprom_set_serialnumber("MINE"), 0);
        ASSERT_GT(lensunit_eeprom_store(), 0);
        // The undo comes after the transaction's store. Seen was 25, theirs is unset and the
        // format is unset, so no run covers calib_temp. Once the image is back to 25, applying the
        // runs would leave that 25 beside serial number MINE, a mix that nobody stored.
        OtherProgram undo([&row, &seen_backup](OtherProgram &) {
            return lensunit_eeprom_init(kSize, kBus) == 0 && row.undo(seen_backup) ? 0 : 1;
        });
        ASSERT_EQ(undo.finish(), 0);
        // Taken after the undo, as the state the refused end must leave. The discard row has no
        // mirror by now, so its absence is recorded and checked instead of its bytes.
        Bytes part = read_file(root.device_path(kBus));
        bool mirrored = file_exists(mirror());
        Bytes image = mirrored ? read_file(mirror()) : Bytes{};

        // Under this process's shared lock the end is refused first, as any
        // change is.
        ASSERT_EQ(lensunit_eeprom_lock(kBus, LENSUNIT_LOCK_SHARED), 0);
        stderr_of([] { EXPECT_EQ(lensunit_eeprom_transaction_end(), -1); });
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_BAD_ARGUMENT);
        ASSERT_EQ(lensunit_eeprom_unlock(), 0);
        MessageLog log;
        EXPECT_EQ(lensunit_eeprom_transaction_end(), -1);
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_CONFLICT);
        EXPECT_EQ(log.lines().size(), 2u);
        std::string first = log.lines().empty() ? "" : log.lines()[0].line;
        EXPECT_NE(first.find("was changed by another program since this one read it"),
                  std::string::npos);
        EXPECT_TRUE(eeprom_state.in_transaction);
        EXPECT_EQ(file_exists(mirror()), mirrored);
        if (mirrored) {
            EXPECT_EQ(read_file(mirror()), image);
        }
        EXPECT_EQ(read_file(root.device_path(kBus)), part);
        // The abort reloads from whatever the undo left, the mirror or the part, and either way
        // calib_temp is 25 again.
        EXPECT_EQ(lensunit_eeprom_transaction_abort(), 0);
        EXPECT_EQ(lensunit_eeprom_get_calib_temp(), 25);
    }
}

// The change a kill interrupts, made in a process of its own: prepare runs
// first, then the kill point is armed and change runs.
struct KilledChange {
    // Work done in prepare is not counted or killed; only syncs made by change are kill points. An
    // assertion that fails in prepare is caught by run_change through HasFailure.
    const char *name;
    void (*prepare)();
    int32_t (*change)();
};

// Lays down an image unlike the calibrated one, with another serial number and the DPC block
// alone, so the end has both bytes to write and bytes to clear.
void calibrate_in_transaction() {
    lensunit_eeprom_transaction_begin();
    ASSERT_GT(lensunit_eeprom_erase(), 0);
    ASSERT_GT(lensunit_eeprom_format(), 0);
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("KILL1"), 0);
    File file = file_with(kDpc);
    ASSERT_GT(lensunit_eeprom_set_dpc_data(file.get()), 0);
    ASSERT_GT(lensunit_eeprom_store(), 0);
}

// Removal and replacement work in memory, so for those rows the store is the change to interrupt.
// Replacing 120 bytes with 150 moves the two blocks behind by 30, which makes it a change in
// several places of the image.
const KilledChange kKilledChanges[] = {
    {"a transaction's end", calibrate_in_transaction, lensunit_eeprom_transaction_end},
    {"a store after a block's removal",
     [] { ASSERT_EQ(lensunit_eeprom_remove_block(BLOCK_ACC_CAL), 0); }, lensunit_eeprom_store},
    {"a store after a block's replacement",
     [] {
         File file = file_with(pattern(150, 0x44));
         ASSERT_EQ(lensunit_eeprom_replace_block(BLOCK_DPC, file.get()), 150);
     },
     lensunit_eeprom_store},
};

// The kill point: the n-th sync through the library's I/O port, before it
// runs or after it returned; 0 counts the syncs and kills nothing.
int kill_sync = 0;
bool kill_after = false;
int syncs = 0;

// The count goes up before the comparison, so the first sync is number 1 and a kill_sync of 0
// never matches. SIGKILL cannot be caught, so nothing after the raise runs, neither cleanup nor
// the rest of the change.
int counting_fsync(int fd) {
    ++syncs;
    if (syncs == kill_sync && !kill_after) ::raise(SIGKILL);
    int rc = ::fsync(fd);
    if (syncs == kill_sync && kill_after) ::raise(SIGKILL);
    return rc;
}

// Runs in the other process. The result is the number of syncs, or 100 to 102 for a step that
// failed, so the caller takes 100 and above as failure.
int run_change(const KilledChange &row) {
    if (lensunit_eeprom_init(kSize, kBus) != 0) return 100;
    row.prepare();
    // A fatal assertion returns from prepare only, not from here, so the failure has to be asked
    // for before going on.
    if (::testing::Test::HasFailure()) return 101;
    // The counting port goes in after init and prepare, and the count starts at zero there, so
    // their own syncs do not shift the numbering. The process ends after the change, so the port
    // is not put back.
    IoPort port = system_io_port();
    port.fsync = counting_fsync;
    set_io_port(port);
    syncs = 0;
    if (row.change() < 0) return 102;
    return syncs;  // the syncs of a whole change
}

// First an unharmed run gives the number of syncs and the image afterwards; then the change is
// repeated from the same start and killed on either side of each sync.
TEST_F(TransactionTest, AKillAnywhereInAChangeLeavesTheImageBeforeOrAfterIt) {
    int points = 0;
    for (const KilledChange &row : kKilledChanges) {
        SCOPED_TRACE(row.name);
        // Ends with the session dropped, so the other process works from the files alone and this
        // one reads them anew after the kill.
        auto fresh_start = [&] {
            reset_state();
            fs::remove_all(root.dir() + "/lib/persistent");
            fs::create_directories(root.dir() + "/lib/persistent");
            root.make_erased_device(kBus, kSize);
            ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
            calibrate();
            reset_state();
        };
        fresh_start();
        Bytes before = read_file(mirror());
        // This and the values below are set before the other process is made, as it works on its
        // own copy of them; for the same reason its count comes back only as the result of finish.
        kill_sync = 0;
        OtherProgram clean([&row](OtherProgram &) { return run_change(row); });
        int total = clean.finish();
        ASSERT_GT(total, 0);
        ASSERT_LT(total, 100);
        Bytes after = read_file(mirror());
        // If the change altered nothing, before and after would be the same image and the check in
        // the loop could not fail for a change half done.
        ASSERT_NE(after, before);

        // Two runs for each sync: a change with 3 syncs gives 6 kill points. Killing before and
        // after the same sync stops the change with that sync still undone or just done.
        for (int at = 1; at <= total; ++at) {
            for (bool later : {false, true}) {
                SCOPED_TRACE("sync " + std::to_string(at) + (later ? " done" : " not run"));
                ++points;
                fresh_start();
                kill_sync = at;
                kill_after = later;
                OtherProgram killed([&row](OtherProgram &) { return run_change(row); });
                // A run that got through would return its count of syncs, which is not negative,
                // so -1 shows that the kill point was reached.
                ASSERT_EQ(killed.finish(), -1) << "not killed";
                // The init is part of what is tested: it has to settle a journal left by the kill,
                // by finishing the change or dropping it, before the mirror is compared.
                ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
                Bytes seen = read_file(mirror());
                EXPECT_TRUE(seen == before || seen == after) << "a mix of before and after";
                EXPECT_FALSE(file_exists(mirror() + ".journal"));
            }
        }
    }
    kill_sync = 0;
    RecordProperty("kill_points", points);
    // Three changes with one sync each would already give 6 points, so more than 6 means at least
    // one of them syncs more than once.
    EXPECT_GT(points, 6);
}

// The block taken out is the middle one, so there is a block that must stay where it is and one
// that has to move down.
TEST_F(TransactionTest, RemovingABlockClosesTheGapAndErasesWhatItLeft) {
    root.make_erased_device(kBus, kSize);
    ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
    calibrate();
    uint32_t in_use = get_header_field(kKeySize);
    uint32_t misc_at = get_header_field(kKeyOffsetMisc);
    // Copied as raw bytes, so that the whole field is compared and not just the text up to its
    // terminator.
    Bytes dpc_checksum(eeprom_state.header.checksum_dpc, eeprom_state.header.checksum_dpc + 33);
    ASSERT_EQ(lensunit_eeprom_remove_block(BLOCK_ACC_CAL), 0);
    ASSERT_GT(lensunit_eeprom_store(), 0);

    reset_state();
    ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
    EXPECT_EQ(get_header_field(kKeySizeAccel), 0u);
    EXPECT_EQ(get_header_field(kKeySize), in_use - kAccCal.size());
    EXPECT_EQ(get_header_field(kKeyOffsetDpc), DATA_AREA_START);
    // MISC moves down by the 64 bytes removed, from DATA_AREA_START + 184 to + 120, right behind
    // the DPC block.
    EXPECT_EQ(get_header_field(kKeyOffsetMisc), misc_at - kAccCal.size());
    EXPECT_STREQ(lensunit_eeprom_get_acc_cal_checksum(), "");
    EXPECT_EQ(Bytes(eeprom_state.header.checksum_dpc, eeprom_state.header.checksum_dpc + 33),
              dpc_checksum);
    EXPECT_EQ(exported(BLOCK_DPC), kDpc);
    EXPECT_EQ(exported(BLOCK_MISC), kMisc);
    Bytes image = read_file(mirror());
    // The data now ends 120 + 90 = 210 bytes into the area, where it used to end at 274. Those
    // last 64 bytes held the tail of MISC and must read as erased.
    uint32_t end = DATA_AREA_START + kDpc.size() + kMisc.size();
    EXPECT_EQ(Bytes(image.begin() + end, image.begin() + end + kAccCal.size()),
              Bytes(kAccCal.size(), 0xFF));
}

// The first block grows, so everything behind it has to move without changing places.
TEST_F(TransactionTest, ReplacingABlockKeepsTheOrderOfTheBlocks) {
    root.make_erased_device(kBus, kSize);
    ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
    calibrate();
    uint32_t in_use = get_header_field(kKeySize);
    Bytes longer = pattern(200, 0x55);
    File file = file_with(longer);
    ASSERT_EQ(lensunit_eeprom_replace_block(BLOCK_DPC, file.get()), 200);
    ASSERT_GT(lensunit_eeprom_store(), 0);

    reset_state();
    ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
    // 200 bytes for 120: the count grows by 80, ACC_CAL starts 200 bytes into the area and MISC at
    // 264.
    EXPECT_EQ(get_header_field(kKeySize), in_use - kDpc.size() + longer.size());
    EXPECT_EQ(get_header_field(kKeyOffsetDpc), DATA_AREA_START);
    EXPECT_EQ(get_header_field(kKeyOffsetAccel), DATA_AREA_START + longer.size());
    EXPECT_EQ(get_header_field(kKeyOffsetMisc), DATA_AREA_START + longer.size() + kAccCal.size());
    EXPECT_EQ(lensunit_eeprom_get_dpc_checksum(), md5_hex(longer));
    EXPECT_EQ(exported(BLOCK_DPC), longer);
    EXPECT_EQ(exported(BLOCK_ACC_CAL), kAccCal);
    EXPECT_EQ(exported(BLOCK_MISC), kMisc);
}

// The rebuild has to move blocks that are not in the mirror yet, so reading them back from there
// would lose them.
TEST_F(TransactionTest, BlocksImportedAndNotYetStoredSurviveARemovalOrReplacement) {
    struct Row {
        const char *name;
        int32_t (*rebuild)();
    };
    // Each call is turned into 0 for the outcome wanted, so the refused replacement, which must
    // return -1, also counts as 0.
    const Row rows[] = {
        {"a removal", [] { return lensunit_eeprom_remove_block(BLOCK_ACC_CAL); }},
        {"a replacement",
         [] {
             File file = file_with(pattern(30, 0x77));
             return lensunit_eeprom_replace_block(BLOCK_ACC_CAL, file.get()) == 30 ? 0 : -1;
         }},
        {"a refused replacement",
         [] {
             File empty = file_with({});
             return lensunit_eeprom_replace_block(BLOCK_DPC, empty.get()) == -1 ? 0 : -1;
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        reset_state();
        fs::remove_all(root.dir() + "/lib/persistent");
        fs::create_directories(root.dir() + "/lib/persistent");
        init_formatted(kSize);
        // ACC_CAL goes in first here, so removing or resizing it moves both of the others: DPC
        // from 64 bytes into the area to 0, or to 30 with the shorter block.
        for (auto [kind, bytes] : {std::pair{BLOCK_ACC_CAL, &kAccCal}, std::pair{BLOCK_DPC, &kDpc},
                                   std::pair{BLOCK_MISC, &kMisc}}) {
            File file = file_with(*bytes);
            ASSERT_GT(import_file(kind, file.get()), 0);
        }
        // Nothing stored yet: the held bytes are the only copy of the blocks.
        stderr_of([&] { ASSERT_EQ(row.rebuild(), 0); });
        ASSERT_GT(lensunit_eeprom_store(), 0);
        reset_state();
        ASSERT_EQ(lensunit_eeprom_init(kSize, kBus), 0);
        EXPECT_EQ(exported(BLOCK_DPC), kDpc);
        EXPECT_EQ(exported(BLOCK_MISC), kMisc);
    }
}

// The rows cover the kinds of block and of file that are turned down, each with its own error
// code.
TEST_F(TransactionTest, ARefusedRemovalOrReplacementChangesNothing) {
    struct Row {
        const char *name;
        int32_t (*call)();
        int32_t error;
    };
    const Row rows[] = {
        {"removing an absent block", [] { return lensunit_eeprom_remove_block(BLOCK_ACC_CAL); },
         LENSUNIT_ERROR_NO_SUCH_BLOCK},
        {"removing the parameter block", [] { return lensunit_eeprom_remove_block(BLOCK_PARAM); },
         LENSUNIT_ERROR_BAD_ARGUMENT},
        {"removing kind 7", [] { return lensunit_eeprom_remove_block(7); },
         LENSUNIT_ERROR_BAD_ARGUMENT},
        {"replacing with no file", [] { return lensunit_eeprom_replace_block(BLOCK_DPC, nullptr); },
         LENSUNIT_ERROR_BAD_ARGUMENT},
        {"replacing with an empty file",
         [] {
             File empty = file_with({});
             return lensunit_eeprom_replace_block(BLOCK_DPC, empty.get());
         },
         LENSUNIT_ERROR_BAD_ARGUMENT},
        {"replacing with a file too large",
         [] {
             // A file as long as the whole part leaves no room for the header and the parameter
             // block.
             File huge = file_with(pattern(kSize, 0x66));
             return lensunit_eeprom_replace_block(BLOCK_DPC, huge.get());
         },
         LENSUNIT_ERROR_TOO_LARGE},
    };
    init_formatted(kSize);
    // Only DPC is present: the refused replacements have a real block they could damage, while
    // ACC_CAL serves as the absent one.
    File dpc = file_with(kDpc);
    ASSERT_GT(lensunit_eeprom_set_dpc_data(dpc.get()), 0);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    Bytes image = read_file(mirror());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Bytes header = in_memory_header();
        std::string out = stderr_of([&] { EXPECT_EQ(row.call(), -1); });
        EXPECT_EQ(lensunit_eeprom_last_error(), row.error) << out;
        EXPECT_EQ(in_memory_header(), header);
        // The header alone would not show damaged block bytes held in memory. Storing after each
        // refusal writes them out, and the image must still be the same.
        ASSERT_GT(lensunit_eeprom_store(), 0);
        EXPECT_EQ(read_file(mirror()), image);
    }
    reset_state();
    EXPECT_EQ(lensunit_eeprom_remove_block(BLOCK_DPC), -1);
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_NOT_INITIALISED);
    ASSERT_EQ(lensunit_eeprom_init_read_only(kSize, kBus), 0);
    EXPECT_EQ(lensunit_eeprom_remove_block(BLOCK_DPC), -1);
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_READ_ONLY);
}

TEST_F(TransactionTest, UnsettingAFieldErasesItAndTakesItsBytesOutOfTheCount) {
    // The rows need their own is_unset because the getters report it differently: a null pointer
    // for text, -1 for numbers and 255 for the data formats.
    struct Row {
        const char *name;
        void (*set)();
        bool (*is_unset)();
    };
    const Row rows[] = {
        {"optics", [] { lensunit_eeprom_set_optics("qn207v"); },
         [] { return lensunit_eeprom_get_optics() == nullptr; }},
        {"calib_temp", [] { lensunit_eeprom_set_calib_temp(30); },
         [] { return lensunit_eeprom_get_calib_temp() == -1; }},
        {"focus_offset", [] { lensunit_eeprom_set_focus_offset(12); },
         [] { return lensunit_eeprom_get_focus_offset() == -1; }},
        {"zoom_offset", [] { lensunit_eeprom_set_zoom_offset(13); },
         [] { return lensunit_eeprom_get_zoom_offset() == -1; }},
        {"zoom1_offset", [] { lensunit_eeprom_set_zoom1_offset(14); },
         [] { return lensunit_eeprom_get_zoom1_offset() == -1; }},
        {"zoom2_offset", [] { lensunit_eeprom_set_zoom2_offset(15); },
         [] { return lensunit_eeprom_get_zoom2_offset() == -1; }},
        {"image_center_x", [] { lensunit_eeprom_set_image_center_x(640); },
         [] { return lensunit_eeprom_get_image_center_x() == -1; }},
        {"image_center_y", [] { lensunit_eeprom_set_image_center_y(480); },
         [] { return lensunit_eeprom_get_image_center_y() == -1; }},
        {"serialnumber", [] { lensunit_eeprom_set_serialnumber("SN123456"); },
         [] { return lensunit_eeprom_get_serialnumber() == nullptr; }},
        {"front_serialnumber", [] { lensunit_eeprom_set_front_serialnumber("FR12345678"); },
         [] { return lensunit_eeprom_get_front_serialnumber() == nullptr; }},
        {"site_id", [] { lensunit_eeprom_set_site_id("AB12"); },
         [] { return lensunit_eeprom_get_site_id() == nullptr; }},
        {"dpc_data_format", [] { lensunit_eeprom_set_dpc_data_format(2); },
         [] { return lensunit_eeprom_get_dpc_data_format() == 255; }},
        {"misc_data_format", [] { lensunit_eeprom_set_misc_data_format(3); },
         [] { return lensunit_eeprom_get_misc_data_format() == 255; }},
    };
    init_formatted(kSize);
    File dpc = file_with(kDpc);
    ASSERT_GT(lensunit_eeprom_set_dpc_data(dpc.get()), 0);
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("KEEP"), 0);  // a field that stays
    ASSERT_GT(lensunit_eeprom_store(), 0);
    // The count with the DPC block and the serial number KEEP in it. Each row has to come back to
    // this number.
    const uint32_t base = get_header_field(kKeySize);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The serial number is set already and counted in base.
        bool kept = std::strcmp(row.name, "serialnumber") == 0;
        // The other fields start out unset, so they are set first and must raise the count;
        // otherwise the return to base would prove nothing.
        if (!kept) {
            row.set();
            ASSERT_GT(get_header_field(kKeySize), base);
        }
        ASSERT_EQ(lensunit_eeprom_unset_field(row.name), 0);
        EXPECT_TRUE(row.is_unset());
        // KEEP is 4 bytes long, so unsetting it leaves base - 4. It is then set again, as the rows
        // that follow compare with base.
        EXPECT_EQ(get_header_field(kKeySize), kept ? base - 4 : base);
        if (kept) {
            ASSERT_EQ(lensunit_eeprom_set_serialnumber("KEEP"), 0);
        }
    }
    // Unsetting what is unset counts nothing; the data block is never
    // counted away.
    ASSERT_EQ(lensunit_eeprom_unset_field("site_id"), 0);
    // The first call takes the 4 bytes of KEEP out, the second finds nothing to take, so the count
    // stops at base - 4.
    ASSERT_EQ(lensunit_eeprom_unset_field("serialnumber"), 0);
    ASSERT_EQ(lensunit_eeprom_unset_field("serialnumber"), 0);
    EXPECT_EQ(get_header_field(kKeySize), base - 4);
    EXPECT_GE(get_header_field(kKeySize), kDpc.size());
    // Names must match exactly: another case, a beginning of a name and an empty string are
    // refused. The layout marker is refused as well; it is changed through
    // lensunit_eeprom_set_mcu_layout.
    for (const char *bad : {"mcu_led_marker", "SERIALNUMBER", "serial", ""}) {
        EXPECT_EQ(lensunit_eeprom_unset_field(bad), -1) << bad;
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_BAD_ARGUMENT);
    }
    EXPECT_EQ(lensunit_eeprom_unset_field(nullptr), -1);
}

TEST_F(TransactionTest, TheMcuLayoutIsSetOutrightAndNotCounted) {
    init_formatted(kSize);
    ASSERT_EQ(lensunit_eeprom_set_zoom1_offset(9), 0);  // marks the layout extended
    // Read after the zoom1 offset is set, so its bytes are already in the count and only the
    // layout calls could change it.
    uint32_t in_use = get_header_field(kKeySize);
    // The marker is held low byte first: bytes 0x34, 0x12 read as 0x1234. It is put together by
    // hand so that the result does not depend on the byte order of the host.
    auto marker = [] {
        return static_cast<uint16_t>(eeprom_state.param.mcu_led_marker[0] |
                                     eeprom_state.param.mcu_led_marker[1] << 8);
    };
    ASSERT_EQ(marker(), MCU_LAYOUT_EXTENDED);
    // Goes from extended to basic, to erased, to extended and to basic again, so a marker can also
    // be lowered or cleared and not just raised. Ending on basic sets the value the refusals below
    // must leave.
    for (uint16_t wanted : {uint16_t{MCU_LAYOUT_BASIC}, uint16_t{0xFFFF}, uint16_t{MCU_LAYOUT_EXTENDED},
                            uint16_t{MCU_LAYOUT_BASIC}}) {
        ASSERT_EQ(lensunit_eeprom_set_mcu_layout(wanted), 0);
        EXPECT_EQ(marker(), wanted);
        EXPECT_EQ(get_header_field(kKeySize), in_use);
    }
    // 0xFFFF, the erased value, is accepted above, but zero and near misses are not.
    for (uint16_t refused : {uint16_t{0}, uint16_t{0xBBBC}, uint16_t{0xCCBB}}) {
        EXPECT_EQ(lensunit_eeprom_set_mcu_layout(refused), -1);
        EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_BAD_ARGUMENT);
        EXPECT_EQ(marker(), MCU_LAYOUT_BASIC);
    }
    // The marker is stored and read back by a new session, which shows that it reaches the mirror
    // although it is left out of the count.
    ASSERT_GT(lensunit_eeprom_store(), 0);
    reset_state();
    ASSERT_EQ(lensunit_eeprom_init_read_only(kSize, kBus), 0);
    EXPECT_EQ(marker(), MCU_LAYOUT_BASIC);
    EXPECT_EQ(lensunit_eeprom_set_mcu_layout(MCU_LAYOUT_EXTENDED), -1);
    EXPECT_EQ(lensunit_eeprom_unset_field("site_id"), -1);
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_READ_ONLY);
}

}  // namespace
