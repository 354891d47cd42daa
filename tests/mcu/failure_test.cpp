// SPDX-License-Identifier: MIT
// Bus failures: a bus that cannot be opened, a transfer failing in the middle
// of a sequence, a failing close.  Failures are collected, the sequence runs
// to the close, and nothing reaches the caller's outputs.
#include "mcu_test.h"

#include <cstring>
#include <string>

namespace lensunit::testing {
namespace {

// These are compared with the whole of stderr, so an extra or missing line fails a test. A sync
// that fails while it is still comparing prints the read line, not the write line.
constexpr char kReadFailure[] = "Failed to read data from MCU eeprom\n";
constexpr char kMagicFailure[] = "Failed to read magic number from MCU eeprom\n";
constexpr char kWriteFailure[] = "Failed to write data to MCU eeprom\n";

// The line after each failure line: where the sequence failed first.
std::string bus_not_opened(int result) {
    // The device number is printed in decimal, so kBusDev 0x34 appears as 52. For result -5 the
    // line ends in "bb_i2c_init returned -5".
    return "MCU failure: adapter 1, device " + std::to_string(kBusDev) +
           ", bus not opened: bb_i2c_init returned " + std::to_string(result) + "\n";
}
// Only the first failing register is named, even when the sequence goes on after it. Register 30
// with bb_i2c_read gives "register 30 of space 9: bb_i2c_read returned -1".
std::string failed_register(int reg, const char *call) {
    return "MCU failure: adapter 1, device " + std::to_string(kBusDev) + ", register " +
           std::to_string(reg) + " of space 9: " + call + " returned -1\n";
}

// Five different starting values, so that untouched() notices a write to any one output, and also
// two outputs being swapped.
struct Outputs {
    int16_t calib = 11, focus = 12, zoom = 13, zoom1 = 14, zoom2 = 15;

    int32_t read() {
        return lensunit_eeprom_read_mcu_eeprom(&calib, &focus, &zoom, &zoom1, &zoom2, kDev);
    }
    bool untouched() const {
        return calib == 11 && focus == 12 && zoom == 13 && zoom1 == 14 && zoom2 == 15;
    }
};

// A failing open may report -1 or another negative value; both are failures.
class BusClosedTest : public McuTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        McuTest::SetUp();
        // An offset of 5 makes the block differ from a fresh MCU, so a sync has something to write
        // and an empty write log means something.
        ASSERT_EQ(lensunit_eeprom_set_focus_offset(5), 0);
        lensunit_comm_sim_fail_init(GetParam());
    }
    // Only the refused open reached the bus.
    static void expect_only_the_open() {
        auto log = bus_log();
        // Exactly one entry also means that no close follows a refused open.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].kind, LENSUNIT_COMM_SIM_INIT);
    }
};

TEST_P(BusClosedTest, PublicReadReportsAndLeavesTheOutputsAlone) {
    Outputs out;
    int32_t result = 0;
    EXPECT_EQ(stderr_of([&] { result = out.read(); }), kReadFailure + bus_not_opened(GetParam()));
    // The read hands back the open's own result, so -5 stays -5. The sync below returns -1 for
    // both parameters.
    EXPECT_EQ(result, GetParam());
    EXPECT_TRUE(out.untouched());
    expect_only_the_open();
}

TEST_P(BusClosedTest, MagicReadReportsAndLeavesTheMarkerAlone) {
    uint16_t marker = 0x4242;
    int32_t result = 0;
    EXPECT_EQ(stderr_of([&] { result = lensunit_eeprom_read_mcu_eeprom_magic(&marker, kDev); }),
              kMagicFailure + bus_not_opened(GetParam()));
    EXPECT_EQ(result, GetParam());
    EXPECT_EQ(marker, 0x4242);
    // The public call keeps the caller's marker on failure, while the internal one sets its output
    // to 0 first. The second refused open also shows that the forced failure lasts for more than
    // one call.
    uint16_t internal = 0x4242;
    EXPECT_EQ(read_mcu_eeprom_magic(&internal, kDev), GetParam());
    EXPECT_EQ(internal, 0) << "the internal read clears its output";
}

TEST_P(BusClosedTest, SyncReportsAndWritesNothing) {
    const lensunit_param_block before = eeprom_state.param;
    int32_t result = 0;
    // A sync reads the MCU first to compare it with the block, which is why an unopened bus is
    // reported with the read line.
    EXPECT_EQ(stderr_of([&] { result = lensunit_eeprom_write_mcu_eeprom(kDev); }),
              kReadFailure + bus_not_opened(GetParam()));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(std::memcmp(&before, &eeprom_state.param, sizeof before), 0);
    expect_only_the_open();
}

TEST_P(BusClosedTest, WriteFailsBeforeMarkingTheRecord) {
    lensunit_param_block record;
    // Filling the record with 0xFF makes a marker set too early visible, since both marker bytes
    // must still be 0xFF after the failed open.
    std::memset(&record, 0xFF, sizeof record);
    EXPECT_EQ(write_mcu_eeprom(&record, kDev), -1);
    EXPECT_EQ(record.mcu_led_marker[0], 0xFF);
    EXPECT_EQ(record.mcu_led_marker[1], 0xFF);
    expect_only_the_open();
}

// Two values are needed: with -1 alone, a result passed through could not be told from a fixed -1.
INSTANTIATE_TEST_SUITE_P(InitResults, BusClosedTest, ::testing::Values(-1, -5));

class TransferFailureTest : public McuTest {
protected:
    void SetUp() override {
        McuTest::SetUp();
        // With this marker the read takes its offsets from registers 30 to 37, which the register
        // numbers expected below rely on.
        set_mcu_marker(0xCC, 0xCC);
    }
};

TEST_F(TransferFailureTest, FailingReadStillRunsEveryReadAndTheClose) {
    // The argument counts reads from 1. The order is 3, 4, 0, 1, 30, so the fifth read is register
    // 30.
    lensunit_comm_sim_fail_read(5);  // register 30, the first offset
    Outputs out;
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(out.read(), -1); }),
              kReadFailure + failed_register(30, "bb_i2c_read"));
    EXPECT_TRUE(out.untouched());
    // All twelve reads are logged, the seven after the failed one included.
    EXPECT_EQ(registers_of(LENSUNIT_COMM_SIM_READ),
              (std::vector<int>{3, 4, 0, 1, 30, 31, 32, 33, 34, 35, 36, 37}));
    EXPECT_EQ(bus_log().back().kind, LENSUNIT_COMM_SIM_CLOSE);
    EXPECT_EQ(lensunit_comm_sim_is_open(), 0);
}

TEST_F(TransferFailureTest, FailingReadBeforeASyncWritesNothing) {
    ASSERT_EQ(lensunit_eeprom_set_focus_offset(5), 0);
    // Register 4 is the second read. The comparison is then incomplete, so the sync must not
    // write, although the focus offset differs.
    lensunit_comm_sim_fail_read(2);  // register 4
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(lensunit_eeprom_write_mcu_eeprom(kDev), -1); }),
              kReadFailure + failed_register(4, "bb_i2c_read"));
    EXPECT_TRUE(bus_log_of(LENSUNIT_COMM_SIM_WRITE).empty());
}

TEST_F(TransferFailureTest, FailingWriteStillRunsEveryWriteAndTheClose) {
    ASSERT_EQ(lensunit_eeprom_set_focus_offset(5), 0);
    lensunit_comm_sim_fail_write(2);  // marker high byte
    // No read is made to fail here, so the comparison finishes and the sync reaches its writes.
    lensunit_comm_sim_fail_read(0);

    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(lensunit_eeprom_write_mcu_eeprom(kDev), -1); }),
              kWriteFailure + failed_register(1, "bb_i2c_write"));

    auto writes = bus_log_of(LENSUNIT_COMM_SIM_WRITE);
    // This is the same number of writes as in a sync that succeeds, so the failure at the second
    // one did not cut the sequence short.
    ASSERT_EQ(writes.size(), 17u);
    EXPECT_EQ(writes[1].result, -1);
    EXPECT_EQ(bus_log().back().kind, LENSUNIT_COMM_SIM_CLOSE);
    // The other writes landed; nothing is rolled back.
    EXPECT_EQ(lensunit_comm_sim_get_register(kSpace, 0, kBusDev), 0xBB);
    // Register 1 still holds the 0xCC from SetUp because its write was the one that failed.
    EXPECT_EQ(lensunit_comm_sim_get_register(kSpace, 1, kBusDev), 0xCC);
    EXPECT_EQ(mcu_word(5), 5);
}

TEST_F(TransferFailureTest, FailingCloseFailsEveryCall) {
    // The setting stays on for all three calls below. Every transfer succeeds, yet each call must
    // fail on the close alone.
    lensunit_comm_sim_fail_close(1);
    lensunit_param_block record;
    std::memset(&record, 0xFF, sizeof record);
    EXPECT_EQ(read_mcu_eeprom(&record, kDev), -1);
    EXPECT_EQ(write_mcu_eeprom(&record, kDev), -1);
    uint16_t marker = 0x4242;
    int32_t result = 0;
    EXPECT_EQ(stderr_of([&] { result = lensunit_eeprom_read_mcu_eeprom_magic(&marker, kDev); }),
              std::string(kMagicFailure) + "MCU failure: adapter 1, device " +
                  std::to_string(kBusDev) + ", every transfer answered: bb_i2c_close returned -1\n");
    EXPECT_EQ(result, -1);
    // The marker was read without error, but it is handed over only once the close has succeeded.
    EXPECT_EQ(marker, 0x4242);
    EXPECT_EQ(lensunit_comm_sim_is_open(), 0) << "a failed close still releases the bus";
}

}  // namespace
}  // namespace lensunit::testing
