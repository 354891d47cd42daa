/* SPDX-License-Identifier: MIT */
// Test helpers for block files: streams holding given bytes, their contents,
// and an MD5 computed apart from the library.
#pragma once

#include "support/sim_root.h"

#include <cstdio>
#include <memory>
#include <string>

namespace lensunit::testing {

struct FileCloser {
    void operator()(FILE *file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A temporary file holding bytes, its stream rewound.
File file_with(const Bytes &bytes);
// Everything in the file from its start; the stream's position is kept.
Bytes contents_of(FILE *file);
// MD5 of bytes as 32 lowercase hex digits, through libcrypto's one-shot call.
std::string md5_hex(const Bytes &bytes);

// Imports bytes as a block of kind and stores the image (the kind imported
// last in the order DPC, acc-cal, misc, as store reports that one's size).
void import_and_store(int kind, const Bytes &bytes);

// The public import and export call of a kind.
int32_t import_file(int kind, FILE *file);
int32_t export_file(int kind, FILE **out);

}  // namespace lensunit::testing
