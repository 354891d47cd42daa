// SPDX-License-Identifier: MIT
#include "lifecycle/commit/changed_runs.h"

#include <cstring>

namespace lensunit {

namespace {

// The first index in [from, to) at which a and b differ, else `to`.  Most of
// an image is unchanged, so the equal stretches are skipped a word at a time.
uint32_t first_difference(const uint8_t *a, const uint8_t *b, uint32_t from, uint32_t to) {
    // Long equal stretches go faster through memcmp, a block at a time.
    constexpr uint32_t kBlock = 64;
    while (to - from >= kBlock && std::memcmp(a + from, b + from, kBlock) == 0) from += kBlock;
    while (to - from >= sizeof(uint64_t)) {
        uint64_t x, y;
        std::memcpy(&x, a + from, sizeof x);
        std::memcpy(&y, b + from, sizeof y);
        if (x != y) break;
        from += sizeof x;
    }
    while (from < to && a[from] == b[from]) ++from;
    return from;
}

// The first index in [from, to) at which a and b hold the same byte, else
// `to`: the other half of a walk over a dense change, as a freshly formatted
// image differs from an erased part in most of its bytes.
uint32_t first_equal(const uint8_t *a, const uint8_t *b, uint32_t from, uint32_t to) {
    constexpr uint64_t kLow = 0x0101010101010101u;
    constexpr uint64_t kHigh = 0x8080808080808080u;
    while (to - from >= sizeof(uint64_t)) {
        uint64_t x, y;
        std::memcpy(&x, a + from, sizeof x);
        std::memcpy(&y, b + from, sizeof y);
        uint64_t d = x ^ y;
        if (((d - kLow) & ~d & kHigh) != 0) break;  // some byte of d is zero
        from += sizeof x;
    }
    while (from < to && a[from] != b[from]) ++from;
    return from;
}

}  // namespace

ByteRun next_changed_run(const uint8_t *wanted, const uint8_t *present, uint32_t size,
                         uint32_t from, uint32_t max_gap) noexcept {
    if (from >= size) return {size, 0};
    uint32_t start = first_difference(wanted, present, from, size);
    if (start >= size) return {size, 0};
    uint32_t end = start + 1;  // one past the last differing byte so far
    while (end < size) {
        end = first_equal(wanted, present, end, size);
        if (end >= size) break;
        // The run goes on only if another byte differs within max_gap + 1.
        uint32_t limit = size - end > max_gap ? end + max_gap + 1 : size;
        uint32_t next = first_difference(wanted, present, end, limit);
        if (next == limit) break;
        end = next + 1;
    }
    return {start, end - start};
}

uint32_t count_differing(const uint8_t *a, const uint8_t *b, uint32_t length) noexcept {
    uint32_t differ = 0;
    for (uint32_t at = 0; at < length;) {
        uint32_t equal_to = first_difference(a, b, at, length);
        uint32_t differ_to = first_equal(a, b, equal_to, length);
        differ += differ_to - equal_to;
        at = differ_to;
    }
    return differ;
}

}  // namespace lensunit
