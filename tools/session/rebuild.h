/* SPDX-License-Identifier: MIT */
// Rebuilding the data area without one block, or with new content for one:
// the parameter block, every field and the other blocks are kept.  Only the
// library's public calls are used, and only the mirror (or the image file's
// private mirror) changes; a failure puts its bytes back as they were.
#pragma once

#include <cstdio>
#include <string>

#include "image_facts.h"
#include "session.h"

namespace lensunit::tool {

struct RebuildPlan {
    const BlockKind *remove = nullptr;   // the block to leave out
    const BlockKind *replace = nullptr;  // the block to take from replacement
    FILE *replacement = nullptr;
};

// Returns kExitSuccess, or the failure status after saying why.  facts must
// be those of a formatted image.
int rebuild_data_area(Session &session, const ImageFacts &facts, const RebuildPlan &plan);

}  // namespace lensunit::tool
