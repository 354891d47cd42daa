/* SPDX-License-Identifier: MIT */
// How the tool talks: exit statuses, messages on standard error prefixed with
// the tool's name, JSON on standard output, and what a terminal may be shown.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "error_kind.h"

namespace lensunit::tool {

inline constexpr const char *kToolName = "lensunit-eeprom";

// The command that usage hints point at; empty for the global help.
void set_usage_command(std::string_view command);

// With --json, every message below is one JSON object on a line of standard
// error: {"error": text, "code": code, "status": N} (with "hint" for usage
// errors) or {"note": text}; the library's own lines go there too, each as
// {"library": text, "level": "error"|"notice"}, so standard output keeps only
// the command's documents.
void set_json_messages(bool json);
bool json_messages();

// While one lives, the library's lines are kept here rather than printed:
// for a failure that the tool reports itself, with the library's line as its
// cause.
class LibraryLines {
  public:
    LibraryLines();
    ~LibraryLines();
    LibraryLines(const LibraryLines &) = delete;
    LibraryLines &operator=(const LibraryLines &) = delete;
    // The lines kept, joined by "; ".
    std::string text() const;

  private:
    std::string lines_;
    std::string *previous_;  // the capture this one is inside, if any
};

// "lensunit-eeprom: <message>" and a hint where help is; returns kExitUsage.
__attribute__((format(printf, 1, 2))) int usage_error(const char *format, ...);
// "lensunit-eeprom: <message>"; returns the kind's exit status.
__attribute__((format(printf, 2, 3))) int failure(ErrorKind kind, const char *format, ...);
// The same for an I/O failure: a file, the EEPROM or the mirror.
__attribute__((format(printf, 1, 2))) int failure(const char *format, ...);
// An error whose JSON form carries more members than the message (the
// problems of an input, where in it); the text form is the message alone.
int failure_with(ErrorKind kind, const std::string &text, const nlohmann::json &members);
// The kind of the last failure reported above (Io before any), for a
// summary that names the same kind.
ErrorKind last_failure_kind();
// "lensunit-eeprom: <message>", for notes that are not failures.
__attribute__((format(printf, 1, 2))) void note(const char *format, ...);

// -v/--verbose: "lensunit-eeprom: <step>: <what>" on standard error for each
// step (with --json, {"step": text}).
void set_verbose(bool on);
bool verbose_wanted();
__attribute__((format(printf, 1, 2))) void verbose(const char *format, ...);

// --quiet: the lines that only say what to do next (run commit, run
// verify) are left out of every output.
void set_advice_wanted(bool wanted);
bool advice_wanted();

// One JSON document on standard output; bytes that are not UTF-8 are replaced.
void print_json(const nlohmann::json &document);

// True when standard output is a terminal that may be coloured.
bool stdout_wants_colour();

// "1 byte", "2 bytes": a count with its noun, plural where it is not one.
std::string count_of(uint64_t count, const char *noun);

// Text from the image, safe to print: control and non-ASCII bytes as \xHH.
std::string printable(std::string_view text);
// printable(text) as one word for a POSIX shell: in single quotes, a quote
// inside written '\'', so that eval takes it as data and never runs it.
std::string shell_quoted(std::string_view text);

}  // namespace lensunit::tool
