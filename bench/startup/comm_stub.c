/* SPDX-License-Identifier: MIT */
/* A stand-in for the device's own liblensunit-comm with nothing behind it:
 * the programs measured never reach the MCU, so only its loading counts.
 * (The simulator stand-in the build makes is C++ and would add its runtime.) */
#include <lensunit_comm.h>

int bb_i2c_getadapter_nr(void) { return -1; }
int bb_i2c_init(int adapter) { (void)adapter; return -1; }
int bb_i2c_read(uint8_t space, uint8_t reg, uint8_t *buffer, uint8_t dev) {
    (void)space, (void)reg, (void)buffer, (void)dev;
    return -1;
}
int bb_i2c_write(uint8_t space, uint8_t reg, uint16_t value, uint8_t dev) {
    (void)space, (void)reg, (void)value, (void)dev;
    return -1;
}
int bb_i2c_close(void) { return -1; }
