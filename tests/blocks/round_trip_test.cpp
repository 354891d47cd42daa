// SPDX-License-Identifier: MIT
#include "block_files.h"

#include "internal.h"

#include <sys/wait.h>
#include <unistd.h>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

struct Imported {
    int kind;
    Bytes bytes;
};

// What a later process finds: 0 when every block exports as imported with its
// checksum, else the number of the first kind that differs.
int check_in_fresh_state(const std::vector<Imported> &blocks) {
    reset_state();
    // The forked child inherits the parent's memory, so without the reset above the exports could
    // be answered from what the parent left there instead of from what it stored.
    if (lensunit_eeprom_init(2048, 2) != 0) return 100;
    for (const Imported &block : blocks) {
        FILE *out = nullptr;
        int32_t n = export_file(block.kind, &out);
        File owned(out);
        // The length is compared first, so a failed export returns here before contents_of touches
        // a stream that may still be null.
        if (n != static_cast<int32_t>(block.bytes.size()) || contents_of(out) != block.bytes)
            return block.kind;
        const char *checksum = block.kind == BLOCK_DPC ? lensunit_eeprom_get_dpc_checksum()
                               : block.kind == BLOCK_ACC_CAL
                                   ? lensunit_eeprom_get_acc_cal_checksum()
                                   : lensunit_eeprom_get_misc_checksum();
        // Adding 10 tells a wrong checksum from wrong bytes: for a kind k, status k means the data
        // differed and 10 + k the checksum.
        if (checksum == nullptr || md5_hex(block.bytes) != checksum) return 10 + block.kind;
    }
    return 0;
}

int exit_status_of_child(const std::vector<Imported> &blocks) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    // Leaving by _exit keeps the child from returning into the test runner and running its
    // remaining tests a second time.
    if (pid == 0) ::_exit(check_in_fresh_state(blocks));
    int status = 0;
    // An exit status lies in 0 to 255, so -1 cannot be mistaken for a result of the check.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class RoundTripTest : public LibraryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RoundTripTest, ALaterProcessExportsTheStoredBlocks) {
    bool write_back = GetParam();
    init_formatted(2048);
    // The lengths all differ, so a block exported in another's place already fails the size
    // comparison.
    std::vector<Imported> blocks = {
        {BLOCK_ACC_CAL, pattern(200, 1)},
        {BLOCK_DPC, pattern(300, 2)},
        {BLOCK_MISC, pattern(1, 3)},
    };
    for (const Imported &block : blocks) {
        File file = file_with(block.bytes);
        ASSERT_EQ(import_file(block.kind, file.get()), static_cast<int32_t>(block.bytes.size()));
    }
    ASSERT_EQ(lensunit_eeprom_store(), 1);
    if (write_back) {
        ASSERT_EQ(lensunit_eeprom_writeback(2), 0);  // through the device itself
    }
    EXPECT_EQ(exit_status_of_child(blocks), 0);
}

INSTANTIATE_TEST_SUITE_P(Images, RoundTripTest, ::testing::Bool(), [](const auto &info) {
    return info.param ? "ViaTheDevice" : "ViaTheMirror";
});

}  // namespace
