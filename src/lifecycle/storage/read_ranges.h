/* SPDX-License-Identifier: MIT */
// What of the part a mirror was made from.  A new mirror holds the header,
// the parameter block and the bytes up to the end of the last block its
// header places (the whole part when the header is corrupt); the bytes past
// that were never read and hold 0xFF in the mirror, standing for what the
// part holds there.
//
// File <mirror>.ranges, made with the mirror and tied to it as the snapshot
// is: magic and version, total_size, the end of the bytes read, the mirror's
// st_dev (recorded, not compared: it may change between boots), st_ino and
// birth time, and a 64-bit check of all that.  It stays
// until the mirror goes (a commit's first write removes the snapshot, not
// this), so a commit cut short and retried still knows which bytes are
// placeholders.  A mirror without one tied to it (made by an earlier build,
// or made whole by an erase or a restore) was read whole.
#pragma once

#include "internal.h"

#include <cstddef>
#include <cstdint>

namespace lensunit {

// The end of the bytes a mirror of a part whose first 688 bytes are head
// needs from it: 688 for a header never formatted, the end of the last
// present block for a formatted one, size for one whose blocks lie outside
// the part.
uint32_t used_end_of(const uint8_t *head, uint32_t size) noexcept;

// Writes the ranges file of mirror_path, tied to the file tied_to (the
// mirror, or the temporary about to be renamed into its place): [0, read_end)
// was read of a part of size bytes.  Prints why and returns false.
bool write_read_ranges(const char *mirror_path, uint32_t read_end, uint32_t size,
                       const char *tied_to) noexcept;

// The end of the bytes the mirror at mirror_path was read from: size for a
// mirror without a ranges file or with one that belongs to another file (a
// whole copy); 688 when one is there but cannot be read or is damaged, so
// that no placeholder is ever taken for the part's bytes.
uint32_t mirror_read_end(const char *mirror_path, uint32_t size) noexcept;

// Removes the ranges file of mirror_path durably: the mirror is gone or all
// of it is now known.  A missing one counts as removed.
bool remove_read_ranges(const char *mirror_path) noexcept;

// mirror_path + suffix into out (kPathCapacity bytes), the name of one of the
// files beside the mirror; false when too long.
bool path_beside_mirror(char *out, const char *mirror_path, const char *suffix) noexcept;

// Makes the file at path hold length bytes, as every file of the library is
// made (new_file.h).  Prints why and returns false.
bool write_new_file(const char *path, const uint8_t *bytes, std::size_t length) noexcept;

// Removes the file mirror_path + suffix durably, the mirror's `what` in the
// failure line ("snapshot"); a missing one counts as removed.  Prints why and
// returns false otherwise.
bool remove_beside_mirror(const char *mirror_path, const char *suffix,
                          const char *what) noexcept;

// The next span of [from, to) that no data block placed by the header at the
// start of image (size bytes) covers; length 0 when there is none.
BlockRange next_span_outside_blocks(const uint8_t *image, uint32_t size, uint32_t from,
                                    uint32_t to) noexcept;

}  // namespace lensunit
