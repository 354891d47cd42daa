// SPDX-License-Identifier: MIT
#include "cut_short_store.h"

#include "image/file_check.h"
#include "internal.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace lensunit::testing {

// Fills the in-memory state and runs the real store under a file size limit. The before image is
// read first, since the store alters the mirror. The expected after image is assembled by hand,
// not read back.
CutShortStore cut_short_store(const SimRoot &root) {
    CutShortStore result;
    result.before = read_file(root.mirror_path(2));
    std::memset(&eeprom_state.param, 0x5A, PARAM_BLOCK_SIZE);
    HeldBlock &dpc = block_buffer(BLOCK_DPC);
    dpc.bytes = allocate_buffer(10);
    dpc.length = 10;
    std::memset(dpc.bytes.get(), 0xD7, 10);
    // These calls add to the value already held, so the fields end up as 10 and the block's offset
    // only if both start at zero.
    add_header_field(kKeySizeDpc, 10);
    add_header_field(kKeyOffsetDpc, 1700 - DATA_AREA_START);

    rlimit saved{};
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limit = saved;
    // 1600 lies beyond the parameter block's end at 688 but short of the block at 1700, so only
    // the last write fails. Lowering just the soft limit lets it be raised again afterwards.
    limit.rlim_cur = 1600;
    // By default SIGXFSZ ends the process; ignored, it turns the oversized write into an ordinary
    // error the store can report.
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::string message = stderr_of([] { EXPECT_EQ(lensunit_eeprom_store(), -1); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    EXPECT_EQ(message.rfind("Failed to write data to device " + root.mirror_path(2), 0), 0u)
        << message;
    EXPECT_TRUE(file_exists(journal_of(root)));
    result.after = result.before;
    std::memcpy(result.after.data(), &eeprom_state.header, HEADER_SIZE);
    std::memset(result.after.data() + HEADER_SIZE, 0x5A, PARAM_BLOCK_SIZE);
    std::memset(result.after.data() + 1700, 0xD7, 10);
    // Differing from both images proves the store stopped partway, neither before its first write
    // nor after its last.
    Bytes torn = read_file(root.mirror_path(2));
    EXPECT_NE(torn, result.after);
    EXPECT_NE(torn, result.before);
    return result;
}

namespace {

// Appends the value's raw bytes in host order, so the argument's type sets the field width; hence
// the casts to uint32_t on the counts below.
template <typename T>
void put(Bytes &out, const T &value) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

}  // namespace

CutShortStore format2_cut_short(const SimRoot &root, bool whole) {
    CutShortStore result;
    const std::string mirror = root.mirror_path(2);
    result.before = read_file(mirror);
    result.after = result.before;
    std::memset(result.after.data() + HEADER_SIZE, 0x5A, PARAM_BLOCK_SIZE);
    std::memset(result.after.data() + 1700, 0xD7, 10);
    struct Record {
        uint32_t offset, length;
    };
    const Record records[] = {{HEADER_SIZE, PARAM_BLOCK_SIZE}, {1700, 10}};

    // Head: magic, device, inode, birth seconds (u64, u64, i64), birth
    // nanoseconds, image size, count, payload (u32 each); records of offset
    // and length (u32) and the bytes; the 64-bit fold of all before it.
    FileIdentity id;
    EXPECT_TRUE(identify_file(-1, mirror.c_str(), id));
    uint32_t payload = 0;
    // Each record costs 8 bytes of offset and length plus its data: 532 + 18 = 550 here.
    for (const Record &r : records) payload += 8 + r.length;
    Bytes journal = {'L', 'U', 'E', 'J', 'R', 'N', 'L', '2'};
    put(journal, id.dev);
    put(journal, id.ino);
    put(journal, id.birth_sec);
    put(journal, id.birth_nsec);
    put(journal, static_cast<uint32_t>(result.before.size()));
    put(journal, static_cast<uint32_t>(std::size(records)));
    put(journal, payload);
    for (const Record &r : records) {
        put(journal, r.offset);
        put(journal, r.length);
        journal.insert(journal.end(), result.after.begin() + r.offset,
                       result.after.begin() + r.offset + r.length);
    }
    put(journal, fold_words(journal.size(), journal.data(), journal.size()));
    // Dropping 7 bytes leaves one byte of the 8-byte fold, with head and records intact.
    if (!whole) journal.resize(journal.size() - 7);
    write_file(journal_of(root), journal);
    if (whole) {
        // The in-place writes began: the parameter block landed, the block not.
        Bytes torn = result.before;
        std::memset(torn.data() + HEADER_SIZE, 0x5A, PARAM_BLOCK_SIZE);
        // Opening for both reading and writing overwrites the existing file in place, so it keeps
        // the identity recorded in the journal.
        std::fstream file(mirror, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(0);
        file.write(reinterpret_cast<const char *>(torn.data()), static_cast<long>(torn.size()));
    }
    return result;
}

}  // namespace lensunit::testing
