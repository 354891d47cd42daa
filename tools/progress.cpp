#include "progress.h"

#include <unistd.h>

#include <cstdio>

#include "output.h"

namespace lensunit::tool {

namespace {
// The V1 parts (2 KiB) need no notice; the 128 KiB V2 parts do.
constexpr uint32_t kLargePart = 4096;
}  // namespace

void announce_whole_part(const char *what, uint32_t size) {
    if (what == nullptr || size <= kLargePart || ::isatty(STDERR_FILENO) != 1) return;
    // A whole line, so that messages printed meanwhile stay readable.
    std::fprintf(stderr, "%s: %s (%u bytes) ...\n", kToolName, what, size);
}

}  // namespace lensunit::tool
