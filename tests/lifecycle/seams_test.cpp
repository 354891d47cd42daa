// SPDX-License-Identifier: MIT
// One program's whole runs: the typical calibration and what follows it on a
// camera (another store after the write-back, a fresh start-up, a format,
// an erase), each also with its changes made as transactions.  No step may
// fail, and the part ends holding what the run meant it to.
#include "blocks/block_files.h"
#include "support/sim_root.h"

#include "internal.h"

#ifdef LENSUNIT_HAVE_COMM_SIM
#include "lensunit_comm_sim.h"
#endif

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

namespace fs = std::filesystem;

// Runs lists of steps against a simulated camera and then reads the part back as a later program
// would. Each row of the table names its steps and the outcome expected. run_all starts from an
// erased part and performs the steps, and expect_outcome opens the result read-only and checks
// fields, blocks and checksums. The same row is then run again with its changes wrapped in
// transactions, and the part must end with the same bytes. A new step needs an enumerator, a name,
// a case in run and a decision in changes_the_image.
constexpr int kBus = 2;
constexpr int16_t kMcu = 0x1234;

// The two blocks differ in length and seed, so an import or export that mixed them up would not
// pass.
const Bytes kDpc = pattern(300, 0x51);
const Bytes kMisc = pattern(77, 0x52);

// The order matters: step_name uses the value of the enumerator as an index into its list of
// names.
enum class Step {
    init,
    format,
    erase,
    set_fields,
    set_site,
    import_blocks,
    store,
    mcu_write,
    writeback,
    begin,
    end
};

using Steps = std::vector<Step>;

// What the part holds at the end of a row.
enum class Outcome { calibrated, calibrated_with_site, formatted };

struct Row {
    const char *name;
    Steps steps;
    Outcome outcome;
};

// The common start of all rows. It has to be defined above kRows, because objects at namespace
// scope in one file are initialised in the order of their definitions.
const Steps kCalibration = {Step::init,          Step::format, Step::set_fields,
                            Step::import_blocks, Step::store,  Step::mcu_write,
                            Step::writeback};

// Takes the first list by value, so the shared kCalibration is not changed by the appending.
Steps then(Steps first, const Steps &more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

const Row kRows[] = {
    {"calibration", kCalibration, Outcome::calibrated},
    {"second store after the write-back",
     then(kCalibration, {Step::set_site, Step::store, Step::writeback}),
     Outcome::calibrated_with_site},
    {"start-up again after the write-back",
     then(kCalibration, {Step::init, Step::set_site, Step::store, Step::writeback}),
     Outcome::calibrated_with_site},
    {"format then store", then(kCalibration, {Step::format, Step::store, Step::writeback}),
     Outcome::formatted},
    {"erase, format then store",
     then(kCalibration, {Step::erase, Step::format, Step::store, Step::writeback}),
     Outcome::formatted},
    {"start-up, erase, format then store",
     then(kCalibration, {Step::init, Step::erase, Step::format, Step::store, Step::writeback}),
     Outcome::formatted},
};

// Tells which steps belong inside a transaction. The store counts as one of them; init, the MCU
// write and the write-back stay outside.
bool changes_the_image(Step step) {
    switch (step) {
    case Step::format:
    case Step::erase:
    case Step::set_fields:
    case Step::set_site:
    case Step::import_blocks:
    case Step::store: return true;
    default: return false;
    }
}

// The same run with every stretch of changes made as one transaction.
Steps in_transactions(const Steps &steps) {
    Steps out;
    bool open = false;
    for (Step step : steps) {
        // Acts only where the kind of step changes. The calibration becomes init, begin, format,
        // set fields, import blocks, store, end, MCU write, write-back.
        if (changes_the_image(step) != open) {
            out.push_back(open ? Step::end : Step::begin);
            open = !open;
        }
        out.push_back(step);
    }
    // A run whose last step is a change has no later step to close its transaction.
    if (open) out.push_back(Step::end);
    return out;
}

const char *step_name(Step step) {
    static const char *const names[] = {"init",  "format",    "erase",     "set fields",
                                        "set site", "import blocks", "store", "MCU write",
                                        "write-back", "begin", "end"};
    return names[static_cast<int>(step)];
}

class SeamsTest : public LibraryTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
#ifdef LENSUNIT_HAVE_COMM_SIM
        ::unsetenv("LENSUNIT_COMM_SIM_STATE");
        // The simulated MCU would otherwise keep the values written by an earlier test.
        ASSERT_EQ(lensunit_comm_sim_reset(), 0);
#endif
    }

    uint32_t size() const { return GetParam(); }

    // Turns the different success results of the library into one bool: 0 for most calls, a
    // positive count for format and erase, and the exact number of bytes for an import.
    bool run(Step step) {
        switch (step) {
        case Step::init: return lensunit_eeprom_init(size(), kBus) == 0;
        case Step::format: return lensunit_eeprom_format() > 0;
        case Step::erase: return lensunit_eeprom_erase() > 0;
        case Step::set_fields:
            // The && chain stops at the first setter that fails. expect_outcome checks these same
            // values, so change both together.
            return lensunit_eeprom_set_serialnumber("SN0042") == 0 &&
                   lensunit_eeprom_set_optics("qn226vx") == 0 &&
                   lensunit_eeprom_set_calib_temp(23) == 0 &&
                   lensunit_eeprom_set_focus_offset(-12) == 0 &&
                   lensunit_eeprom_set_zoom_offset(34) == 0 &&
                   lensunit_eeprom_set_dpc_data_format(2) == 0;
        case Step::set_site: return lensunit_eeprom_set_site_id("LAB3") == 0;
        case Step::import_blocks: {
            File dpc = file_with(kDpc);
            File misc = file_with(kMisc);
            return lensunit_eeprom_set_dpc_data(dpc.get()) == static_cast<int32_t>(kDpc.size()) &&
                   lensunit_eeprom_set_misc_data(misc.get()) == static_cast<int32_t>(kMisc.size());
        }
        // 0 when a block buffer held across a format is the last part.
        case Step::store: return lensunit_eeprom_store() >= 0;
#ifdef LENSUNIT_HAVE_COMM_SIM
        case Step::mcu_write: return lensunit_eeprom_write_mcu_eeprom(kMcu) == 0;
#else
        // Without the simulation the step counts as done, so the same rows can be used in both
        // builds.
        case Step::mcu_write: return true;
#endif
        case Step::writeback: return lensunit_eeprom_writeback(kBus) == 0;
        case Step::begin: return lensunit_eeprom_transaction_begin() == 0;
        case Step::end: return lensunit_eeprom_transaction_end() == 0;
        }
        return false;
    }

    // Runs the steps on a fresh camera; the part at the end.
    Bytes run_all(const Steps &steps) {
        // Drops the library state and the files of the run before, so that the plain run and its
        // transaction twin start from the same erased part.
        reset_state();
        fs::remove_all(root.dir() + "/lib/persistent");
        fs::create_directories(root.dir() + "/lib/persistent");
        root.make_erased_device(kBus, size());
        for (std::size_t i = 0; i < steps.size(); ++i) {
            std::string out;
            bool ok = false;
            // Catches the messages of the step so that they can be shown if it fails.
            out = stderr_of([&] { ok = run(steps[i]); });
            EXPECT_TRUE(ok) << "step " << i << " (" << step_name(steps[i]) << ") failed: " << out;
            // The steps after a failed one would only add errors that follow from it.
            if (!ok) break;
        }
        // A run that ends properly has committed everything, so no mirror, journal or commit
        // record may remain.
        EXPECT_FALSE(file_exists(root.mirror_path(kBus))) << "the run left changes uncommitted";
        EXPECT_FALSE(file_exists(root.mirror_path(kBus) + ".journal"));
        EXPECT_FALSE(file_exists(root.mirror_path(kBus) + ".committing"));
        return read_file(root.device_path(kBus));
    }

    // What a later program finds on the part.
    void expect_outcome(Outcome outcome) {
        // Without this the checks could be answered from the memory of the run and not from the
        // part.
        reset_state();
        ASSERT_EQ(lensunit_eeprom_init_read_only(size(), kBus), 0);
        EXPECT_EQ(lensunit_eeprom_get_version(), 0x0102);
        if (outcome == Outcome::formatted) {
            EXPECT_EQ(get_header_field(kKeySize), 0u);
            // An erased parameter block means that no field of the earlier calibration outlived
            // the format.
            EXPECT_EQ(in_memory_params(), Bytes(PARAM_BLOCK_SIZE, 0xFF));
            return;
        }
        EXPECT_STREQ(lensunit_eeprom_get_serialnumber(), "SN0042");
        EXPECT_STREQ(lensunit_eeprom_get_optics(), "qn226vx");
        EXPECT_EQ(lensunit_eeprom_get_calib_temp(), 23);
        EXPECT_EQ(lensunit_eeprom_get_focus_offset(), -12);
        EXPECT_EQ(lensunit_eeprom_get_zoom_offset(), 34);
        EXPECT_EQ(lensunit_eeprom_get_dpc_data_format(), 2);
        bool site = outcome == Outcome::calibrated_with_site;
        if (site) {
            EXPECT_STREQ(lensunit_eeprom_get_site_id(), "LAB3");
        } else {
            // A field never set reads as a null pointer, not as an empty string.
            EXPECT_EQ(lensunit_eeprom_get_site_id(), nullptr);
        }
        // Six plain fields (2 + 2 + 2 + 2 + 1 and the serial number's 6),
        // the site's 4, the blocks.
        uint32_t fields = 2 + 2 + 2 + 2 + 1 + 6 + (site ? 4 : 0);
        // The fields make 15 bytes, or 19 with the site, so the expected size is 392 or 396 with
        // the blocks of 300 and 77.
        EXPECT_EQ(get_header_field(kKeySize), fields + kDpc.size() + kMisc.size());
        EXPECT_EQ(lensunit_eeprom_get_dpc_checksum(), md5_hex(kDpc));
        EXPECT_EQ(lensunit_eeprom_get_misc_checksum(), md5_hex(kMisc));
        for (auto [kind, bytes] : {std::pair{BLOCK_DPC, &kDpc}, std::pair{BLOCK_MISC, &kMisc}}) {
            FILE *out = nullptr;
            // Given a null stream, the export supplies one itself, and the test has to close it.
            ASSERT_EQ(export_file(kind, &out), static_cast<int32_t>(bytes->size()));
            EXPECT_EQ(contents_of(out), *bytes);
            std::fclose(out);
        }
#ifdef LENSUNIT_HAVE_COMM_SIM
        int16_t temp = 0, focus = 0, zoom = 0;
        // The values reached the MCU in its own step, so they are read back from there; the two
        // outputs not needed are passed as null.
        ASSERT_EQ(lensunit_eeprom_read_mcu_eeprom(&temp, &focus, &zoom, nullptr, nullptr, kMcu), 0);
        EXPECT_EQ(temp, 23);
        EXPECT_EQ(focus, -12);
        EXPECT_EQ(zoom, 34);
#endif
    }
};

TEST_P(SeamsTest, EveryRunSucceedsAndEndsAsExpectedWithOrWithoutTransactions) {
    int rows = 0;
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        ++rows;
        // Keeps the bytes of the plain run, which expect_outcome then checks on the part itself.
        Bytes plain = run_all(row.steps);
        expect_outcome(row.outcome);
        SCOPED_TRACE("in transactions");
        ++rows;
        // Equal bytes carry the checks already made over to the transaction run, so expect_outcome
        // is not repeated.
        EXPECT_EQ(run_all(in_transactions(row.steps)), plain);
    }
    // Six rows, each run twice. Adding a row to kRows means raising this number by two.
    EXPECT_EQ(rows, 12);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SeamsTest, ::testing::Values(2048u, 0x20000u),
                         [](const auto &info) { return info.param == 2048u ? "2KiB" : "128KiB"; });

}  // namespace
