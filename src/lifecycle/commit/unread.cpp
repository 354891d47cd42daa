// SPDX-License-Identifier: MIT
// The bytes a mirror was not made from (read_ranges.h): a commit never writes
// their placeholders, only the blocks its header places there.
#include "lifecycle/commit/commit_input.h"
#include "lifecycle/storage/progress.h"
#include "lifecycle/storage/read_ranges.h"

#include <algorithm>
#include <cstring>

namespace lensunit {

namespace {

// Calls visit(offset, length) for each span of [in.read_end, in.size) that no
// block of the mirror's header covers.
template <typename Visit>
bool for_each_unread_span(const CommitInput &in, Visit visit) {
    const uint8_t *wanted = in.wanted.get();
    for (BlockRange span = next_span_outside_blocks(wanted, in.size, in.read_end, in.size);
         span.length > 0;
         span = next_span_outside_blocks(wanted, in.size, span.offset + span.length, in.size)) {
        if (!visit(span.offset, span.length)) return false;
    }
    return true;
}

}  // namespace

void settle_unread(CommitInput &in) noexcept {
    if (in.read_end >= in.size || !in.present_known) return;
    uint8_t *wanted = in.wanted.get();
    uint8_t *present = in.present.get();
    if (!in.snapshot_used) {
        // Read from the part: what it holds there is what stays.
        for_each_unread_span(in, [&](uint32_t offset, uint32_t length) {
            std::memcpy(wanted + offset, present + offset, length);
            return true;
        });
        return;
    }
    // The snapshot holds placeholders there too: every byte of a block is
    // written, nothing else.
    std::memcpy(present + in.read_end, wanted + in.read_end, in.size - in.read_end);
    for (int kind = BLOCK_DPC; kind <= BLOCK_MISC; ++kind) {
        BlockRange block = block_range_in(wanted, in.size, kind);
        uint32_t end = block.offset + block.length;
        for (uint32_t at = std::max(block.offset, in.read_end); at < end; ++at)
            present[at] = static_cast<uint8_t>(~wanted[at]);
    }
}

bool take_unread_from_part(CommitInput &in) noexcept {
    if (in.read_end >= in.size) return true;
    Progress progress(in.size);
    bool read = for_each_unread_span(in, [&](uint32_t offset, uint32_t length) {
        return read_part_steps(in, in.wanted.get(), offset, offset + length, &progress);
    });
    if (!read) return false;
    progress.finish();
    in.read_end = in.size;
    return true;
}

bool take_present_unread_from_part(CommitInput &in) noexcept {
    if (in.read_end >= in.size || !in.snapshot_used) return true;
    return read_part_steps(in, in.present.get(), in.read_end, in.size, nullptr);
}

}  // namespace lensunit
