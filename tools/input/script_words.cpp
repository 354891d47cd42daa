// SPDX-License-Identifier: MIT
#include "script_words.h"

namespace lensunit::tool {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Inside double quotes a backslash escapes only these, as in a shell.
bool escapable_in_double_quotes(char c) { return c == '"' || c == '\\' || c == '$' || c == '`'; }

}  // namespace

std::optional<std::vector<std::string>> split_words(std::string_view line, std::string &error) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (is_blank(c)) {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (c == '#' && !in_word) {
            break;
        } else if (c == '\'') {
            std::size_t end = line.find('\'', i + 1);
            if (end == std::string_view::npos) {
                error = "a ' quote is not closed";
                return std::nullopt;
            }
            word.append(line.substr(i + 1, end - i - 1));
            in_word = true;
            i = end;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                if (line[j] == '\\' && j + 1 < line.size() && escapable_in_double_quotes(line[j + 1]))
                    ++j;
                word.push_back(line[j]);
            }
            if (j >= line.size()) {
                error = "a \" quote is not closed";
                return std::nullopt;
            }
            in_word = true;
            i = j;
        } else if (c == '\\') {
            if (i + 1 >= line.size()) {
                error = "a backslash ends the line";
                return std::nullopt;
            }
            word.push_back(line[++i]);
            in_word = true;
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace lensunit::tool
