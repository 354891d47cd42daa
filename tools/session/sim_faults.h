/* SPDX-License-Identifier: MIT */
// The faults a simulated camera is set to show and the record of its EIS
// switching.  They live outside the library: the MCU's fault in the stand-in
// bus library's state file (DIR/sim/mcu.state), the EEPROM's fault in
// DIR/sim/faults for the preloaded shim that 'sim run' puts under a program,
// which also records each EIS request in DIR/sim/eis.log.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lensunit::tool {

struct SimFaults {
    std::string mcu;     // silent, nack, slow; empty for none
    std::string eeprom;  // readonly, short-read, fail-after=N; empty for none
};

// Checks one word of 'sim fault': mcu=MODE or eeprom=MODE, into faults; the
// reason it is refused otherwise.
std::optional<std::string> parse_fault_word(const std::string &word, SimFaults &faults);

// The faults set on the camera under root; false with a reason in error.
bool read_sim_faults(const std::string &root, SimFaults &faults, std::string &error);
// Sets the faults on the camera under root (an empty one cleared).
bool write_sim_faults(const std::string &root, const SimFaults &faults, std::string &error);

// One EIS request recorded: the process and "off" or "on".
struct EisSwitch {
    long pid = 0;
    std::string mode;
};
std::vector<EisSwitch> read_eis_record(const std::string &root);
std::string eis_record_path(const std::string &root);
std::string eeprom_fault_path(const std::string &root);

// The preloadable shim installed with the tool, or empty when it is not found.
std::string sim_shim_path();

}  // namespace lensunit::tool
