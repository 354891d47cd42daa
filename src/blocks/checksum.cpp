// SPDX-License-Identifier: MIT
// The MD5 of a block's source file, kept as hex text in the header.
#include "image/message.h"
#include "blocks/blocks.h"
#include "blocks/md5.h"
#include "image/posix_io.h"

#include <cstring>
#include <sys/file.h>

using namespace lensunit;

namespace {

constexpr std::size_t kPieceSize = 1024;
constexpr std::size_t kChecksumTextSize = 2 * Md5::kDigestLength + 1;

// Digests the whole file from its first byte.  Reading the descriptor at
// explicit offsets leaves the caller's stream position alone and does not
// depend on where earlier reads or seeks left it.
bool digest_file(int fd, Md5::Digest &digest) {
    Md5 md5;
    if (!md5.start()) {
        report_md5_failure("start");
        return false;
    }
    uint8_t piece[kPieceSize];
    off_t offset = 0;
    for (;;) {
        ssize_t n = pread_retrying(fd, piece, sizeof piece, offset);
        if (n < 0) {
            fail_to(Error::io, "read data from file");
            return false;
        }
        if (n == 0) break;
        if (!md5.add(piece, static_cast<std::size_t>(n))) {
            report_md5_failure("update");
            return false;
        }
        offset += n;
    }
    if (!md5.finish(digest)) {
        report_md5_failure("finish");
        return false;
    }
    return true;
}

constexpr std::size_t kWidestChecksumField = sizeof(lensunit_data_header::checksum_misc);
// Terminated copies of checksum fields without a NUL (a corrupted header),
// one per kind, handed out instead of a text running on into the header.
char checksum_copies[3][kWidestChecksumField];

std::size_t checksum_width(int kind) {
    return kind == BLOCK_MISC ? sizeof(lensunit_data_header::checksum_misc)
                              : sizeof(lensunit_data_header::checksum_dpc);
}

const char *checksum_text(int kind) {
    const char *field = checksum_field(kind);
    if (static_cast<unsigned char>(field[0]) == 0xFF) return nullptr;
    std::size_t width = checksum_width(kind);
    if (std::memchr(field, '\0', width)) return field;
    char *copy = checksum_copies[kind - BLOCK_DPC];
    std::memcpy(copy, field, width - 1);
    copy[width - 1] = '\0';
    return copy;
}

}  // namespace

void lensunit::report_md5_failure(const char *step) noexcept {
    fail_to(Error::io, "%s MD5 checksum", step);
}

void Md5::format_hex(const Digest &digest, char (&text)[kChecksumTextSize]) noexcept {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < kDigestLength; ++i) {
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
    text[kChecksumTextSize - 1] = '\0';
}

extern "C" LENSUNIT_EEPROM_API int32_t create_checksum(char *destination, FILE *file) {
    if (file == nullptr) {
        fail(Error::bad_argument, "No file provided, can't create checksum\n");
        return -1;
    }
    if (destination == nullptr) {
        fail_to(Error::bad_argument, "create checksum: no destination");
        return -1;
    }
    int fd = descriptor_of(file);
    if (fd < 0 || !lock_file(fd, LOCK_SH)) return -1;
    Md5::Digest digest;
    bool digested = digest_file(fd, digest);
    if (!unlock_file(fd) || !digested) return -1;
    // The 33 bytes go straight to the destination, as a copy of them would.
    Md5::format_hex(digest, *reinterpret_cast<char(*)[kChecksumTextSize]>(destination));
    return 0;
}

extern "C" LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_dpc_checksum() {
    return checksum_text(BLOCK_DPC);
}

extern "C" LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_acc_cal_checksum() {
    return checksum_text(BLOCK_ACC_CAL);
}

extern "C" LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_misc_checksum() {
    return checksum_text(BLOCK_MISC);
}
