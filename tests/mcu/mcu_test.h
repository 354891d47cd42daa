/* SPDX-License-Identifier: MIT */
// Fixture for the MCU tests: a formatted image on a simulated camera and a
// fresh simulated MCU, with helpers to set its registers and read its log.
#pragma once

#include "internal.h"
#include "lensunit_comm_sim.h"
#include "support/sim_root.h"

#include <cstdint>
#include <vector>

namespace lensunit::testing {

inline constexpr int16_t kDev = 0x1234;    // selector callers pass
inline constexpr uint8_t kBusDev = 0x34;   // what reaches the bus
inline constexpr uint8_t kSpace = 9;

using Transfer = lensunit_comm_sim_transfer;

std::vector<Transfer> bus_log();
std::vector<Transfer> bus_log_of(lensunit_comm_sim_kind kind);
// Register numbers of the logged reads or writes, in order.
std::vector<int> registers_of(lensunit_comm_sim_kind kind);

// A 16-bit value in two calibration registers, low byte first.
void set_mcu_word(uint8_t low_reg, uint16_t value, uint8_t dev = kBusDev);
uint16_t mcu_word(uint8_t low_reg, uint8_t dev = kBusDev);
void set_mcu_marker(uint8_t low, uint8_t high, uint8_t dev = kBusDev);

uint16_t block_marker();

class McuTest : public LibraryTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace lensunit::testing
