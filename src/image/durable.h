// Making renames and deletions survive a power loss: the directory entry
// changes only reach storage when the directory itself is synced.
#pragma once

namespace lensunit {

// Syncs the directory that holds path.  Prints a "Failed to sync directory"
// line and returns false when it cannot.
bool sync_directory_of(const char *path) noexcept;

// Removes path and syncs its directory.  A path that is already gone counts
// as removed.  Prints why and returns false otherwise.
bool remove_durably(const char *path) noexcept;

}  // namespace lensunit
