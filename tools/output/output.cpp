// SPDX-License-Identifier: MIT
#include "output.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "lensunit_eeprom.h"

namespace lensunit::tool {

namespace {

std::string usage_command;
bool json_messages_on = false;
bool advice = true;
bool verbose_on = false;
// Overwritten only by fail and failure_with, so notes and verbose steps leave the kind of the last
// failure in place.
ErrorKind last_kind = ErrorKind::Io;

__attribute__((format(printf, 1, 0))) std::string formatted(const char *format, std::va_list args) {
    std::va_list copy;
    // The measuring pass uses up the list it is given, so it gets a copy and args stays fresh for
    // the pass that writes the text.
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return {};
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::string usage_hint() {
    if (usage_command.empty())
        return std::string("Try '") + kToolName + " --help' for more information.";
    return std::string("Try '") + kToolName + " help " + usage_command + "' for more information.";
}

// One message on standard error: "lensunit-eeprom: <text>", or with --json
// one JSON object on a line of its own.
void emit(const char *key, const std::string &text, const ErrorKind *kind, bool hint,
          const nlohmann::json &members = nlohmann::json::object()) {
    if (json_messages_on) {
        nlohmann::json object = {{key, text}};
        if (kind != nullptr) {
            object["code"] = error_code(*kind);
            object["status"] = exit_status(*kind);
        }
        if (hint) object["hint"] = usage_hint();
        // Added last, so a member named like a key set above, such as "status", takes that key's
        // place.
        for (const auto &[name, value] : members.items()) object[name] = value;
        // By default dump throws on bytes that are not UTF-8; replacing them lets a message that
        // quotes a raw file name still get out.
        std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::fprintf(stderr, "%s\n", line.c_str());
        return;
    }
    std::fprintf(stderr, "%s: %s\n", kToolName, text.c_str());
    if (hint) std::fprintf(stderr, "%s\n", usage_hint().c_str());
}

int fail(ErrorKind kind, const std::string &text) {
    last_kind = kind;
    emit("error", text, &kind, kind == ErrorKind::Usage);
    return exit_status(kind);
}

}  // namespace

void set_usage_command(std::string_view command) { usage_command = command; }

namespace {

// The library's lines go through here while --json is on or a LibraryLines
// keeps them; otherwise the library prints them itself.
std::string *kept_lines = nullptr;

// A capture goes before JSON: while one is in place the line is only appended, without its level,
// even with --json on.
void library_line(int level, const char *line, void *) {
    if (kept_lines != nullptr) {
        if (!kept_lines->empty()) *kept_lines += "; ";
        *kept_lines += line;
        return;
    }
    // In the order a reader of the line expects: the text, then its level.
    nlohmann::ordered_json object = {{"library", line},
                                     {"level", level == LENSUNIT_MESSAGE_ERROR ? "error" : "notice"}};
    std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fprintf(stderr, "%s\n", text.c_str());
}

// Has to run after every change to json_messages_on or kept_lines, since the choice of handler
// depends on both; null hands the printing back to the library.
void route_library_lines() {
    bool through_tool = json_messages_on || kept_lines != nullptr;
    lensunit_eeprom_set_message_handler(through_tool ? library_line : nullptr, nullptr);
}

}  // namespace

// Captures nest: with B made inside A, lines go to B alone until it ends, then to A again.
// kept_lines points into the object itself, so captures must end in the reverse order of their
// making.
LibraryLines::LibraryLines() : previous_(kept_lines) {
    kept_lines = &lines_;
    route_library_lines();
}

LibraryLines::~LibraryLines() {
    kept_lines = previous_;
    route_library_lines();
}

std::string LibraryLines::text() const { return lines_; }

void set_json_messages(bool json) {
    json_messages_on = json;
    route_library_lines();
}
bool json_messages() { return json_messages_on; }

void set_verbose(bool on) { verbose_on = on; }
bool verbose_wanted() { return verbose_on; }

void verbose(const char *format, ...) {
    if (!verbose_on) return;
    std::va_list args;
    va_start(args, format);
    std::string text = formatted(format, args);
    va_end(args);
    emit("step", text, nullptr, false);
}

void set_advice_wanted(bool wanted) { advice = wanted; }
bool advice_wanted() { return advice; }

int usage_error(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string text = formatted(format, args);
    va_end(args);
    return fail(ErrorKind::Usage, text);
}

int failure(ErrorKind kind, const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string text = formatted(format, args);
    va_end(args);
    return fail(kind, text);
}

int failure(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string text = formatted(format, args);
    va_end(args);
    return fail(ErrorKind::Io, text);
}

// The text is used as it stands, not as a format, so a percent sign in it is printed literally.
int failure_with(ErrorKind kind, const std::string &text, const nlohmann::json &members) {
    last_kind = kind;
    emit("error", text, &kind, kind == ErrorKind::Usage, members);
    return exit_status(kind);
}

ErrorKind last_failure_kind() { return last_kind; }

void note(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string text = formatted(format, args);
    va_end(args);
    emit("note", text, nullptr, false);
}

void print_json(const nlohmann::json &document) {
    std::string text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
}

bool stdout_wants_colour() {
    const char *no_colour = std::getenv("NO_COLOR");
    // NO_COLOR counts only when it has a value; set but empty, it is treated as unset.
    if (no_colour != nullptr && no_colour[0] != '\0') return false;
    const char *term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") return false;
    return ::isatty(STDOUT_FILENO) == 1;
}

std::string count_of(uint64_t count, const char *noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The backslash is escaped too, so that a literal \x41 in the input cannot be mistaken for an
// escaped byte: it comes out as \x5cx41.
std::string printable(std::string_view text) {
    std::string out;
    // Unsigned, because a negative char would be widened with its sign: 0xE9 would format as
    // \xffffffe9 and be cut to \xff by the five-byte buffer.
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

// Going through printable first leaves no newline or other control byte in the word; empty text
// gives a bare pair of quotes, which is still one argument.
std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : printable(text)) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped
            // quote added and the quoting opened again: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace lensunit::tool
