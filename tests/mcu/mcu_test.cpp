// SPDX-License-Identifier: MIT
#include "mcu_test.h"

#include <cstdlib>

namespace lensunit::testing {

// Copies the simulator's transfer log out whole, filters it by kind and reduces it to register
// numbers, each step building on the one before. The word helpers split and join 16-bit values
// across two neighbouring 8-bit registers. The fixture resets the simulator before it formats the
// image, so a test starts from a fresh MCU.
std::vector<Transfer> bus_log() {
    std::vector<Transfer> log(lensunit_comm_sim_log_size());
    for (std::size_t i = 0; i < log.size(); ++i) lensunit_comm_sim_log_entry(i, &log[i]);
    return log;
}

std::vector<Transfer> bus_log_of(lensunit_comm_sim_kind kind) {
    std::vector<Transfer> matching;
    for (const Transfer &t : bus_log())
        if (t.kind == kind) matching.push_back(t);
    return matching;
}

std::vector<int> registers_of(lensunit_comm_sim_kind kind) {
    std::vector<int> regs;
    for (const Transfer &t : bus_log_of(kind)) regs.push_back(t.reg);
    return regs;
}

void set_mcu_word(uint8_t low_reg, uint16_t value, uint8_t dev) {
    // Low byte first: 0x0105 at register 5 puts 0x05 in 5 and 0x01 in 6. A failed ASSERT leaves
    // only this helper, not the calling test.
    ASSERT_EQ(lensunit_comm_sim_set_register(kSpace, low_reg, value & 0xFF, dev), 0);
    ASSERT_EQ(lensunit_comm_sim_set_register(kSpace, low_reg + 1, value >> 8, dev), 0);
}

uint16_t mcu_word(uint8_t low_reg, uint8_t dev) {
    return static_cast<uint16_t>(lensunit_comm_sim_get_register(kSpace, low_reg, dev) |
                                 lensunit_comm_sim_get_register(kSpace, low_reg + 1, dev) << 8);
}

void set_mcu_marker(uint8_t low, uint8_t high, uint8_t dev) {
    set_mcu_word(0, static_cast<uint16_t>(low | high << 8), dev);
}

uint16_t block_marker() {
    const auto &param = eeprom_state.param;
    return static_cast<uint16_t>(param.mcu_led_marker[0] | param.mcu_led_marker[1] << 8);
}

void McuTest::SetUp() {
    ::unsetenv("LENSUNIT_COMM_SIM_STATE");
    // The variable is cleared first so that the reset does not act on a state file named in the
    // environment.
    ASSERT_EQ(lensunit_comm_sim_reset(), 0);
    LibraryTest::SetUp();
    init_formatted(2048);
}

void McuTest::TearDown() {
    ::unsetenv("LENSUNIT_COMM_SIM_STATE");
    lensunit_comm_sim_reset();
    LibraryTest::TearDown();
}

}  // namespace lensunit::testing
