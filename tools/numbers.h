// Strict parsing of the numbers users type: the whole text must be a number
// inside the range, or it is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace lensunit::tool {

// Decimal with an optional sign, or hexadecimal after 0x.  nullopt when the
// text is not a number or lies outside [min, max].
std::optional<int64_t> parse_integer(std::string_view text, int64_t min, int64_t max);

}  // namespace lensunit::tool
