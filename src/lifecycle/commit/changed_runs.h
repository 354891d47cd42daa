/* SPDX-License-Identifier: MIT */
// Finding the byte runs in which two images differ, so a commit writes only
// those.
#pragma once

#include <cstdint>

namespace lensunit {

struct ByteRun {
    uint32_t offset;
    uint32_t length;  // 0 when there is no further run
};

// Equal bytes a commit rewrites rather than start a new run: on a plain I2C
// adapter a run of its own within the same page costs a write cycle, while on
// an SMBus-only adapter every rewritten byte does.  The commit model in bench/
// weighs the two.
inline constexpr uint32_t kCommitMergeGap = 1;

// The first run at or after `from` in which wanted and present differ, joined
// with following runs across at most max_gap equal bytes.
ByteRun next_changed_run(const uint8_t *wanted, const uint8_t *present, uint32_t size,
                         uint32_t from, uint32_t max_gap) noexcept;

// The number of the first length bytes in which a and b differ.
uint32_t count_differing(const uint8_t *a, const uint8_t *b, uint32_t length) noexcept;

}  // namespace lensunit

namespace lensunit {

// Calls visit(ByteRun) for each run in order while it returns true; false when
// a visit stopped the walk.
template <typename Visit>
bool for_each_changed_run(const uint8_t *wanted, const uint8_t *present, uint32_t size,
                          uint32_t max_gap, Visit visit) {
    // One call of next_changed_run in the loop, not two: each walk inlined is smaller.
    for (ByteRun run{0, 0};;) {
        run = next_changed_run(wanted, present, size, run.offset + run.length, max_gap);
        if (run.length == 0) return true;
        if (!visit(run)) return false;
    }
}

}  // namespace lensunit
