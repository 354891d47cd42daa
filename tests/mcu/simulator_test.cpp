// SPDX-License-Identifier: MIT
// The simulated MCU behind the stand-in bus library, driven through the bus
// calls the library uses.
#include "lensunit_comm.h"
#include "mcu_test.h"

#include <cstdlib>

namespace lensunit::testing {
namespace {

// Pins down the simulator's own behaviour, on which the other MCU tests rely. Transfers need an
// open bus, a second open or close is refused, registers start at 0xFF and hold one byte, and the
// state file is checked when the bus is opened.
class SimulatorTest : public McuTest {};

TEST_F(SimulatorTest, RefusesTransfersWhileTheBusIsClosed) {
    uint8_t byte = 0x42;
    EXPECT_EQ(bb_i2c_read(kSpace, 5, &byte, kBusDev), -1);
    // A refused read must leave the caller's byte as it was.
    EXPECT_EQ(byte, 0x42);
    EXPECT_EQ(bb_i2c_write(kSpace, 5, 0x10, kBusDev), -1);
    // The register is looked up past the closed bus, which shows that the refused write stored
    // nothing.
    EXPECT_EQ(lensunit_comm_sim_get_register(kSpace, 5, kBusDev), 0xFF);
    EXPECT_EQ(bb_i2c_close(), -1);

    ASSERT_EQ(bb_i2c_init(bb_i2c_getadapter_nr()), 0);
    EXPECT_EQ(bb_i2c_init(bb_i2c_getadapter_nr()), -1) << "already open";
    ASSERT_EQ(bb_i2c_close(), 0);
    EXPECT_EQ(bb_i2c_read(kSpace, 5, &byte, kBusDev), -1) << "closed again";
    EXPECT_EQ(bb_i2c_init(bb_i2c_getadapter_nr() + 1), -1) << "no MCU on that adapter";
}

TEST_F(SimulatorTest, FreshRegistersReadFFAndWritesKeepTheLowByte) {
    ASSERT_EQ(bb_i2c_init(bb_i2c_getadapter_nr()), 0);
    uint8_t byte = 0;
    for (uint8_t space : {0, 1, 9, 255}) {
        ASSERT_EQ(bb_i2c_read(space, 37, &byte, 0), 0);
        EXPECT_EQ(byte, 0xFF);
    }
    // The value argument is wider than a register: 0xFFFE is accepted and 0xFE is kept. Library
    // writes depend on this, since they send sign-extended high bytes.
    EXPECT_EQ(bb_i2c_write(kSpace, 6, 0xFFFE, kBusDev), 0);
    EXPECT_EQ(bb_i2c_read(kSpace, 6, &byte, kBusDev), 0);
    EXPECT_EQ(byte, 0xFE);
    // Each space and selector has registers of its own.
    EXPECT_EQ(bb_i2c_read(1, 6, &byte, kBusDev), 0);
    EXPECT_EQ(byte, 0xFF);
    EXPECT_EQ(bb_i2c_read(kSpace, 6, &byte, kBusDev + 1), 0);
    EXPECT_EQ(byte, 0xFF);
    EXPECT_EQ(bb_i2c_close(), 0);
}

TEST_F(SimulatorTest, EmptyStateFileIsAFreshMcuAndAMalformedOneRefusesTheBus) {
    const std::string state = root.dir() + "/mcu-state";
    ::setenv("LENSUNIT_COMM_SIM_STATE", state.c_str(), 1);
    write_file(state, {});
    ASSERT_EQ(bb_i2c_init(bb_i2c_getadapter_nr()), 0);
    uint8_t byte = 0;
    EXPECT_EQ(bb_i2c_read(kSpace, 0, &byte, kBusDev), 0);
    EXPECT_EQ(byte, 0xFF);
    EXPECT_EQ(bb_i2c_close(), 0);

    const std::string garbage = "09 34 05\n";
    write_file(state, Bytes(garbage.begin(), garbage.end()));
    // A failed open must also leave the bus closed, or later transfers would run on a state that
    // was never loaded.
    EXPECT_EQ(bb_i2c_init(bb_i2c_getadapter_nr()), -1);
    EXPECT_EQ(lensunit_comm_sim_is_open(), 0);
}

}  // namespace
}  // namespace lensunit::testing
