// SPDX-License-Identifier: MIT
#include "json_input.h"

#include <algorithm>
#include <set>

#include "output.h"

namespace lensunit::tool {

namespace {

using nlohmann::json;

struct Position {
    std::size_t line = 1;
    std::size_t column = 1;
};

// The parser reports the byte it stopped at, counted from 1.
Position position_of(const std::string &text, std::size_t byte) {
    std::size_t before = std::min(byte > 0 ? byte - 1 : 0, text.size());
    Position at;
    at.line += static_cast<std::size_t>(std::count(text.begin(), text.begin() + before, '\n'));
    std::size_t line_start = text.rfind('\n', before == 0 ? 0 : before - 1);
    bool first_line = line_start == std::string::npos || before == 0;
    at.column = first_line ? before + 1 : before - line_start;
    return at;
}

// What the parser says went wrong, without its own prefix and position:
// "syntax error while parsing value - invalid literal; last read: 'x'".
std::string parser_reason(const json::parse_error &error) {
    std::string what = error.what();
    std::size_t colon = what.find(": ", what.find("parse error"));
    return colon == std::string::npos ? what : what.substr(colon + 2);
}

// What the parser wanted where it stopped: its own "expected ..." where it
// gives one, else what the construct it was in goes on with.
std::string expected_there(const std::string &reason) {
    std::size_t at = reason.rfind("expected ");
    if (at != std::string::npos) return reason.substr(at + 9);
    struct Context {
        const char *parsing;
        const char *expected;
    };
    // The longer names first: "object key" before "object".
    constexpr Context kContexts[] = {
        {"while parsing object key", "a string as the key"},
        {"while parsing object separator", "':'"},
        {"while parsing object", "',' or '}'"},
        {"while parsing array", "',' or ']'"},
        {"while parsing value",
         "a JSON value (an object, array, string, number, true, false "
         "or null)"},
    };
    for (const Context &context : kContexts) {
        if (reason.find(context.parsing) != std::string::npos) return context.expected;
    }
    return "valid JSON";
}

}  // namespace

std::optional<JsonInput> parse_json_object(const std::string &text, const std::string &source) {
    JsonInput input;
    std::vector<std::set<std::string>> open_objects;
    std::string last_key;  // the field a number that overflows belongs to
    auto watch_keys = [&](int, json::parse_event_t event, json &parsed) {
        if (event == json::parse_event_t::key) last_key = parsed.get<std::string>();
        if (event == json::parse_event_t::object_start) open_objects.emplace_back();
        if (event == json::parse_event_t::object_end && !open_objects.empty())
            open_objects.pop_back();
        if (event == json::parse_event_t::key && !open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
            input.duplicate_keys.push_back(parsed.get<std::string>());
        }
        return true;
    };
    try {
        input.document = json::parse(text, watch_keys);
    } catch (const json::parse_error &error) {
        Position at = position_of(text, error.byte);
        std::string reason = parser_reason(error);
        std::string expected = expected_there(reason);
        if (reason.find("expected ") == std::string::npos) reason += "; expected " + expected;
        failure_with(ErrorKind::BadJson,
                     source + ": line " + std::to_string(at.line) + ", column " +
                         std::to_string(at.column) + ": " + reason,
                     {{"line", at.line}, {"column", at.column}, {"expected", expected}});
        return std::nullopt;
    } catch (const json::out_of_range &) {
        // A number past a double's range (1e400): valid JSON, not a value.
        std::string problem = "a number outside the range of a double";
        if (!json_messages()) note("%s: %s", printable(last_key).c_str(), problem.c_str());
        failure_with(ErrorKind::BadInput,
                     "1 problem in " + source + ": nothing changed",
                     {{"problems", json::array({{{"field", last_key},
                                                 {"code", "out-of-range"},
                                                 {"message", problem}}})}});
        return std::nullopt;
    }
    if (!input.document.is_object()) {
        failure_with(ErrorKind::BadJson,
                     source + " holds JSON " + input.document.type_name() + ", not an object",
                     nlohmann::json::object());
        return std::nullopt;
    }
    return input;
}

}  // namespace lensunit::tool
