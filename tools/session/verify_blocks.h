/* SPDX-License-Identifier: MIT */
// Every present block of the image the library has loaded, checked against
// the MD5 its header records: for verify, and for restore on its result.
#pragma once

#include <nlohmann/json.hpp>

#include "image_facts.h"

namespace lensunit::tool {

struct VerifyResult {
    int checked = 0;
    int mismatches = 0;  // blocks that failed, unreadable ones included
    int unreadable = 0;  // blocks the image could not give back at all
    nlohmann::json json;  // {"ok": bool, "blocks": [...]}, verify's JSON form
};

// Prints one line per block (or that there are none) when print_text.
VerifyResult verify_loaded_blocks(const ImageFacts &facts, bool print_text);

}  // namespace lensunit::tool
