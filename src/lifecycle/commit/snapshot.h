/* SPDX-License-Identifier: MIT */
// The snapshot beside the mirror: the device bytes the mirror was made from,
// so a commit knows what the EEPROM holds without reading all of it.
//
// File <mirror>.snapshot: the total_size device bytes, then a trailer with a
// magic and version, total_size, the mirror's st_dev, st_ino and birth time
// (0 where the file system reports none), and a 64-bit check of all that.
// The tie to the mirror's inode holds because stores change the mirror in
// place.
#pragma once

#include <cstdint>

namespace lensunit {

// <mirror_path>.snapshot into out (kPathCapacity bytes); false when too long.
bool format_snapshot_path(char *out, const char *mirror_path) noexcept;

// Writes image as the snapshot tied to the file tied_to (the mirror, or the
// temporary that is about to be renamed into its place): into a temporary,
// synced, renamed over snapshot_path, directory synced.  Prints why and
// returns false otherwise, leaving no temporary.
bool write_snapshot(const char *snapshot_path, const uint8_t *image, uint32_t size,
                    const char *tied_to) noexcept;

// Fills out (size bytes) from the snapshot of mirror_path when there is one
// that is whole, of this size and tied to this mirror file (which takes a
// birth time: where the file system keeps none, never); false otherwise,
// silently.
bool load_snapshot(const char *mirror_path, uint8_t *out, uint32_t size) noexcept;

// Removes the snapshot of mirror_path durably; a missing one counts as
// removed.  Prints why and returns false otherwise.
bool remove_snapshot(const char *mirror_path) noexcept;

}  // namespace lensunit
