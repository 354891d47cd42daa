// SPDX-License-Identifier: MIT
#include "lifecycle/storage/new_file.h"

#include "image/durable.h"
#include "image/image_file.h"
#include "image/message.h"
#include "image/posix_io.h"
#include "lifecycle/storage/path_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace lensunit {

namespace {

char boot_text[9] = {};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

void load_boot_tag() {
    std::memcpy(boot_text, "00000000", 9);
    UniqueFd fd(open_retrying("/proc/sys/kernel/random/boot_id", O_RDONLY));
    char id[16];
    if (!fd || read_retrying(fd.get(), id, 8) != 8) return;
    for (int i = 0; i < 8; ++i)
        if (!is_hex(id[i])) return;
    std::memcpy(boot_text, id, 8);
}

// Reads digits up to stop (or the end); false when there are none or others.
bool read_number(const char *&at, char stop, long &out) {
    out = 0;
    const char *start = at;
    for (; *at != stop && *at != '\0'; ++at) {
        if (*at < '0' || *at > '9' || out > 100000000) return false;
        out = out * 10 + (*at - '0');
    }
    return at != start && *at == stop;
}

unsigned sequence = 0;

}  // namespace

const char *boot_tag() noexcept {
    if (boot_text[0] == '\0') load_boot_tag();
    return boot_text;
}

int create_temporary(const char *final_path, char *temporary) noexcept {
    DecimalText pid(static_cast<int>(::getpid()));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        DecimalText n(static_cast<int>(sequence++));
        if (!join_path(temporary, {final_path, ".tmp-", boot_tag(), "-", pid.text(), "-", n.text()})) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = open_retrying(temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0664);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

bool parse_temporary_name(const char *entry, const char *base, TemporaryName &out) noexcept {
    std::size_t base_length = std::strlen(base);
    if (std::strncmp(entry, base, base_length) != 0) return false;
    const char *at = entry + base_length;
    for (const char *suffix : {".snapshot", ".journal", ".committing", ".ranges"}) {
        std::size_t n = std::strlen(suffix);
        if (std::strncmp(at, suffix, n) == 0) {
            at += n;
            break;
        }
    }
    if (std::strncmp(at, ".tmp-", 5) != 0) return false;
    at += 5;
    for (int i = 0; i < 8; ++i, ++at) {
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

bool NewFile::create(const char *final_path) noexcept {
    abandon();
    if (!join_path(final_, {final_path})) {
        fail(Error::bad_argument, "Failed to create %s: path too long\n", final_path);
        return false;
    }
    int fd = create_temporary(final_path, temporary_);
    if (fd < 0) {
        fail(Error::io, "Failed to create %s: %s\n", final_path, std::strerror(errno));
        temporary_[0] = '\0';
        return false;
    }
    fd_ = UniqueFd(fd);
    return true;
}

bool NewFile::write(const uint8_t *bytes, std::size_t length, off_t offset) noexcept {
    if (pwrite_all(fd_.get(), bytes, length, offset)) return true;
    report_write_failure(temporary_, length, 0);
    return false;
}

bool NewFile::commit() noexcept {
    if (fsync_retrying(fd_.get()) != 0 || fd_.close() != 0) {
        fail(Error::io, "Failed to sync %s: %s\n", temporary_, std::strerror(errno));
        abandon();
        return false;
    }
    if (::rename(temporary_, final_) != 0) {
        fail(Error::io, "Failed to rename %s to %s: %s\n", temporary_, final_, std::strerror(errno));
        abandon();
        return false;
    }
    temporary_[0] = '\0';
    return sync_directory_of(final_);
}

void NewFile::abandon() noexcept {
    fd_.close();
    if (temporary_[0] != '\0') ::unlink(temporary_);
    temporary_[0] = '\0';
}

}  // namespace lensunit
