// SPDX-License-Identifier: MIT
#include "mcu/mcu_bus.h"

#include "image/message.h"
#include "lensunit_comm.h"

#include <cstdio>

namespace lensunit::mcu {

namespace {

// Per thread, like the last error: each sequence starts it afresh.
// Initial-exec, as the last error: no call into the loader for each access.
__attribute__((tls_model("initial-exec"))) thread_local McuFailure last_failure;

// The bus library call that failed at a step (not none), after the "bb_i2c_"
// the lines print before it.  Characters, not pointers: no relocation each.
const char *call_name(McuFailure::Step step) noexcept {
    static constexpr char kCalls[][6] = {"init", "read", "write", "close"};
    static_assert(static_cast<int>(McuFailure::Step::open) == 1 &&
                  static_cast<int>(McuFailure::Step::close) == 4);
    return kCalls[static_cast<int>(step) - 1];
}

}  // namespace

void report_mcu_failure() noexcept {
    const McuFailure &f = last_failure;
    if (f.step == McuFailure::Step::none) return;
    // What the failing call was about: a transfer's register, or the bus.
    char transfer[sizeof "register 255 of space 255"];
    const char *what =
        f.step == McuFailure::Step::open ? "bus not opened" : "every transfer answered";
    if (f.step == McuFailure::Step::read || f.step == McuFailure::Step::write) {
        std::snprintf(transfer, sizeof transfer, "register %u of space %u", f.reg, f.space);
        what = transfer;
    }
    fail(Error::mcu, "MCU failure: adapter %d, device %u, %s: bb_i2c_%s returned %d\n", f.adapter,
         f.dev, what, call_name(f.step), f.result);
}

void report_missing_record(const char *what) noexcept {
    fail_to(Error::bad_argument, "%s MCU EEPROM: no record given", what);
}

void McuSession::failed(McuFailure::Step step, uint8_t space, uint8_t reg, int result) noexcept {
    if (!failed_) last_failure = {step, adapter_, dev_, space, reg, result};
    failed_ = true;
}

int McuSession::open() noexcept {
    last_failure = {};
    adapter_ = bb_i2c_getadapter_nr();
    int rc = bb_i2c_init(adapter_);
    if (rc != 0) {
        failed(McuFailure::Step::open, 0, 0, rc);
        record_error(Error::mcu);
    }
    return rc;
}

void McuSession::read(uint8_t reg, uint8_t *byte) noexcept {
    if (int rc = bb_i2c_read(kSpace, reg, byte, dev_); rc != 0)
        failed(McuFailure::Step::read, kSpace, reg, rc);
}

void McuSession::write(uint8_t space, uint8_t reg, uint16_t value) noexcept {
    if (int rc = bb_i2c_write(space, reg, value, dev_); rc != 0)
        failed(McuFailure::Step::write, space, reg, rc);
}

int32_t McuSession::close() noexcept {
    if (int rc = bb_i2c_close(); rc != 0) failed(McuFailure::Step::close, 0, 0, rc);
    if (failed_) record_error(Error::mcu);
    return failed_ ? -1 : 0;
}

}  // namespace lensunit::mcu
