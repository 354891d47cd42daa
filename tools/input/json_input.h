/* SPDX-License-Identifier: MIT */
// A JSON object read from a file a user gives: a syntax error is told by line
// and column with what was expected there, and a key given twice in one
// object is found rather than the last one silently winning.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lensunit::tool {

struct JsonInput {
    nlohmann::json document;
    std::vector<std::string> duplicate_keys;  // each key given more than once in its object
};

// Parses text, read from source (a file name or "standard input"); nullopt
// after saying what is wrong (a "bad-json" error with "line" and "column").
std::optional<JsonInput> parse_json_object(const std::string &text, const std::string &source);

}  // namespace lensunit::tool
