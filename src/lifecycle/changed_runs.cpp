#include "lifecycle/changed_runs.h"

namespace lensunit {

ByteRun next_changed_run(const uint8_t *wanted, const uint8_t *present, uint32_t size,
                         uint32_t from, uint32_t max_gap) noexcept {
    uint32_t start = from;
    while (start < size && wanted[start] == present[start]) ++start;
    if (start >= size) return {size, 0};
    uint32_t end = start + 1;  // one past the last differing byte so far
    for (uint32_t i = end; i < size; ++i) {
        if (wanted[i] == present[i]) {
            if (i - end >= max_gap) break;  // the gap would grow past max_gap
            continue;
        }
        end = i + 1;
    }
    return {start, end - start};
}

}  // namespace lensunit
