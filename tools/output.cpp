#include "output.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace lensunit::tool {

namespace {

std::string usage_command;

void vmessage(const char *format, std::va_list args) {
    std::fprintf(stderr, "%s: ", kToolName);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

}  // namespace

void set_usage_command(std::string_view command) { usage_command = command; }

int usage_error(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    vmessage(format, args);
    va_end(args);
    if (usage_command.empty()) {
        std::fprintf(stderr, "Try '%s --help' for more information.\n", kToolName);
    } else {
        std::fprintf(stderr, "Try '%s help %s' for more information.\n", kToolName,
                     usage_command.c_str());
    }
    return kExitUsage;
}

int failure(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    vmessage(format, args);
    va_end(args);
    return kExitFailure;
}

void note(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    vmessage(format, args);
    va_end(args);
}

void print_json(const nlohmann::json &document) {
    std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
}

bool stdout_wants_colour() {
    const char *no_colour = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset.
    if (no_colour != nullptr && no_colour[0] != '\0') return false;
    const char *term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") return false;
    return ::isatty(STDOUT_FILENO) == 1;
}

std::string printable(std::string_view text) {
    std::string out;
    // Unsigned matters: a negative char would widen to int and print as more than two hex digits.
    for (unsigned char c : text) {
        // The backslash is escaped too, as \x5c, so text that already contains "\x41" cannot be
        // confused with an escaped byte.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            // Room for the backslash, the x, two digits and the terminator.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

}  // namespace lensunit::tool
