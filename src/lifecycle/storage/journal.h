// Changing the image so that a crash or power loss at any point leaves it as
// it was before the change or as it is after, never a mix.  The change is
// first written whole to a redo journal beside the image (<image>.journal)
// and made durable; only then is it applied in place, so the image keeps its
// path and inode.  Whoever next opens the image replays a complete journal or
// drops an incomplete one.
#pragma once

#include "image/image_file.h"

#include <cstddef>
#include <cstdint>

namespace lensunit {

// length bytes to be written at offset.
struct ImageChange {
    uint32_t offset;
    uint32_t length;
    const uint8_t *bytes;
};

// Applies changes to the image at path as one change of an image of
// image_size bytes, under one exclusive lock for all of them.  A journal left
// by an earlier crash is settled first.  Prints the failing step and returns
// false; the image is then as before, or the journal is kept for a replay.
bool apply_changes(const char *path, const ImageChange *changes, std::size_t count,
                   uint32_t image_size) noexcept;

// With an exclusive lock held on the image, replays a complete journal of it
// and removes it, or drops one that is incomplete or belongs to another file.
// True when no journal is left.
bool settle_journal(const ImageLock &image) noexcept;

// Opens the image at path with flags, holding a shared lock for a read of
// several parts, with any journal settled first.
bool lock_for_reading(ImageLock &image, const char *path, int flags) noexcept;

// Settles the journal of path when there is one; true when none is left.
bool settle_pending_journal(const char *path) noexcept;

// The journal's path for the image at path; false when it does not fit.
bool journal_path_of(const char *path, char *out) noexcept;

}  // namespace lensunit
