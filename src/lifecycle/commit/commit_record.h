/* SPDX-License-Identifier: MIT */
// The interrupted-commit record, <mirror>.committing: made durable before a
// commit's first write to the part, removed once a commit has compared what
// it wrote.  While it exists the part may hold a mix of old and new bytes.
#pragma once

namespace lensunit {

// The record's path beside mirror_path into out (kPathCapacity bytes).
bool commit_record_path(char *out, const char *mirror_path) noexcept;
bool commit_record_exists(const char *mirror_path) noexcept;
// Prints why and returns false.
bool create_commit_record(const char *mirror_path) noexcept;
bool remove_commit_record(const char *mirror_path) noexcept;

}  // namespace lensunit
