// SPDX-License-Identifier: MIT
#include "image/temporary_files.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lensunit {

namespace {

// Names temporary files so that a later process can tell whether their maker is still running, and
// removes those left behind. A name is the final path, the marker, eight characters of boot tag,
// the process ID and a sequence number, joined by dashes. create_temporary writes that form and
// parse_temporary_name reads it back, so the two must change together. remove_stale_temporaries_in
// lists a directory, parses each entry and unlinks the regular files that temporary_is_stale gives
// up. The boot tag is read once and kept for the life of the process.
constexpr const char *kMarker = ".tmp-";
constexpr const char *kLibrarySuffixes[] = {".snapshot", ".journal", ".committing", ".ranges"};

// An empty first character means not loaded yet; afterwards it holds eight hex digits and a NUL.
char boot_text[9] = {};
unsigned sequence = 0;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

void load_boot_tag() {
    // Set before anything can fail: each early return leaves a tag that still parses and is not
    // read again.
    std::memcpy(boot_text, "00000000", 9);
    int fd;
    do {
        fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    char id[8];
    ssize_t got;
    do {
        got = ::read(fd, id, sizeof id);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got != 8) return;
    for (char c : id)
        if (!is_hex(c)) return;
    std::memcpy(boot_text, id, 8);
}

// Appends text at out[at], keeping room for the NUL; false when it does not fit.
bool append(char *out, std::size_t capacity, std::size_t &at, const char *text) {
    std::size_t n = std::strlen(text);
    // The sum must stay below capacity to leave the NUL its byte: with capacity 10 and at 4, five
    // characters fit and six do not.
    if (at + n >= capacity) return false;
    std::memcpy(out + at, text, n + 1);
    at += n;
    return true;
}

// value / 10 by multiplication where unsigned long has 32 bits: code made for
// size divides through a libgcc routine on 32-bit ARM, which the library
// would carry for this one use.
unsigned long tenth(unsigned long value) {
    if constexpr (sizeof value == sizeof(uint32_t)) {
        // The multiplier is 2^35 / 10 rounded up, and the 64-bit product keeps the high bits that
        // the shift needs.
        return static_cast<unsigned long>((uint64_t{value} * 0xCCCCCCCDu) >> 35);
    } else {
        return value / 10;
    }
}

// Decimal digits without printf: a start-up makes these names.
bool append_number(char *out, std::size_t capacity, std::size_t &at, unsigned long value) {
    // Filled from the end backwards; a 64-bit value has at most 20 digits. The loop body runs
    // before its test, so 0 gives "0".
    char digits[24];
    std::size_t start = sizeof digits - 1;
    digits[start] = '\0';
    do {
        unsigned long rest = tenth(value);
        digits[--start] = static_cast<char>('0' + (value - rest * 10));
        value = rest;
    } while (value != 0);
    return append(out, capacity, at, digits + start);
}

// Reads digits up to stop (or the end); false when there are none or others.
bool read_number(const char *&at, char stop, long &out) {
    out = 0;
    const char *start = at;
    for (; *at != stop && *at != '\0'; ++at) {
        // Testing out before it grows bounds the result at 1000000009, which fits a 32-bit long.
        if (*at < '0' || *at > '9' || out > 100000000) return false;
        out = out * 10 + (*at - '0');
    }
    return at != start && *at == stop;
}

}  // namespace

const char *boot_tag() noexcept {
    if (boot_text[0] == '\0') load_boot_tag();
    return boot_text;
}

int create_temporary(const char *final_path, char *temporary, std::size_t capacity, int access,
                     mode_t mode) noexcept {
    unsigned long pid = static_cast<unsigned long>(::getpid());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::size_t at = 0;
        temporary[0] = '\0';
        if (!append(temporary, capacity, at, final_path) ||
            !append(temporary, capacity, at, kMarker) ||
            !append(temporary, capacity, at, boot_tag()) || !append(temporary, capacity, at, "-") ||
            !append_number(temporary, capacity, at, pid) || !append(temporary, capacity, at, "-") ||
            !append_number(temporary, capacity, at, sequence++)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd;
        do {
            fd = ::open(temporary, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// With base "img", the entry "img.journal.tmp-0a1b2c3d-412-7" gives boot "0a1b2c3d" and pid 412;
// the 7 is checked but not kept. On false, out may be partly filled.
bool parse_temporary_name(const char *entry, const char *base, TemporaryName &out) noexcept {
    std::size_t base_length = std::strlen(base);
    if (std::strncmp(entry, base, base_length) != 0) return false;
    const char *at = entry + base_length;
    for (const char *suffix : kLibrarySuffixes) {
        std::size_t n = std::strlen(suffix);
        if (std::strncmp(at, suffix, n) == 0) {
            at += n;
            break;
        }
    }
    if (std::strncmp(at, kMarker, 5) != 0) return false;
    at += 5;
    for (int i = 0; i < 8; ++i, ++at) {
        // A name that ends early stops here, since its NUL is no hex digit, so nothing past it is
        // read.
        if (!is_hex(*at)) return false;
        out.boot[i] = *at;
    }
    out.boot[8] = '\0';
    if (*at++ != '-') return false;
    long sequence_number = 0;
    if (!read_number(at, '-', out.pid)) return false;
    ++at;
    return read_number(at, '\0', sequence_number) && out.pid > 0;
}

bool temporary_is_stale(const TemporaryName &name) noexcept {
    // Process IDs start afresh with each boot, so the pid means something only when the tags
    // match.
    if (std::strcmp(name.boot, boot_tag()) != 0) return true;
    if (name.pid == static_cast<long>(::getpid())) return false;
    // Signal 0 only probes. EPERM means the process exists, so only ESRCH makes the file stale; a
    // reused pid keeps it.
    return ::kill(static_cast<pid_t>(name.pid), 0) != 0 && errno == ESRCH;
}

// Read with getdents64 into a buffer on the stack: a directory stream would
// allocate 32 KiB for a directory that holds a handful of names.
bool remove_stale_temporaries_in(const char *directory, const char *base, RemovalFailed failed,
                                 void *context) noexcept {
    int listing;
    do {
        listing = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (listing < 0 && errno == EINTR);
    if (listing < 0) return false;  // whoever makes the file says what is wrong
    bool removed = false;
    alignas(dirent64) char entries[4096];
    ssize_t got;
    while ((got = ::getdents64(listing, entries, sizeof entries)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            // Records vary in length; stepping on before the checks lets each continue reach the
            // next one.
            at += entry->d_reclen;
            TemporaryName parsed;
            if (!parse_temporary_name(entry->d_name, base, parsed) || !temporary_is_stale(parsed))
                continue;
            struct stat info;  // read only when the call filled it
            if (::fstatat(listing, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(info.st_mode))
                continue;
            if (::unlinkat(listing, entry->d_name, 0) == 0) {
                removed = true;
            } else if (errno != ENOENT && failed != nullptr) {
                failed(directory, entry->d_name, errno, context);
            }
        }
    }
    ::close(listing);
    return removed;
}

}  // namespace lensunit
