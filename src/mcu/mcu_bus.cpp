// SPDX-License-Identifier: MIT
#include "mcu/mcu_bus.h"

#include "image/message.h"
#include "lensunit_comm.h"

namespace lensunit::mcu {

// Wraps one bus transaction with the device in dev_: a failed open is recorded at once, while a
// failed read or write only sets failed_, which close turns into one recorded error and a -1
// result.
int McuSession::open() noexcept {
    int rc = bb_i2c_init(bb_i2c_getadapter_nr());
    if (rc != 0) record_error(Error::mcu);
    return rc;
}

void McuSession::read(uint8_t reg, uint8_t *byte) noexcept {
    if (bb_i2c_read(kSpace, reg, byte, dev_) != 0) failed_ = true;
}

void McuSession::write(uint8_t space, uint8_t reg, uint16_t value) noexcept {
    if (bb_i2c_write(space, reg, value, dev_) != 0) failed_ = true;
}

int32_t McuSession::close() noexcept {
    if (bb_i2c_close() != 0) failed_ = true;
    if (failed_) record_error(Error::mcu);
    return failed_ ? -1 : 0;
}

}  // namespace lensunit::mcu
