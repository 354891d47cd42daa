/* SPDX-License-Identifier: MIT */
// What a commit starts from: the mirror's bytes and what the EEPROM holds.
#pragma once

#include "image/image_file.h"
#include "internal.h"

#include <cstdint>

namespace lensunit {

struct CommitInput {
    const char *mirror = nullptr;  // null when there is no mirror to commit
    uint32_t size = 0;
    Buffer wanted;   // the mirror's bytes
    Buffer present;  // what the EEPROM holds, when present_known
    bool present_known = false;
    bool snapshot_used = false;
    bool interrupted = false;  // an earlier commit's record was found
    uint32_t bytes_read = 0;   // from the EEPROM
    // The mirror holds the part's bytes below this; from it on, placeholders
    // outside the blocks its header places (read_ranges.h).
    uint32_t read_end = 0;
    // A real commit holds the node open, exclusively locked, from its first
    // read of the part to its last write: its reads and writes go through it.
    ImageLock part;
    // Last: the fields above then lie close to the start, where the code
    // reaches them with short instructions.
    char device[kPathCapacity];
};

// Checks that bus is the initialised one and finds the paths; `what` names
// the operation in the failure lines ("write back EEPROM").  With a mirror,
// reads it (a mirror that is there but cannot be read fails) and, when
// learn_present, learns what the EEPROM holds: from the snapshot when it
// belongs to this mirror, no interrupted commit is recorded and the EEPROM's
// first 688 bytes agree with it, else by reading the whole EEPROM
// (present_known stays false when that fails), and settles the mirror's
// unread bytes (settle_unread); without learn_present but with hold_part
// (a whole-image write), from the mirror's snapshot alone, unchecked: for
// the interrupted-commit record only.  With hold_part the
// node is opened for writing and locked first.  Prints and returns false on failure.
bool load_commit_input(int bus, const char *what, bool learn_present, bool hold_part,
                       CommitInput &in) noexcept;

// Reads size bytes of the mirror under a shared lock, a journal left by a
// crash settled first when settle; when they cannot all be read and
// for_record (the interrupted-commit record's reading), says so while still
// holding the lock.  False on failure.
bool read_mirror(const char *mirror_path, uint8_t *out, uint32_t size, bool settle,
                 bool for_record) noexcept;

// Reads length bytes at offset of the part, through the held node when there
// is one; false when they cannot all be read (nothing printed).
bool read_part(CommitInput &in, uint8_t *out, uint32_t offset, uint32_t length) noexcept;

class Progress;

// Reads [from, to) of the part into the same bytes of image, in steps the
// kernel's driver accepts, telling progress (when not null) after each; false
// when they cannot all be read (nothing printed).
bool read_part_steps(CommitInput &in, uint8_t *image, uint32_t from, uint32_t to,
                     Progress *progress) noexcept;

// Settles the mirror's unread bytes for the comparison, again after wanted
// changed: with present from the part, wanted takes the part's bytes outside
// the blocks there; with present from the snapshot (placeholders too),
// present differs from wanted in every byte of those blocks and equals it
// elsewhere, so that the blocks are written and nothing else.
void settle_unread(CommitInput &in) noexcept;

// Before a whole-image write: reads the mirror's unread bytes outside its
// blocks from the part into wanted, which is then whole.  False when the part
// does not return them (nothing printed).
bool take_unread_from_part(CommitInput &in) noexcept;

// For an image known whole (a transaction that erased or restored): where the
// snapshot stood in for the part's unread bytes, reads them from the part
// into present, so that the comparison is with what the part holds.  False
// when the part does not return them (nothing printed).
bool take_present_unread_from_part(CommitInput &in) noexcept;

}  // namespace lensunit
