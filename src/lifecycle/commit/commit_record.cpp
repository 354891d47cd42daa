// SPDX-License-Identifier: MIT
#include "lifecycle/commit/commit_record.h"

#include "image/durable.h"
#include "image/image_file.h"
#include "image/message.h"
#include "image/posix_io.h"
#include "image/unique_fd.h"
#include "internal.h"
#include "lifecycle/storage/new_file.h"
#include "lifecycle/storage/path_text.h"
#include "lifecycle/storage/read_ranges.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace lensunit {

namespace {

constexpr char kFirstLine[] = "a commit of this mirror to the EEPROM has begun\n";
// A record holds a few lines; more is not one of ours.
constexpr std::size_t kMostRecordBytes = 4096;

bool digest_of(const uint8_t *bytes, uint32_t length, Md5::Digest &out) {
    Md5 md5;
    return md5.start() && md5.add(bytes, length) && md5.finish(out);
}

void append_hex(char *&at, const Md5::Digest &digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (uint8_t byte : digest) {
        *at++ = kDigits[byte >> 4];
        *at++ = kDigits[byte & 0x0F];
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads 32 hex digits at text into digest; false when they are not.
bool parse_hex(const char *text, Md5::Digest &digest) {
    for (std::size_t i = 0; i < Md5::kDigestLength; ++i) {
        int high = hex_value(text[2 * i]);
        int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        digest[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

// Whether record.images[at] is image: the same first 688 bytes and the same
// blocks, each present one by its MD5.
bool names_image_at(const CommitRecord &record, const ImageDigest &image, uint32_t at) {
    const ImageDigest &named = record.images[at];
    if (std::memcmp(named.head, image.head, Md5::kDigestLength) != 0) return false;
    for (int b = 0; b < 3; ++b) {
        if (named.present[b] != image.present[b]) return false;
        if (image.present[b] && std::memcmp(named.block[b], image.block[b], Md5::kDigestLength) != 0)
            return false;
    }
    return true;
}

// Characters, not pointers: no relocation for the loader each.
constexpr char kBlockWords[3][10] = {" dpc=", " acc-cal=", " misc="};

// "image <md5> dpc=<md5|-> acc-cal=<md5|-> misc=<md5|->\n" into line
// (kImageLineSize bytes); the length written.
constexpr std::size_t kImageLineSize = 6 + 32 + 3 * (9 + 32) + 2;

std::size_t format_image_line(const ImageDigest &image, char *line) {
    char *at = line;
    std::memcpy(at, "image ", 6);
    at += 6;
    append_hex(at, image.head);
    for (int i = 0; i < 3; ++i) {
        std::size_t word = std::strlen(kBlockWords[i]);
        std::memcpy(at, kBlockWords[i], word);
        at += word;
        if (image.present[i]) {
            append_hex(at, image.block[i]);
        } else {
            *at++ = '-';
        }
    }
    *at++ = '\n';
    return static_cast<std::size_t>(at - line);
}

// Whether the length bytes at line from at on begin with word.
bool has_word(const char *line, std::size_t length, std::size_t at, const char *word) {
    std::size_t n = std::strlen(word);
    return at <= length && n <= length - at && std::memcmp(line + at, word, n) == 0;
}

// One "image" line, without its line end; false when it is none.
bool parse_image_line(const char *line, std::size_t length, ImageDigest &out) {
    constexpr std::size_t kHex = 2 * Md5::kDigestLength;
    if (!has_word(line, length, 0, "image ") || length < 6 + kHex || !parse_hex(line + 6, out.head))
        return false;
    std::size_t at = 6 + kHex;
    for (int i = 0; i < 3; ++i) {
        if (!has_word(line, length, at, kBlockWords[i])) return false;
        at += std::strlen(kBlockWords[i]);
        if (has_word(line, length, at, "-")) {
            out.present[i] = false;
            at += 1;
        } else if (at + kHex <= length && parse_hex(line + at, out.block[i])) {
            out.present[i] = true;
            at += kHex;
        } else {
            return false;
        }
    }
    return at == length;
}

// The record's text: its first line and one line per image.
bool write_record(const char *path, const ImageDigest *images, uint32_t count) {
    char text[sizeof kFirstLine + CommitRecord::kMostImages * kImageLineSize];
    std::size_t length = sizeof kFirstLine - 1;
    std::memcpy(text, kFirstLine, length);
    for (uint32_t i = 0; i < count; ++i) length += format_image_line(images[i], text + length);
    return write_new_file(path, reinterpret_cast<const uint8_t *>(text), length);
}

}  // namespace

bool digest_image(const uint8_t *image, uint32_t size, ImageDigest &out) noexcept {
    out = ImageDigest{};
    bool done = size >= DATA_AREA_START && digest_of(image, DATA_AREA_START, out.head);
    for (int i = 0; done && i < 3; ++i) {
        BlockRange range = block_range_in(image, size, BLOCK_DPC + i);
        if (range.length == 0) continue;
        out.present[i] = true;
        done = digest_of(image + range.offset, range.length, out.block[i]);
    }
    if (!done) fail_to(Error::io, "compute MD5 checksum of the image");
    return done;
}

bool commit_record_path(char *out, const char *mirror_path) noexcept {
    if (path_beside_mirror(out, mirror_path, ".committing")) return true;
    fail_to(Error::bad_argument, "use commit record of %s: path too long", mirror_path);
    return false;
}

bool commit_record_exists(const char *mirror_path) noexcept {
    char path[kPathCapacity];
    if (!path_beside_mirror(path, mirror_path, ".committing")) return false;
    return entry_at(path) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

bool create_commit_record(const char *mirror_path, const ImageDigest *images,
                          uint32_t count) noexcept {
    char path[kPathCapacity];
    return commit_record_path(path, mirror_path) && write_record(path, images, count);
}

bool read_commit_record(const char *mirror_path, CommitRecord &out) noexcept {
    out.count = 0;
    char path[kPathCapacity];
    if (!commit_record_path(path, mirror_path)) return false;
    int rc = open_own_file(path, O_RDONLY, "commit record");
    UniqueFd fd(rc >= 0 ? rc : -1);
    char text[kMostRecordBytes];
    std::size_t length = 0;
    // n < 0: the open or a read failed (errno says why); 0: the end.
    ssize_t n = rc >= 0 ? 1 : -1;
    while (n > 0 && length < sizeof text) {
        n = read_retrying(fd.get(), text + length, sizeof text - length);
        if (n > 0) length += static_cast<std::size_t>(n);
    }
    if (n < 0) {
        if (rc != kRefusedFile) fail_to(Error::io, "read commit record %s: %m", path);
        return false;
    }
    // Lines that are no image line (the first, or an older build's text) name
    // nothing.
    for (std::size_t at = 0; at < length && out.count < CommitRecord::kMostImages;) {
        const char *end = static_cast<const char *>(std::memchr(text + at, '\n', length - at));
        std::size_t line = end != nullptr ? static_cast<std::size_t>(end - (text + at)) : length - at;
        if (parse_image_line(text + at, line, out.images[out.count])) ++out.count;
        at += line + 1;
    }
    return true;
}

bool remove_commit_record(const char *mirror_path) noexcept {
    char path[kPathCapacity];
    return commit_record_path(path, mirror_path) && remove_durably(path);
}

bool add_whole_image_to_commit_record(const char *mirror_path, const uint8_t *image,
                                      uint32_t size) noexcept {
    if (!commit_record_exists(mirror_path)) return true;
    CommitRecord record;
    if (!read_commit_record(mirror_path, record)) return false;
    // A record of an older build is compared as it always was.
    if (record.count == 0) return true;
    ImageDigest digest;
    return digest_image(image, size, digest) && add_to_commit_record(mirror_path, record, digest);
}

bool add_to_commit_record(const char *mirror_path, CommitRecord &record, const ImageDigest &image,
                          const ImageDigest *keep) noexcept {
    if (names_image(record, image)) return true;
    // The cut-short image stays first; when full, the oldest after it goes,
    // but never keep (the image a change starts from, named beside the one
    // it makes until the change is written).
    if (record.count == CommitRecord::kMostImages) {
        uint32_t gone = 1;
        if (keep != nullptr && names_image_at(record, *keep, gone)) ++gone;
        for (uint32_t i = gone; i + 1 < record.count; ++i) record.images[i] = record.images[i + 1];
        --record.count;
    }
    record.images[record.count++] = image;
    char path[kPathCapacity];
    return commit_record_path(path, mirror_path) &&
           write_record(path, record.images, record.count);
}

bool names_image(const CommitRecord &record, const ImageDigest &image) noexcept {
    for (uint32_t i = 0; i < record.count; ++i) {
        if (names_image_at(record, image, i)) return true;
    }
    return false;
}

}  // namespace lensunit
