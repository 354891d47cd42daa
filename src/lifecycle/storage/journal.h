/* SPDX-License-Identifier: MIT */
// Changing the image so that a crash or power loss at any point leaves it as
// it was before the change or as it is after, never a mix.  The change is
// first written whole to a redo journal beside the image (<image>.journal)
// and made durable; only then is it applied in place, so the image keeps its
// path and inode.  Whoever next opens the image replays a complete journal or
// drops an incomplete one.
//
// A journal names the image it belongs to twice: by the file's identity
// (inode and birth time where the file system has one; the device number is
// recorded but not compared, as it may change between boots) and by content,
// as it carries the bytes each record overwrites.  It is replayed only onto
// a file of that identity whose bytes in every record's range are, byte for
// byte, either those it overwrites or those it writes; onto anything else
// (a later mirror that reuses the inode on a file system without birth
// times) it is dropped.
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

// The most records one change may have.
inline constexpr std::size_t kMostJournalRecords = 8;

// Applies changes to the image at path as one change of an image of
// image_size bytes, under one exclusive lock for all of them.  A journal left
// by an earlier crash is settled first.  When expected is not null, the
// image's first expected_length bytes must equal it (checked under the lock)
// or nothing is written and conflict is set.  Prints the failing step and
// returns false; the image is then as before, or the journal is kept for a
// replay.
struct ChangeCheck {
    const uint8_t *expected = nullptr;
    uint32_t length = 0;
    const char *what = "store EEPROM";  // for the conflict line
    // Set when the journal holding the change became durable: the change
    // then happens, now or at the next opener's replay, even when this call
    // fails afterwards.
    bool *journalled = nullptr;
};
bool apply_changes(const char *path, const ImageChange *changes, std::size_t count,
                   uint32_t image_size, const ChangeCheck &check = {}) noexcept;

// With an exclusive lock held on the image, replays a complete journal of it
// and removes it, or drops one that is incomplete or belongs to another file.
// True when no journal is left.
bool settle_journal(const ImageLock &image) noexcept;

// Opens the image at path with flags, holding a shared lock for a read of
// several parts, with any journal settled first.
bool lock_for_reading(ImageLock &image, const char *path, int flags) noexcept;

// Settles the journal of path when there is one; true when none is left.
bool settle_pending_journal(const char *path) noexcept;

// Applies, to image (the size bytes of the file open at fd, read under a
// lock), the journal beside path when it is complete and belongs to them,
// without changing any file: what a reader sees of an interrupted store.
// False when a journal is there but cannot be read (printed); applied tells
// whether one was applied.
bool overlay_journal(const char *path, int fd, uint8_t *image, uint32_t size,
                     bool &applied) noexcept;

// Puts into out (the length bytes read at offset of the file open at fd,
// under a lock) what an interrupted change's journal beside path leaves
// there, as overlay_journal does for the whole file; out stays as read when
// there is no such journal.  False when one is there but cannot be read
// (printed).
bool overlay_journal_on_range(const char *path, int fd, uint8_t *out, uint32_t offset,
                              uint32_t length) noexcept;

// Removes the journal of path durably (a missing one counts as removed).
bool remove_journal_of(const char *path) noexcept;

// The journal's path for the image at path; false when it does not fit.
bool journal_path_of(const char *path, char *out) noexcept;

}  // namespace lensunit
