/* SPDX-License-Identifier: MIT */
// Finding the mirror that init may use: one of the device's size, opened for
// reading and writing, with what earlier crashes left behind cleared away.
#pragma once

#include "image/image_file.h"

#include <cstdint>

namespace lensunit {

// Removes the library's temporaries of the mirror and its companions (regular
// files named as new_file.h makes them) left by a process that died or by an
// earlier boot: copies cut short by a crash.
void remove_stale_temporaries(const char *mirror) noexcept;

// Makes sure a mirror of total_size bytes is at mirror: a missing one is made
// from the device of bus, one of another size is moved aside first.  Then
// opens it for reading and writing and holds a shared lock, with any journal
// settled.  An existing mirror that cannot be opened is never replaced.
// Prints the reason and returns false.
bool open_usable_mirror(ImageLock &image, const char *mirror, int bus,
                        uint32_t total_size) noexcept;

}  // namespace lensunit
