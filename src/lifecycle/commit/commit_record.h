/* SPDX-License-Identifier: MIT */
// The interrupted-commit record, <mirror>.committing: made durable before a
// commit's first write to the part, removed once a commit has compared what
// it wrote.  While it exists the part may hold a mix of old and new bytes.
//
// The record names the image being committed (the MD5 of its first 688
// bytes and of each present block), and then each image restored, formatted
// or erased whole since: a later commit removes it only when the part ends
// up holding one of them.  A record of an older build names no image.
#pragma once

#include "blocks/md5.h"

#include <cstdint>

namespace lensunit {

// What a record names of one image.
struct ImageDigest {
    Md5::Digest head = {};  // the first 688 bytes: header and parameter block
    bool present[3] = {};   // dpc, acc-cal, misc
    Md5::Digest block[3] = {};
};

// The image's digest (size bytes, at least the first 688; blocks found by its
// own header).  False when the MD5 library fails.
bool digest_image(const uint8_t *image, uint32_t size, ImageDigest &out) noexcept;

// The images a record names, the cut-short one first.
struct CommitRecord {
    static constexpr uint32_t kMostImages = 8;
    ImageDigest images[kMostImages];
    uint32_t count = 0;  // 0: a record of an older build, naming no image
};

// The record's path beside mirror_path into out (kPathCapacity bytes).
bool commit_record_path(char *out, const char *mirror_path) noexcept;
bool commit_record_exists(const char *mirror_path) noexcept;
// Prints why and returns false.
bool create_commit_record(const char *mirror_path, const ImageDigest &image) noexcept;
bool read_commit_record(const char *mirror_path, CommitRecord &out) noexcept;
bool remove_commit_record(const char *mirror_path) noexcept;

// After the image was replaced whole (size bytes at image): a record that
// names images names this one too.  Nothing happens without a record.
// Prints why and returns false.
bool add_whole_image_to_commit_record(const char *mirror_path, const uint8_t *image,
                                      uint32_t size) noexcept;

}  // namespace lensunit
