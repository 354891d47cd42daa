// SPDX-License-Identifier: MIT
// The message handler and the last error beyond the bad-input table: lines
// printed again once the handler is taken away, a notice that is no failure,
// a commit that does not read back, and a last error kept per thread.
#include "support/fake_device.h"
#include "support/message_log.h"
#include "support/sim_root.h"

#include "image/message.h"
#include "internal.h"

#include <cstdio>
#include <set>
#include <string>
#include <thread>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

using MessageTest = LibraryTest;

TEST_F(MessageTest, WithTheHandlerTakenAwayLinesArePrintedAsBefore) {
    init_formatted(2048);
    {
        // The handler goes with this object at the end of the inner block, and the calls after it
        // must print again.
        MessageLog log;
        // Ten characters, one more than a serial number may have.
        lensunit_eeprom_set_serialnumber("0123456789");
        ASSERT_EQ(log.lines().size(), 1u);
    }
    std::string err, out;
    err = stderr_of([&] {
        out = stdout_of([&] {
            EXPECT_EQ(lensunit_eeprom_set_serialnumber("0123456789"), -1);
            EXPECT_EQ(lensunit_eeprom_set_misc_data_format(9), -1);
        });
    });
    // Compared in full: the line heard by the handler earlier must not turn up here as well. The
    // format message has no line end, unlike this one.
    EXPECT_EQ(err, "Failed to set serialnumber: longer than 9 characters\n");
    EXPECT_EQ(out, "Invalid misc data format");
}

TEST_F(MessageTest, AMirrorSetAsideIsANoticeAndNoFailure) {
    root.make_device(2, pattern(2048, 3));
    // A mirror of 100 bytes beside a device of 2048 cannot belong to it. The init is expected to
    // set it aside and succeed.
    write_file(root.mirror_path(2), pattern(100, 9));
    record_error(Error::none);
    MessageLog log;
    std::string err = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_init(2048, 2), 0); });
    EXPECT_EQ(err, "");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, LENSUNIT_MESSAGE_NOTICE);
    const std::string &line = log.lines()[0].line;
    // rfind with position 0 can match at the start alone, which makes it a test for a prefix.
    EXPECT_EQ(line.rfind("Mirror " + root.mirror_path(2) + " holds 100 bytes, not the 2048", 0), 0u)
        << line;
    EXPECT_NE(line.find(": moved to "), std::string::npos) << line;
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_NONE);
}

TEST_F(MessageTest, ACommitThatDoesNotReadBackIsAVerifyMismatch) {
    init_formatted(2048);
    // Takes the place of the device after the init and drops what is written, so reading back
    // shows the old bytes.
    FakeDevice device(root.device_path(2), DeviceFault::ignores_writes);
    MessageLog log;
    EXPECT_EQ(lensunit_eeprom_writeback(2), -1);
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_VERIFY_MISMATCH);
    // No system call failed; the bytes merely differ, so there is no system error to report.
    EXPECT_EQ(lensunit_eeprom_last_errno(), 0);
    ASSERT_FALSE(log.lines().empty());
    // Other lines may come before it, so the last one is checked.
    EXPECT_EQ(log.lines().back().level, LENSUNIT_MESSAGE_ERROR);
    EXPECT_EQ(log.lines().back().line.rfind("Failed to verify EEPROM ", 0), 0u);
}

// An import that finds its block present returns 0, as an empty file does;
// only the last error tells them apart.
TEST_F(MessageTest, AnImportOfAPresentBlockIsTold) {
    init_formatted(2048);
    FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    record_error(Error::none);
    EXPECT_EQ(lensunit_eeprom_set_dpc_data(file), 0);
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_NONE);
    std::fputs("dpc", file);
    // Puts the three bytes into the file before the library reads it by its descriptor.
    std::fflush(file);
    EXPECT_EQ(lensunit_eeprom_set_dpc_data(file), 3);
    EXPECT_EQ(lensunit_eeprom_set_dpc_data(file), 0);
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_BLOCK_PRESENT);
    std::fclose(file);
}

TEST_F(MessageTest, TheLastErrorOutlivesSuccessesAndBelongsToItsThread) {
    init_formatted(2048);
    MessageLog log;
    // The failure comes first and the success after it must leave the recorded error in place.
    EXPECT_EQ(lensunit_eeprom_set_optics("none"), -1);
    EXPECT_EQ(lensunit_eeprom_set_optics("qn214vx"), 0);
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_BAD_ARGUMENT);

    // -1 is no error code, so a value that the thread failed to set would show.
    int32_t seen_there = -1, left_there = -1;
    std::thread other([&] {
        seen_there = lensunit_eeprom_last_error();
        // Bus 3 is not the initialised bus 2, which gives this thread a failure of its own.
        lensunit_eeprom_discard(3);
        left_there = lensunit_eeprom_last_error();
    });
    // The two values may be read once the thread has ended, not before.
    other.join();
    EXPECT_EQ(seen_there, LENSUNIT_ERROR_NONE);
    EXPECT_EQ(left_there, LENSUNIT_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(lensunit_eeprom_store(), PARAM_BLOCK_SIZE);
    EXPECT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_BAD_ARGUMENT);
}

TEST(ErrorNames, EveryCodeHasItsOwnNameAndUnknownCodesNone) {
    std::set<std::string> names;
    for (int32_t code = LENSUNIT_ERROR_NONE; code <= LENSUNIT_ERROR_NO_MEMORY; ++code) {
        const char *name = lensunit_eeprom_error_name(code);
        ASSERT_NE(name, nullptr) << code;
        names.insert(name);
    }
    // The set drops duplicates: two codes sharing a name would make it smaller than the number of
    // codes, which run from 0 without a gap.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(LENSUNIT_ERROR_NO_MEMORY + 1));
    EXPECT_STREQ(lensunit_eeprom_error_name(LENSUNIT_ERROR_NONE), "none");
    EXPECT_STREQ(lensunit_eeprom_error_name(LENSUNIT_ERROR_BAD_ARGUMENT), "bad-argument");
    // One step outside either end of the range gives null, not a placeholder name.
    EXPECT_EQ(lensunit_eeprom_error_name(-1), nullptr);
    EXPECT_EQ(lensunit_eeprom_error_name(LENSUNIT_ERROR_NO_MEMORY + 1), nullptr);
}

}  // namespace
