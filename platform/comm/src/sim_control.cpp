// SPDX-License-Identifier: MIT
// The test controls of the simulated MCU.
#include "export.h"
#include "lensunit_comm_sim.h"
#include "simulator.h"

using lensunit_comm::simulator;

// Offers the simulator's test controls as C functions on the same process-wide Simulator that
// serves the bus calls, so a failure armed here strikes a later bus call, and that call shows up
// in the log read here. Registers can be set and read here with the bus closed.
extern "C" LENSUNIT_COMM_EXPORT int lensunit_comm_sim_reset(void) { return simulator().reset(); }

extern "C" LENSUNIT_COMM_EXPORT int lensunit_comm_sim_set_register(uint8_t space, uint8_t reg,
                                                                   uint8_t value, uint8_t dev) {
    return simulator().set_register(space, reg, value, dev);
}

extern "C" LENSUNIT_COMM_EXPORT int lensunit_comm_sim_get_register(uint8_t space, uint8_t reg,
                                                                   uint8_t dev) {
    return simulator().get_register(space, reg, dev);
}

extern "C" LENSUNIT_COMM_EXPORT void lensunit_comm_sim_fail_init(int result) {
    simulator().fail_init(result);
}

// Counted from the reads made so far: after 5 reads, nth 2 fails the 7th and the 8th works again.
extern "C" LENSUNIT_COMM_EXPORT void lensunit_comm_sim_fail_read(unsigned int nth) {
    simulator().fail_read(nth);
}

extern "C" LENSUNIT_COMM_EXPORT void lensunit_comm_sim_fail_write(unsigned int nth) {
    simulator().fail_write(nth);
}

extern "C" LENSUNIT_COMM_EXPORT void lensunit_comm_sim_fail_close(int fail) {
    simulator().fail_close(fail != 0);
}

extern "C" LENSUNIT_COMM_EXPORT int lensunit_comm_sim_is_open(void) {
    return simulator().is_open() ? 1 : 0;
}

extern "C" LENSUNIT_COMM_EXPORT size_t lensunit_comm_sim_log_size(void) {
    return simulator().log().size();
}

extern "C" LENSUNIT_COMM_EXPORT void lensunit_comm_sim_clear_log(void) {
    simulator().clear_log();
}

extern "C" LENSUNIT_COMM_EXPORT int lensunit_comm_sim_log_entry(
    size_t index, struct lensunit_comm_sim_transfer *out) {
    // Held by reference to avoid copying the log; with 3 entries, index 2 is copied and index 3
    // gives -1 with *out untouched.
    const auto &log = simulator().log();
    if (out == nullptr || index >= log.size()) return -1;
    *out = log[index];
    return 0;
}
