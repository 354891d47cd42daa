// A line on a terminal before a step reads or writes the whole of a large
// part, which takes seconds to minutes on a real bus.
#pragma once

#include <cstdint>

namespace lensunit::tool {

// Says "<what> (<size> bytes) ..." on standard error when it is a terminal
// and the part is large; what may be null for no notice.
void announce_whole_part(const char *what, uint32_t size);

}  // namespace lensunit::tool
