// SPDX-License-Identifier: MIT
// A process storing while others start up: every start-up must load a header
// and parameter block of the same store.
#include "support/sim_root.h"

#include "internal.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

using ConcurrencyTest = LibraryTest;

constexpr int kStores = 300;
constexpr int kReaders = 3;

// Stores images whose header and parameter block are filled with one byte
// value, alternating between two.
[[noreturn]] void store_alternately() {
    if (lensunit_eeprom_init(2048, 2) != 0) ::_exit(2);
    for (int i = 0; i < kStores; ++i) {
        uint8_t fill = i % 2 == 0 ? 0x11 : 0x22;
        std::memset(&eeprom_state.header, fill, HEADER_SIZE);
        std::memset(&eeprom_state.param, fill, PARAM_BLOCK_SIZE);
        if (lensunit_eeprom_store() != PARAM_BLOCK_SIZE) ::_exit(3);
    }
    ::_exit(0);
}

// Starts up again and again; exits 1 when a start-up mixed two stores.
[[noreturn]] void start_up_repeatedly() {
    for (int i = 0; i < kStores; ++i) {
        if (lensunit_eeprom_init(2048, 2) != 0) ::_exit(2);
        Bytes header = in_memory_header();
        Bytes params = in_memory_params();
        uint8_t fill = header[0];
        auto same = [fill](uint8_t b) { return b == fill; };
        if (!std::all_of(header.begin(), header.end(), same) ||
            !std::all_of(params.begin(), params.end(), same))
            ::_exit(1);
    }
    ::_exit(0);
}

TEST_F(ConcurrencyTest, StartUpsNeverSeeHalfOfAnotherProcesssStore) {
    init_erased(2048);
    std::memset(&eeprom_state.header, 0x11, HEADER_SIZE);
    std::memset(&eeprom_state.param, 0x11, PARAM_BLOCK_SIZE);
    ASSERT_EQ(lensunit_eeprom_store(), PARAM_BLOCK_SIZE);
    std::fflush(nullptr);

    std::vector<pid_t> children;
    pid_t writer = ::fork();
    if (writer == 0) store_alternately();
    children.push_back(writer);
    for (int i = 0; i < kReaders; ++i) {
        pid_t reader = ::fork();
        if (reader == 0) start_up_repeatedly();
        children.push_back(reader);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (child == writer ? "writer" : "reader") << " ended with status " << status;
    }
}

}  // namespace
