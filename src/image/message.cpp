// SPDX-License-Identifier: MIT
#include "image/message.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lensunit {

namespace {

// Sends the library's lines to a standard stream or to the caller's handler, and keeps the reason
// for the last failure. fail and notice format through print, which turns to deliver when a
// handler is set, while fail_on_stdout hands over its text unformatted. The handler and its
// context are shared by the whole process, but the error and its errno are per thread, so they
// must be read on the thread that failed. Failures are recorded before the line goes out, so a
// handler can already query them.
lensunit_message_handler message_handler = nullptr;
void *message_context = nullptr;

// Initial-exec TLS: no call into the dynamic loader for each access, and no
// dependency on it at run time.
__attribute__((tls_model("initial-exec"))) thread_local int32_t last_error = LENSUNIT_ERROR_NONE;
__attribute__((tls_model("initial-exec"))) thread_local int32_t last_errno = 0;

bool carries_system_error(Error error) {
    return error == Error::io || error == Error::busy || error == Error::link_refused ||
           error == Error::no_memory;
}

// A handler gets the line without its end.  Lines longer than the stack
// buffer (a path near PATH_MAX) are formatted again into the heap, and cut
// only when that allocation fails.  Formats name the system error with %m:
// errno is the caller's again for the second formatting.
__attribute__((format(printf, 2, 0))) void deliver(int level, const char *format, va_list args) {
    char line[1024];
    va_list again;
    va_copy(again, args);
    int system_error = errno;
    int n = std::vsnprintf(line, sizeof line, format, args);
    char *text = line;
    if (n >= static_cast<int>(sizeof line)) {
        auto *longer = static_cast<char *>(std::malloc(static_cast<std::size_t>(n) + 1));
        errno = system_error;
        if (longer != nullptr && std::vsnprintf(longer, static_cast<std::size_t>(n) + 1, format,
                                                again) == n) {
            text = longer;
        }
        if (text != longer) std::free(longer);
    }
    va_end(again);
    if (n < 0) return;
    std::size_t length = std::strlen(text);
    if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
    message_handler(level, text, message_context);
    if (text != line) std::free(text);
}

__attribute__((format(printf, 3, 0))) void print(int level, FILE *stream, const char *format,
                                                 va_list args) {
    if (message_handler != nullptr) {
        deliver(level, format, args);
    } else {
        std::vfprintf(stream, format, args);
    }
}

}  // namespace

void record_error(Error error, int system_error) noexcept {
    last_error = static_cast<int32_t>(error);
    last_errno = system_error;
}

namespace {

__attribute__((format(printf, 2, 0))) void fail_with(Error error, const char *format,
                                                     va_list args) {
    int system_error = errno;
    // A file that ends early is no system error (see pread_all).
    record_error(error, carries_system_error(error) && system_error != ENODATA ? system_error : 0);
    print(LENSUNIT_MESSAGE_ERROR, stderr, format, args);
    errno = system_error;
}

}  // namespace

void fail(Error error, const char *format, ...) noexcept {
    va_list args;
    va_start(args, format);
    fail_with(error, format, args);
    va_end(args);
}

// The common words are kept once here rather than in every format: the
// whole format is put together before printing, so that the line still
// reaches the stream or the handler in one piece.
void fail_to(Error error, const char *format, ...) noexcept {
    static constexpr char kPrefix[] = "Failed to ";
    int system_error = errno;
    std::size_t length = std::strlen(format);
    char on_stack[384];
    std::size_t needed = sizeof kPrefix + length + 1;  // the line end and the NUL
    char *whole = needed <= sizeof on_stack ? on_stack : static_cast<char *>(std::malloc(needed));
    va_list args;
    va_start(args, format);
    errno = system_error;
    if (whole == nullptr) {
        fail_with(error, format, args);  // no memory for a longer format: its own words only
    } else {
        std::memcpy(whole, kPrefix, sizeof kPrefix - 1);
        std::memcpy(whole + sizeof kPrefix - 1, format, length);
        std::memcpy(whole + sizeof kPrefix - 1 + length, "\n", 2);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        fail_with(error, whole, args);
#pragma GCC diagnostic pop
        if (whole != on_stack) std::free(whole);
    }
    va_end(args);
    errno = system_error;
}

void fail_perror(Error error, const char *prefix) noexcept { fail(error, "%s: %m\n", prefix); }

// Leaves the thread's recorded error alone and preserves errno, so it can be called between a
// system call and the check of its error.
void notice(const char *format, ...) noexcept {
    int system_error = errno;
    va_list args;
    va_start(args, format);
    print(LENSUNIT_MESSAGE_NOTICE, stderr, format, args);
    va_end(args);
    errno = system_error;
}

void fail_on_stdout(Error error, const char *text) noexcept {
    record_error(error);
    if (message_handler != nullptr) {
        message_handler(LENSUNIT_MESSAGE_ERROR, text, message_context);
    } else {
        std::fwrite(text, 1, std::strlen(text), stdout);  // fwrite is bound already
    }
}

}  // namespace lensunit

using namespace lensunit;

// A null handler sends the lines back to the standard streams. The context is stored as a bare
// pointer and must stay valid while its handler is set.
extern "C" LENSUNIT_EEPROM_API void lensunit_eeprom_set_message_handler(
    lensunit_message_handler handler, void *context) {
    message_handler = handler;
    message_context = context;
}

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_last_error(void) { return last_error; }

extern "C" LENSUNIT_EEPROM_API int32_t lensunit_eeprom_last_errno(void) { return last_errno; }

extern "C" LENSUNIT_EEPROM_API const char *lensunit_eeprom_error_name(int32_t code) {
    // Arrays of characters, not pointers: no relocation for the loader each.
    static constexpr char kNames[][19] = {
        "none",         "io",      "not-initialised", "read-only",   "conflict",
        "interrupted-commit", "link-refused", "not-formatted", "corrupt", "no-such-block",
        "block-present", "too-large", "bad-argument", "busy", "verify-mismatch",
        "mcu",          "no-memory",
    };
    if (code < 0 || code >= static_cast<int32_t>(sizeof kNames / sizeof kNames[0])) return nullptr;
    return kNames[code];
}
