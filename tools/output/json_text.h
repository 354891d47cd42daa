/* SPDX-License-Identifier: MIT */
// A text field's bytes in JSON, reversibly.  JSON strings hold Unicode, a
// field any bytes: a byte that is not part of valid UTF-8 is written as the
// private-use character U+F700 plus the byte (U+F780 to U+F7FF), and a
// character of that range stored in the field as its own bytes so escaped.
// Read back, each character of the range is its byte again, so whatever
// show --json or get --json prints, apply stores unchanged.
#pragma once

#include <string>
#include <string_view>

namespace lensunit::tool {

// The field's bytes as valid UTF-8.
std::string json_text(std::string_view bytes);
// The bytes a JSON string (valid UTF-8) stands for.
std::string bytes_of_json_text(std::string_view text);

}  // namespace lensunit::tool
