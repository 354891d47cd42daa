// SPDX-License-Identifier: MIT
// lensunit_eeprom_transaction_open follows begin, end and abort, and tells a
// caller whether an end that failed left the transaction to retry or abort.
#include "support/sim_root.h"

#include "internal.h"

using namespace lensunit;
using namespace lensunit::testing;

namespace {

using TransactionOpenTest = LibraryTest;

TEST_F(TransactionOpenTest, FollowsBeginEndAndAbort) {
    EXPECT_EQ(lensunit_eeprom_transaction_open(), 0);  // before init
    init_formatted(2048);
    EXPECT_EQ(lensunit_eeprom_transaction_open(), 0);
    ASSERT_EQ(lensunit_eeprom_transaction_begin(), 0);
    EXPECT_EQ(lensunit_eeprom_transaction_open(), 1);
    stderr_of([] { EXPECT_EQ(lensunit_eeprom_transaction_begin(), -1); });  // one is open
    EXPECT_EQ(lensunit_eeprom_transaction_open(), 1);
    ASSERT_EQ(lensunit_eeprom_transaction_end(), 0);
    EXPECT_EQ(lensunit_eeprom_transaction_open(), 0);
    ASSERT_EQ(lensunit_eeprom_transaction_begin(), 0);
    ASSERT_EQ(lensunit_eeprom_transaction_abort(), 0);
    EXPECT_EQ(lensunit_eeprom_transaction_open(), 0);
}

// Whatever rule a failed end follows, the call reports what it left: abort
// succeeds exactly when the call says a transaction is open.
TEST_F(TransactionOpenTest, AfterAFailedEndItSaysWhetherAbortHasOneToDrop) {
    init_formatted(2048);
    ASSERT_EQ(lensunit_eeprom_transaction_begin(), 0);
    ASSERT_EQ(lensunit_eeprom_set_calib_temp(7), 0);
    ASSERT_GT(lensunit_eeprom_store(), 0);
    Bytes mirror = read_file(root.mirror_path(2));
    mirror[0] ^= 0x01;  // another program's change: end fails with the conflict
    write_file(root.mirror_path(2), mirror);
    stderr_of([] { EXPECT_EQ(lensunit_eeprom_transaction_end(), -1); });
    ASSERT_EQ(lensunit_eeprom_last_error(), LENSUNIT_ERROR_CONFLICT);
    int open = lensunit_eeprom_transaction_open();
    int aborted = 0;
    stderr_of([&] { aborted = lensunit_eeprom_transaction_abort(); });
    EXPECT_EQ(aborted == 0, open == 1);
    EXPECT_EQ(lensunit_eeprom_transaction_open(), 0);
}

// The read-only session never has one.
TEST_F(TransactionOpenTest, ARefusedBeginOpensNone) {
    root.make_erased_device(2, 2048);
    ASSERT_EQ(lensunit_eeprom_init_read_only(2048, 2), 0);
    stderr_of([] { EXPECT_EQ(lensunit_eeprom_transaction_begin(), -1); });
    EXPECT_EQ(lensunit_eeprom_transaction_open(), 0);
}

}  // namespace
