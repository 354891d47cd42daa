/* SPDX-License-Identifier: MIT */
// Whether a commit over an interrupted one leaves a part that is whole.
#pragma once

#include "lifecycle/commit/commit_input.h"

namespace lensunit {

// Called once the part holds the mirror's image (every byte in use compared).
// True when the record may go: the image is one the record names (the one
// cut short, or one restored, formatted or erased whole since), or the
// record, of an older build, names none (a notice says the cut-short image
// could not be checked).  Otherwise prints what differs and the way out
// [INTERRUPTED_COMMIT] and returns false.
bool record_may_go(const CommitInput &in) noexcept;

}  // namespace lensunit
