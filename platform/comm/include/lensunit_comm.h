/* SPDX-License-Identifier: MIT */
/*
 * liblensunit-comm - register access to the lens unit's microcontroller.
 *
 * Each transaction is bb_i2c_init(bb_i2c_getadapter_nr()), any number of
 * register reads and writes, then bb_i2c_close().  Every call returns 0 on
 * success and a negative value on failure; transfers are refused while the
 * bus is not open.
 */
#ifndef LENSUNIT_COMM_H
#define LENSUNIT_COMM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The adapter the MCU hangs on, to be passed to bb_i2c_init. */
int bb_i2c_getadapter_nr(void);
int bb_i2c_init(int adapter);
/* Stores the byte of register reg of register space `space` at buffer[0]. */
int bb_i2c_read(uint8_t space, uint8_t reg, uint8_t *buffer, uint8_t dev);
/* Writes the low byte of value to the register. */
int bb_i2c_write(uint8_t space, uint8_t reg, uint16_t value, uint8_t dev);
int bb_i2c_close(void);

#ifdef __cplusplus
}
#endif

#endif /* LENSUNIT_COMM_H */
