/* SPDX-License-Identifier: MIT */
// Making renames and deletions survive a power loss: the directory entry
// changes only reach storage when the directory itself is synced.
#pragma once

#include "internal.h"

namespace lensunit {

// Splits path into its directory ("." when it has none) and its last
// component.  False when the directory does not fit.
bool split_path(const char *path, char (&directory)[kPathCapacity], const char *&name) noexcept;

// Syncs the directory that holds path.  Prints a "Failed to sync directory"
// line and returns false when it cannot.
bool sync_directory_of(const char *path) noexcept;

// Removes path and syncs its directory.  A path that is already gone counts
// as removed.  Prints why and returns false otherwise.
bool remove_durably(const char *path) noexcept;

}  // namespace lensunit
