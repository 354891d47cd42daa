/* SPDX-License-Identifier: MIT */
// The file that holds the simulated MCU's registers, so that separate
// processes drive one MCU.  A lock file beside it serialises the processes;
// writers replace the file by renaming a complete copy over it, so a reader
// never sees half a state.
#pragma once

#include "registers.h"

#include <cstdint>

namespace lensunit_comm {

// The file named by LENSUNIT_COMM_SIM_STATE, or null when the variable is
// unset or empty (the registers then live in memory).
const char *state_file_path() noexcept;

// Reads the registers from path under a shared lock.  An absent or empty file
// is a fresh MCU.  False when the file cannot be read or is malformed.
bool load_state(const char *path, RegisterFile &registers);

// Under an exclusive lock: rereads path, sets one register and writes the
// file back.  registers receives the file's new contents.
bool store_register(const char *path, uint8_t space, uint8_t reg, uint8_t dev, uint8_t value,
                    RegisterFile &registers);

// Makes the MCU fresh by removing the file.
bool remove_state(const char *path);

}  // namespace lensunit_comm
