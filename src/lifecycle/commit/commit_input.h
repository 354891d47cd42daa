/* SPDX-License-Identifier: MIT */
// What a commit starts from: the mirror's bytes and what the EEPROM holds.
#pragma once

#include "image/image_file.h"
#include "internal.h"

#include <cstdint>

namespace lensunit {

struct CommitInput {
    char device[kPathCapacity];
    const char *mirror = nullptr;  // null when there is no mirror to commit
    uint32_t size = 0;
    Buffer wanted;   // the mirror's bytes
    Buffer present;  // what the EEPROM holds, when present_known
    bool present_known = false;
    bool snapshot_used = false;
    bool interrupted = false;  // an earlier commit's record was found
    uint32_t bytes_read = 0;   // from the EEPROM
    // A real commit holds the node open, exclusively locked, from its first
    // read of the part to its last write: its reads and writes go through it.
    ImageLock part;
};

// Checks that bus is the initialised one and finds the paths; `what` names
// the operation in the failure lines ("write back EEPROM").  With a mirror,
// reads it (a mirror that is there but cannot be read fails) and, when
// learn_present, learns what the EEPROM holds: from the snapshot when it
// belongs to this mirror, no interrupted commit is recorded and the EEPROM's
// first 688 bytes agree with it, else by reading the whole EEPROM
// (present_known stays false when that fails).  With hold_part the node is
// opened for writing and locked first.  Prints and returns false on failure.
bool load_commit_input(int bus, const char *what, bool learn_present, bool hold_part,
                       CommitInput &in) noexcept;

// Reads length bytes at offset of the part, through the held node when there
// is one; false when they cannot all be read (nothing printed).
bool read_part(CommitInput &in, uint8_t *out, uint32_t offset, uint32_t length) noexcept;

}  // namespace lensunit
