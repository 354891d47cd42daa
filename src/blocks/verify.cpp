// SPDX-License-Identifier: MIT
// Checking each recorded data block's bytes against the MD5 its header holds.
#include "blocks/blocks.h"
#include "blocks/md5.h"
#include "image/message.h"

#include <cerrno>
#include <cstring>

using namespace lensunit;

namespace {

void digest_text(const uint8_t *bytes, uint32_t length, char (&text)[33]) {
    Md5 md5;
    Md5::Digest digest;
    if (!md5.start() || !md5.add(bytes, length) || !md5.finish(digest)) return;
    Md5::format_hex(digest, text);
}

// The header's MD5 text of kind, cut at the verdict's width; "" when unset.
void recorded_text(int kind, char (&text)[33]) {
    const char *field = checksum_field(kind);
    if (static_cast<unsigned char>(field[0]) == 0xFF) return;
    // strnlen, through the memchr the library binds already.
    const auto *end = static_cast<const char *>(std::memchr(field, '\0', sizeof text - 1));
    std::size_t length = end != nullptr ? static_cast<std::size_t>(end - field) : sizeof text - 1;
    std::memcpy(text, field, length);
    text[length] = '\0';
}

// Reads the block from the image, not from a held buffer: the check is of
// what the image holds.  Leaves UNREADABLE (after the read's own line) or
// the MD5 of the bytes.
void check_bytes(lensunit_block_verdict &verdict, int kind) {
    Buffer bytes = allocate_buffer(verdict.size);
    if (!bytes) {
        fail(Error::no_memory, "Not enough memory (%u bytes) to read the %s block\n",
             verdict.size, block_name(kind));
        verdict.state = LENSUNIT_BLOCK_UNREADABLE;
        return;
    }
    errno = 0;  // a short image is no system error
    if (!read_current_image(bytes.get(), verdict.offset, verdict.size)) {
        fail_to(Error::io, "read %s block from %s", block_name(kind),
                eeprom_state.data_path);
        verdict.state = LENSUNIT_BLOCK_UNREADABLE;
        return;
    }
    digest_text(bytes.get(), verdict.size, verdict.computed);
    if (verdict.computed[0] == '\0') {
        report_md5_failure("finish");
        verdict.state = LENSUNIT_BLOCK_UNREADABLE;
    } else if (verdict.recorded[0] == '\0') {
        verdict.state = LENSUNIT_BLOCK_NO_CHECKSUM;
    } else {
        verdict.state = std::strcmp(verdict.recorded, verdict.computed) == 0
                            ? LENSUNIT_BLOCK_MATCH
                            : LENSUNIT_BLOCK_MISMATCH;
    }
}

void check_block(lensunit_block_verdict &verdict, int kind) {
    verdict.size = block_size(kind);
    verdict.offset = block_offset(kind);
    if (verdict.size == 0) return;  // ABSENT
    recorded_text(kind, verdict.recorded);
    if (!block_range_in_data_area(verdict.offset, verdict.size)) {
        verdict.state = LENSUNIT_BLOCK_OUTSIDE;
        return;
    }
    check_bytes(verdict, kind);
}

}  // namespace

extern "C" LENSUNIT_EEPROM_API int32_t
lensunit_eeprom_verify_blocks(lensunit_verify_report *report) {
    lensunit_verify_report local;
    lensunit_verify_report &r = report != nullptr ? *report : local;
    std::memset(&r, 0, sizeof r);
    if (!is_initialised("verify blocks")) return -1;
    Error read_error = Error::none;
    int read_errno = 0;
    for (int kind = BLOCK_DPC; kind <= BLOCK_MISC; ++kind) {
        lensunit_block_verdict &verdict = r.blocks[kind - BLOCK_DPC];
        check_block(verdict, kind);
        if (verdict.state == LENSUNIT_BLOCK_ABSENT) continue;
        ++r.checked;
        if (verdict.state == LENSUNIT_BLOCK_MATCH) continue;
        ++r.failed;
        if (verdict.state == LENSUNIT_BLOCK_UNREADABLE) {
            ++r.unreadable;
            if (read_error == Error::none) {
                read_error = static_cast<Error>(lensunit_eeprom_last_error());
                read_errno = lensunit_eeprom_last_errno();
            }
        }
    }
    if (r.unreadable != 0) {
        errno = read_errno;
        fail_to(read_error, "verify blocks: %u of %u cannot be read", r.unreadable,
                r.checked);
        return -1;
    }
    if (r.failed != 0) {
        fail_to(Error::verify_mismatch, "verify blocks: %u of %u %s", r.failed,
                r.checked, r.failed == 1 ? "does not match its checksum" : "do not match their checksums");
        return -1;
    }
    return static_cast<int32_t>(r.checked);
}
