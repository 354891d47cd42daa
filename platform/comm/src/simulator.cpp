// SPDX-License-Identifier: MIT
#include "simulator.h"

#include "state_file.h"

#include <time.h>

namespace lensunit_comm {

// Runs the simulated MCU for both the bus calls and the test controls, on one instance created at
// first use. A successful init opens the bus, first loading the state file if one is named; reads
// then answer from registers_ in memory, while writes go through store. Bus calls return by way of
// logged, so refused ones are recorded too.
Simulator &simulator() noexcept {
    static Simulator instance;
    return instance;
}

namespace {

// What the bus calls return for a faulty MCU: no answer at all (the
// kernel's "timed out") and a refused transfer ("remote I/O error").
constexpr int kSilentResult = -110;
constexpr int kNackResult = -121;
// How much longer a slow MCU takes over each transfer.
constexpr long kSlowNanoseconds = 20'000'000;

void pause_slow_transfer() {
    timespec wait{0, kSlowNanoseconds};
    while (::nanosleep(&wait, &wait) != 0) {
    }
}

}  // namespace

// The fault of the state file's MCU, applied to one transfer: the result it
// forces, or 0 to let the transfer run.
int Simulator::transfer_fault() const {
    const std::string &fault = registers_.fault();
    if (fault == "nack") return kNackResult;
    if (fault == "slow") pause_slow_transfer();
    return 0;
}

int Simulator::logged(lensunit_comm_sim_kind kind, uint8_t space, uint8_t reg, uint16_t value,
                      uint8_t dev, int result) {
    log_.push_back({kind, space, reg, value, dev, result});
    return result;
}

// Every change goes through the state file when there is one, so another
// process sees it as soon as the write returns.
bool Simulator::store(uint8_t space, uint8_t reg, uint8_t value, uint8_t dev) {
    if (const char *path = state_file_path())
        return store_register(path, space, reg, dev, value, registers_);
    registers_.set(space, reg, dev, value);
    return true;
}

int Simulator::init(int adapter) {
    const uint16_t logged_adapter = static_cast<uint16_t>(adapter);
    if (faults_.init_result != 0)
        return logged(LENSUNIT_COMM_SIM_INIT, 0, 0, logged_adapter, 0, faults_.init_result);
    if (open_ || adapter != LENSUNIT_COMM_SIM_ADAPTER)
        return logged(LENSUNIT_COMM_SIM_INIT, 0, 0, logged_adapter, 0, -1);
    if (const char *path = state_file_path()) {
        if (!load_state(path, registers_))
            return logged(LENSUNIT_COMM_SIM_INIT, 0, 0, logged_adapter, 0, -1);
        if (registers_.fault() == "silent")
            return logged(LENSUNIT_COMM_SIM_INIT, 0, 0, logged_adapter, 0, kSilentResult);
    }
    open_ = true;
    return logged(LENSUNIT_COMM_SIM_INIT, 0, 0, logged_adapter, 0, 0);
}

int Simulator::read(uint8_t space, uint8_t reg, uint8_t *buffer, uint8_t dev) {
    ++reads_;
    if (!open_ || buffer == nullptr || reads_ == faults_.failing_read)
        return logged(LENSUNIT_COMM_SIM_READ, space, reg, 0, dev, -1);
    if (int forced = transfer_fault(); forced != 0)
        return logged(LENSUNIT_COMM_SIM_READ, space, reg, 0, dev, forced);
    *buffer = registers_.get(space, reg, dev);
    return logged(LENSUNIT_COMM_SIM_READ, space, reg, *buffer, dev, 0);
}

int Simulator::write(uint8_t space, uint8_t reg, uint16_t value, uint8_t dev) {
    ++writes_;
    if (int forced = open_ ? transfer_fault() : 0; forced != 0)
        return logged(LENSUNIT_COMM_SIM_WRITE, space, reg, value, dev, forced);
    bool done = open_ && writes_ != faults_.failing_write &&
                store(space, reg, static_cast<uint8_t>(value & 0xFF), dev);
    return logged(LENSUNIT_COMM_SIM_WRITE, space, reg, value, dev, done ? 0 : -1);
}

int Simulator::close() {
    if (!open_) return logged(LENSUNIT_COMM_SIM_CLOSE, 0, 0, 0, 0, -1);
    // Released before the injected failure is reported, so init can succeed after a failed close.
    open_ = false;
    return logged(LENSUNIT_COMM_SIM_CLOSE, 0, 0, 0, 0, faults_.close_fails ? -1 : 0);
}

int Simulator::reset() {
    registers_.clear();
    open_ = false;
    faults_ = {};
    reads_ = 0;
    writes_ = 0;
    log_.clear();
    const char *path = state_file_path();
    return path == nullptr || remove_state(path) ? 0 : -1;
}

int Simulator::set_register(uint8_t space, uint8_t reg, uint8_t value, uint8_t dev) {
    return store(space, reg, value, dev) ? 0 : -1;
}

int Simulator::get_register(uint8_t space, uint8_t reg, uint8_t dev) {
    if (const char *path = state_file_path()) {
        // Reloading shows what other processes wrote, and also refreshes the registers_ that later
        // bus reads answer from.
        if (!load_state(path, registers_)) return -1;
    }
    return registers_.get(space, reg, dev);
}

}  // namespace lensunit_comm
