// SPDX-License-Identifier: MIT
#include "command_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "output.h"

namespace lensunit::tool {

namespace {

struct Early {
    std::string name;
    std::string text;
};
std::optional<Early> early;

// Reads fd to its end, but no more than limit + 1 bytes; false with errno
// set when a read fails.
bool read_bounded(int fd, std::size_t limit, std::string &text) {
    char piece[4096];
    while (text.size() <= limit) {
        ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(piece, static_cast<std::size_t>(n));
    }
    return true;
}

// Opens name; a regular file only for RegularFile, opened without blocking
// so that a FIFO without a writer is refused rather than waited on.
int open_source(const std::string &name, InputSource source) {
    bool regular = source == InputSource::RegularFile;
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | (regular ? O_NONBLOCK : 0));
    if (fd < 0) {
        failure("cannot open %s: %s", name.c_str(), std::strerror(errno));
        return -1;
    }
    struct stat info {};
    if (regular && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(fd);
        failure("%s is not a regular file", name.c_str());
        return -1;
    }
    return fd;
}

}  // namespace

std::optional<std::string> read_input(const std::string &name, InputSource source,
                                      const char *what) {
    bool from_stdin = name == "-";
    std::string shown = from_stdin ? "standard input" : name;
    int fd = from_stdin ? STDIN_FILENO : open_source(name, source);
    if (fd < 0) return std::nullopt;
    std::string text;
    bool read = read_bounded(fd, kLargestInput, text);
    int error = errno;
    if (!from_stdin) ::close(fd);
    if (!read) {
        failure("cannot read %s: %s", shown.c_str(), std::strerror(error));
        return std::nullopt;
    }
    if (text.size() > kLargestInput) {
        failure(ErrorKind::TooLarge, "%s holds more than %zu bytes: not %s (read no further)",
                shown.c_str(), kLargestInput, what);
        return std::nullopt;
    }
    return text;
}

int read_input_before_lock(const std::vector<std::string> &words) {
    if (words.size() != 2) return kExitSuccess;  // the command says what is wrong
    const std::string &command = words[0];
    std::optional<std::string> text;
    if (command == "apply") {
        text = read_input(words[1], InputSource::RegularFile, "a JSON document");
    } else if (command == "batch") {
        text = read_input(words[1], InputSource::AnyFile, "a script");
    } else {
        return kExitSuccess;
    }
    if (!text) return exit_status(last_failure_kind());
    early = Early{words[1], std::move(*text)};
    return kExitSuccess;
}

std::optional<std::string> take_input(const std::string &name, InputSource source,
                                      const char *what) {
    if (early && early->name == name) {
        std::string text = std::move(early->text);
        early.reset();
        return text;
    }
    return read_input(name, source, what);
}

}  // namespace lensunit::tool
