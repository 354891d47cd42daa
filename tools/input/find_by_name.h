/* SPDX-License-Identifier: MIT */
// Lookup by name in the tool's tables of commands, fields and block kinds.
#pragma once

#include <iterator>
#include <string_view>

namespace lensunit::tool {

// The first entry whose `name` equals name, or null.
template <typename Table>
auto find_by_name(const Table &table, std::string_view name) -> decltype(&*std::begin(table)) {
    for (const auto &entry : table) {
        if (name == entry.name) return &entry;
    }
    return nullptr;
}

}  // namespace lensunit::tool
