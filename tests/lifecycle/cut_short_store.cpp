// SPDX-License-Identifier: MIT
#include "cut_short_store.h"

#include "internal.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstring>

namespace lensunit::testing {

CutShortStore cut_short_store(const SimRoot &root) {
    CutShortStore result;
    result.before = read_file(root.mirror_path(2));
    std::memset(&eeprom_state.param, 0x5A, PARAM_BLOCK_SIZE);
    HeldBlock &dpc = block_buffer(BLOCK_DPC);
    dpc.bytes = allocate_buffer(10);
    dpc.length = 10;
    std::memset(dpc.bytes.get(), 0xD7, 10);
    add_header_field(kKeySizeDpc, 10);
    // The header keeps the offset relative to DATA_AREA_START, while 1700 is the position in the
    // image.
    add_header_field(kKeyOffsetDpc, 1700 - DATA_AREA_START);

    rlimit saved{};
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limit = saved;
    // Header and parameter block end at 688, below the limit, and the DPC block starts above it at
    // 1700. Only the soft limit drops, so it can be raised again.
    limit.rlim_cur = 1600;
    // By default SIGXFSZ kills the process; ignored, the write past the limit fails with an error
    // that the store can report.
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
    Bytes torn = read_file(root.mirror_path(2));
    // Differing from both images proves the mirror is really torn.
    EXPECT_NE(torn, result.after);
    EXPECT_NE(torn, result.before);
    return result;
}

}  // namespace lensunit::testing
