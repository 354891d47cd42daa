/* SPDX-License-Identifier: MIT */
// Internals shared by the data-block import, export and checksum code.
#pragma once

#include "internal.h"

#include <cstdint>
#include <cstdio>

namespace lensunit {

// ---- kinds (held_blocks.cpp) ----
bool is_block_kind(int kind) noexcept;  // BLOCK_PARAM to BLOCK_MISC
bool is_data_block(int kind) noexcept;  // BLOCK_DPC, BLOCK_ACC_CAL, BLOCK_MISC
// The header keys of a data block kind's size and offset fields, each in a
// register (block_keys returns the pair through memory).
uint32_t size_key_of(int kind) noexcept;
uint32_t offset_key_of(int kind) noexcept;
// The live size and offset fields of a data block kind.
uint32_t block_size(int kind) noexcept;
uint32_t block_offset(int kind) noexcept;
// "dpc", "acc-cal", "misc" or "parameter", for messages.
const char *block_name(int kind) noexcept;
// The header's checksum field of a data block kind.
char *checksum_field(int kind) noexcept;

// ---- placement (placement.cpp) ----
// Sum of the sizes of the two blocks other than kind: what its offset grows
// by when it is added.
uint32_t other_block_sizes(int kind) noexcept;
// Sum of the three data block sizes.
uint32_t data_block_sizes() noexcept;
// As data_block_sizes, but 0 for the erased sizes of a header never
// formatted, which has no blocks: what the bytes in use count for them.
uint32_t counted_block_sizes() noexcept;
// The offset a data block of kind would get if it were added now.
uint64_t planned_block_offset(int kind) noexcept;
// Bytes between offset and the end of the device (0 past the end).
uint32_t room_before_end(uint64_t offset) noexcept;

// ---- export (file_export.cpp) ----
// Replaces the held buffer of kind with the block's bytes from the image
// (path names it in messages); null after printing why.
const HeldBlock *load_data_block(int kind, const char *path) noexcept;

// ---- import (block_import.cpp) ----
int32_t import_block(int kind, FILE *file) noexcept;

// ---- the caller's stream (stream_file.cpp) ----
// Pushes the stream's pending output to its descriptor and returns the
// descriptor, or -1 after printing why.
int descriptor_of(FILE *file) noexcept;
// Whole-file advisory locks on the caller's file; false after printing why.
bool lock_file(int fd, int operation) noexcept;
bool unlock_file(int fd) noexcept;
// "Failed to <step> file: <system error>", step being "flush", "lock",
// "unlock" or "sync".
void report_file_failure(const char *step) noexcept;

// ---- checksums (checksum.cpp) ----
// "Failed to <step> MD5 checksum", step being "start", "update" or "finish".
void report_md5_failure(const char *step) noexcept;

}  // namespace lensunit
