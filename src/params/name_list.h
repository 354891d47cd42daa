/* SPDX-License-Identifier: MIT */
// Tables of names kept one after another in one text, each ended by its NUL
// (the last by the text's own): no pointer for the loader to relocate, and
// no name padded out to the longest.  A name is found by its place.
#pragma once

#include <cstddef>

namespace lensunit {

template <std::size_t N>
constexpr std::size_t names_in(const char (&names)[N]) {
    std::size_t count = 0;
    for (char c : names)
        if (c == '\0') ++count;
    return count;
}

// The name after name in its table.
constexpr const char *name_after(const char *name) {
    while (*name++ != '\0') {
    }
    return name;
}

// The name at place (counted from 0) of names.
constexpr const char *name_at(const char *names, std::size_t place) {
    for (; place > 0; --place) names = name_after(names);
    return names;
}

}  // namespace lensunit
