/* SPDX-License-Identifier: MIT */
// The simulated MCU's registers: 256 bytes per register space and device
// selector, 0xFF until written.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace lensunit_comm {

class RegisterFile {
public:
    uint8_t get(uint8_t space, uint8_t reg, uint8_t dev) const noexcept;
    void set(uint8_t space, uint8_t reg, uint8_t dev, uint8_t value);
    void clear() noexcept {
        banks_.clear();
        fault_.clear();
    }
    // The fault the MCU is set to show ("silent", "nack" or "slow"; empty for
    // none), kept in the state file as a line "fault NAME" ('lensunit-eeprom
    // sim fault' writes it).
    const std::string &fault() const noexcept { return fault_; }

    // Text form, one line "space dev reg value" of two-digit hex numbers per
    // register that holds anything but 0xFF, so a state file can be read and
    // prepared by hand.  Lines starting with '#' are comments.
    std::string format() const;
    // Replaces the contents with those of the text form; false, leaving the
    // contents alone, when a line is malformed.
    bool parse(const std::string &text);

private:
    using Bank = std::array<uint8_t, 256>;
    std::map<std::pair<uint8_t, uint8_t>, Bank> banks_;  // by (space, dev)
    std::string fault_;
};

}  // namespace lensunit_comm
