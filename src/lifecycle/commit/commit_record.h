/* SPDX-License-Identifier: MIT */
// The interrupted-commit record, <mirror>.committing: made durable before a
// commit's first write to the part, removed once a commit has compared what
// it wrote.  While it exists the part may hold a mix of old and new bytes.
//
// The record names the image being committed (the MD5 of its first 688
// bytes and of each present block), then each image restored, formatted or
// erased whole since, and each image a change made from a mirror that held a
// named image: a later commit removes it only when the part ends up holding
// one of them.  A record of an older build names no image.
#pragma once

#include "blocks/md5.h"

#include <cstddef>
#include <cstdint>

namespace lensunit {

struct ImageChange;

// What a record names of one image.  Left unset until digest_image or a
// record's line fills it (no bytes to clear first); a block's digest counts
// only where present says so.
struct ImageDigest {
    Md5::Digest head;  // the first 688 bytes: header and parameter block
    bool present[3];   // dpc, acc-cal, misc
    Md5::Digest block[3];
};

// The image's digest (size bytes, at least the first 688; blocks found by its
// own header).  Prints why and returns false when the MD5 library fails.
bool digest_image(const uint8_t *image, uint32_t size, ImageDigest &out) noexcept;

// The images a record names, the cut-short one first.
struct CommitRecord {
    static constexpr uint32_t kMostImages = 8;
    uint32_t count = 0;  // 0: a record of an older build, naming no image
    ImageDigest images[kMostImages];
};

// Whether record names image: the same first 688 bytes and the same blocks,
// each present one by its MD5.
bool names_image(const CommitRecord &record, const ImageDigest &image) noexcept;

// The record's path beside mirror_path into out (kPathCapacity bytes).
bool commit_record_path(char *out, const char *mirror_path) noexcept;
bool commit_record_exists(const char *mirror_path) noexcept;
// A record naming the count (1 or 2) images: first the one a commit is about
// to write, then, when known, the image the part holds until the first
// write, whole again should the commit fail before any write lands.  Prints
// why and returns false.
bool create_commit_record(const char *mirror_path, const ImageDigest *images,
                          uint32_t count) noexcept;
bool read_commit_record(const char *mirror_path, CommitRecord &out) noexcept;
bool remove_commit_record(const char *mirror_path) noexcept;
// Makes record (read from mirror_path's) name image too, and writes it
// durably; nothing is written when it names image already.  A full record
// drops its oldest image after the cut-short one, never keep (when not
// null).  Prints why and returns false.
bool add_to_commit_record(const char *mirror_path, CommitRecord &record, const ImageDigest &image,
                          const ImageDigest *keep = nullptr) noexcept;

// Before the image is replaced whole (size bytes at image): a record that
// names images names this one too.  Nothing happens without a record.
// Prints why and returns false.
bool add_whole_image_to_commit_record(const char *mirror_path, const uint8_t *image,
                                      uint32_t size) noexcept;

// Before changes are applied to the mirror at mirror_path (an image of size
// bytes), under the EEPROM lock: when the record names the mirror's image as
// it is now, it is made to name the image the changes make too, durably, so
// that the mirror holds a named image whether a crash comes before the
// change, during it or after.  A mirror the record does not name (one made
// from a torn part) adds nothing, nor does one whose first 688 bytes are not
// expected_head (when not null: the change is then refused as a conflict).
// Nothing happens without a record or with one that names no image.  Prints
// why and returns false.
bool add_changed_image_to_commit_record(const char *mirror_path, uint32_t size,
                                        const ImageChange *changes, std::size_t count,
                                        const uint8_t *expected_head) noexcept;

}  // namespace lensunit
