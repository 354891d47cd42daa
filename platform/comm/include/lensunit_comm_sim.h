/* SPDX-License-Identifier: MIT */
/*
 * Controls of the simulated MCU behind the stand-in liblensunit-comm, for
 * tests.  The simulated MCU has 256 one-byte registers per register space and
 * device selector; a fresh one reads 0xFF everywhere.
 *
 * When the environment variable LENSUNIT_COMM_SIM_STATE names a file, the
 * registers live in that file, so that separate processes share one MCU: it
 * is read at bb_i2c_init and rewritten (under a lock, by an atomic rename) on
 * every register write.  An absent or empty file is a fresh MCU.  Without the
 * variable the registers live in the process's memory.
 *
 * The state file may also give the MCU a fault, in a line "fault NAME"
 * ('lensunit-eeprom sim fault CAM mcu=NAME' writes it): silent (bb_i2c_init
 * returns -110, as for an MCU that never answers), nack (the bus opens, every
 * transfer returns -121) or slow (every transfer takes 20 ms longer).
 */
#ifndef LENSUNIT_COMM_SIM_H
#define LENSUNIT_COMM_SIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The adapter number bb_i2c_getadapter_nr reports; bb_i2c_init refuses others. */
#define LENSUNIT_COMM_SIM_ADAPTER 1

/* A fresh MCU (the state file, if any, is removed), the bus closed, no
 * failures pending and an empty log.  Returns 0, or -1 when the state file
 * could not be removed. */
int lensunit_comm_sim_reset(void);

/* Register access past the bus: no log entry, no failure injection. */
int lensunit_comm_sim_set_register(uint8_t space, uint8_t reg, uint8_t value, uint8_t dev);
/* The register's byte, or -1 when the state file cannot be read. */
int lensunit_comm_sim_get_register(uint8_t space, uint8_t reg, uint8_t dev);

/* Every later bb_i2c_init returns result and leaves the bus closed; 0 lets
 * them succeed again. */
void lensunit_comm_sim_fail_init(int result);
/* The nth bb_i2c_read (or write) from now on returns -1 without transferring;
 * 0 cancels. */
void lensunit_comm_sim_fail_read(unsigned int nth);
void lensunit_comm_sim_fail_write(unsigned int nth);
/* Non-zero: every later bb_i2c_close returns -1 (the bus is released anyway). */
void lensunit_comm_sim_fail_close(int fail);

/* 1 while the bus is open. */
int lensunit_comm_sim_is_open(void);

/* The log of bus calls since the last reset, in order. */
enum lensunit_comm_sim_kind {
    LENSUNIT_COMM_SIM_INIT,  /* value: the adapter */
    LENSUNIT_COMM_SIM_READ,  /* value: the byte read (0 when refused) */
    LENSUNIT_COMM_SIM_WRITE, /* value: as passed */
    LENSUNIT_COMM_SIM_CLOSE
};

struct lensunit_comm_sim_transfer {
    enum lensunit_comm_sim_kind kind;
    uint8_t space;
    uint8_t reg;
    uint16_t value;
    uint8_t dev;
    int result; /* what the call returned */
};

size_t lensunit_comm_sim_log_size(void);
/* Empties the log; registers and pending failures stay. */
void lensunit_comm_sim_clear_log(void);
/* Copies entry index to *out; -1 when there is no such entry. */
int lensunit_comm_sim_log_entry(size_t index, struct lensunit_comm_sim_transfer *out);

#ifdef __cplusplus
}
#endif

#endif /* LENSUNIT_COMM_SIM_H */
