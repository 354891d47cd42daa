/* SPDX-License-Identifier: MIT */
// The simulated MCU as the bus calls see it: its registers, whether the bus
// is open, the failures a test asked for, and the log of calls.
#pragma once

#include "lensunit_comm_sim.h"
#include "registers.h"

#include <cstdint>
#include <vector>

namespace lensunit_comm {

struct Faults {
    int init_result = 0;
    unsigned long failing_read = 0;  // ordinal of the read that fails; 0 for none
    unsigned long failing_write = 0;
    bool close_fails = false;
};

class Simulator {
public:
    int init(int adapter);
    int read(uint8_t space, uint8_t reg, uint8_t *buffer, uint8_t dev);
    int write(uint8_t space, uint8_t reg, uint16_t value, uint8_t dev);
    int close();

    int reset();
    int set_register(uint8_t space, uint8_t reg, uint8_t value, uint8_t dev);
    int get_register(uint8_t space, uint8_t reg, uint8_t dev);

    void fail_init(int result) noexcept { faults_.init_result = result; }
    void fail_read(unsigned nth) noexcept { faults_.failing_read = nth ? reads_ + nth : 0; }
    void fail_write(unsigned nth) noexcept { faults_.failing_write = nth ? writes_ + nth : 0; }
    void fail_close(bool fail) noexcept { faults_.close_fails = fail; }

    bool is_open() const noexcept { return open_; }
    const std::vector<lensunit_comm_sim_transfer> &log() const noexcept { return log_; }
    void clear_log() noexcept { log_.clear(); }

private:
    int logged(lensunit_comm_sim_kind kind, uint8_t space, uint8_t reg, uint16_t value,
               uint8_t dev, int result);
    bool store(uint8_t space, uint8_t reg, uint8_t value, uint8_t dev);
    int transfer_fault() const;

    RegisterFile registers_;
    bool open_ = false;
    Faults faults_;
    unsigned long reads_ = 0;  // bb_i2c_read calls so far
    unsigned long writes_ = 0;
    std::vector<lensunit_comm_sim_transfer> log_;
};

Simulator &simulator() noexcept;

}  // namespace lensunit_comm
