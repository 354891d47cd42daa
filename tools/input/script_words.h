/* SPDX-License-Identifier: MIT */
// Splitting a script line into words as a POSIX shell splits them ('...',
// "..." with \" \\ \$ \` escapes, and backslash outside quotes), with
// nothing expanded: no variables, globs or ~.  # at the start of a word
// begins a comment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lensunit::tool {

// The words of line, or nullopt with the reason in error (an open quote, a
// backslash at the end).
std::optional<std::vector<std::string>> split_words(std::string_view line, std::string &error);

}  // namespace lensunit::tool
