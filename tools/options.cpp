#include "options.h"

#include <climits>
#include <cstring>
#include <string_view>

#include "lensunit_eeprom.h"
#include "numbers.h"
#include "output.h"

namespace lensunit::tool {

namespace {

// Largest EEPROM the library accepts.
constexpr int64_t kLargestSize = INT32_MAX;
// The named fields take the 48 bytes between the user area's base and the
// data area; an imported parameter block cannot have more of them in use.
constexpr int64_t kLargestUsed = DATA_AREA_START - USER_AREA_BASE;

struct Cursor {
    int argc;
    char **argv;
    int index;
};

// The value of an option: after '=' in the same word, or the next word.
std::optional<std::string> take_value(Cursor &at, std::string_view name,
                                      std::optional<std::string_view> inline_value) {
    if (inline_value) return std::string(*inline_value);
    if (at.index + 1 >= at.argc) {
        usage_error("option '--%.*s' needs a value", static_cast<int>(name.size()), name.data());
        return std::nullopt;
    }
    return std::string(at.argv[++at.index]);
}

std::optional<int64_t> number_value(std::string_view name, const std::string &text, int64_t min,
                                    int64_t max) {
    auto value = parse_integer(text, min, max);
    if (!value) {
        usage_error("invalid value '%s' for --%.*s: expected a number from %lld to %lld",
                    text.c_str(), static_cast<int>(name.size()), name.data(),
                    static_cast<long long>(min), static_cast<long long>(max));
    }
    return value;
}

bool no_value(std::string_view name, std::optional<std::string_view> inline_value) {
    if (!inline_value) return true;
    usage_error("option '--%.*s' takes no value", static_cast<int>(name.size()), name.data());
    return false;
}

// Handles one long option (without its leading dashes); false on a usage error.
bool long_option(Cursor &at, std::string_view word, Options &options) {
    std::optional<std::string_view> inline_value;
    std::string_view name = word;
    if (auto eq = word.find('='); eq != std::string_view::npos) {
        name = word.substr(0, eq);
        inline_value = word.substr(eq + 1);
    }
    if (name == "help" || name == "version" || name == "json" || name == "yes") {
        if (!no_value(name, inline_value)) return false;
        if (name == "help") options.help = true;
        if (name == "version") options.version = true;
        if (name == "json") options.json = true;
        if (name == "yes") {
            options.yes = true;
            options.command_options |= kOptionYes;
        }
        return true;
    }
    if (name != "bus" && name != "size" && name != "root" && name != "image" && name != "used" &&
        name != "dev") {
        usage_error("unknown option '--%.*s'", static_cast<int>(name.size()), name.data());
        return false;
    }
    auto text = take_value(at, name, inline_value);
    if (!text) return false;
    if (name == "root" || name == "image") {
        if (text->empty()) {
            usage_error("option '--%.*s' needs a non-empty path", static_cast<int>(name.size()),
                        name.data());
            return false;
        }
        (name == "root" ? options.root : options.image) = *text;
        return true;
    }
    if (name == "bus") {
        auto value = number_value(name, *text, 0, INT_MAX);
        if (value) options.bus = static_cast<int>(*value);
        return value.has_value();
    }
    if (name == "size") {
        auto value = number_value(name, *text, DATA_AREA_START, kLargestSize);
        if (value) options.size = static_cast<uint32_t>(*value);
        return value.has_value();
    }
    if (name == "used") {
        auto value = number_value(name, *text, 0, kLargestUsed);
        if (value) options.used = static_cast<uint32_t>(*value);
        options.command_options |= kOptionUsed;
        return value.has_value();
    }
    auto value = number_value(name, *text, INT16_MIN, INT16_MAX);
    if (value) options.dev = static_cast<int16_t>(*value);
    options.command_options |= kOptionDev;
    return value.has_value();
}

bool short_options(std::string_view letters, Options &options) {
    for (char letter : letters) {
        switch (letter) {
            case 'h': options.help = true; break;
            case 'V': options.version = true; break;
            case 'y':
                options.yes = true;
                options.command_options |= kOptionYes;
                break;
            default: usage_error("unknown option '-%c'", letter); return false;
        }
    }
    return true;
}

}  // namespace

std::optional<Options> parse_options(int argc, char **argv) {
    Options options;
    Cursor at{argc, argv, 1};
    bool only_words = false;
    for (; at.index < argc; ++at.index) {
        std::string_view word = argv[at.index];
        if (only_words || word == "-" || word.empty() || word.front() != '-') {
            options.words.emplace_back(word);
        } else if (word == "--") {
            only_words = true;
        } else if (word.starts_with("--")) {
            if (!long_option(at, word.substr(2), options)) return std::nullopt;
        } else if (!short_options(word.substr(1), options)) {
            return std::nullopt;
        }
    }
    if (!options.root.empty() && !options.image.empty()) {
        usage_error("--root and --image exclude each other");
        return std::nullopt;
    }
    return options;
}

}  // namespace lensunit::tool
