/* SPDX-License-Identifier: MIT */
// Strict parsing of the numbers users type: the whole text must be a number
// inside the range, or it is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lensunit::tool {

// Decimal with an optional sign, or hexadecimal after 0x.  nullopt when the
// text is not a number or lies outside [min, max].  A decimal number with a
// leading zero is refused: some tools read 010 as eight, others as ten.
std::optional<int64_t> parse_integer(std::string_view text, int64_t min, int64_t max);

// Why text is refused when the reason is its form rather than its value
// (the leading zero), to add to a message; "" otherwise.
std::string number_form_problem(std::string_view text);

// How numbers are written, for the help.
inline constexpr const char *kNumberForms =
    "decimal, or hexadecimal after 0x; a leading zero is refused as ambiguous";

}  // namespace lensunit::tool
