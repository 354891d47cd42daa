// SPDX-License-Identifier: MIT
// The bus calls of liblensunit-comm, answered by the simulated MCU.
#include "export.h"
#include "lensunit_comm.h"
#include "simulator.h"

using lensunit_comm::simulator;

// Forwards the C bus calls to the one process-wide Simulator, so the open flag, registers, pending
// failures and call log are shared with the test controls. Reads and writes succeed only between a
// successful init and the close that ends it.
extern "C" LENSUNIT_COMM_EXPORT int bb_i2c_getadapter_nr(void) { return LENSUNIT_COMM_SIM_ADAPTER; }

extern "C" LENSUNIT_COMM_EXPORT int bb_i2c_init(int adapter) { return simulator().init(adapter); }

extern "C" LENSUNIT_COMM_EXPORT int bb_i2c_read(uint8_t space, uint8_t reg, uint8_t *buffer,
                                                uint8_t dev) {
    return simulator().read(space, reg, buffer, dev);
}

extern "C" LENSUNIT_COMM_EXPORT int bb_i2c_write(uint8_t space, uint8_t reg, uint16_t value,
                                                 uint8_t dev) {
    return simulator().write(space, reg, value, dev);
}

extern "C" LENSUNIT_COMM_EXPORT int bb_i2c_close(void) { return simulator().close(); }
