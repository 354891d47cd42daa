// SPDX-License-Identifier: MIT
#include "support/sim_root.h"

#include "internal.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

using ReportTest = LibraryTest;

// Pins the text of the header dump and the space report, character for character where the whole
// report matters. The tests format or erase an image, sometimes overwrite header fields in memory,
// and compare the captured output. A last test runs the reports in a forked child and checks that
// each goes out in a single write. The two constants are shared, so a change of wording has to be
// made in them and in the literals inside the tests.
const char kFormattedDump[] =
    "EEPROM header:\n"
    "  Header format version: V1\n"
    "  version: 1.2\n"
    "  size: 0\n"
    "  size_dpc: 0\n"
    "  offset_dpc: 688\n"
    "  checksum_dpc: \n"
    "  size_accel: 0\n"
    "  offset_accel: 688\n"
    "  checksum_accel: \n"
    "  size_misc: 0\n"
    "  offset_misc: 688\n"
    "  checksum_misc: \n"
    "  size_v2: 0\n"
    "  size_dpc_v2: 0\n"
    "  offset_dpc_v2: 688\n"
    "  size_accel_v2: 0\n"
    "  offset_accel_v2: 688\n"
    "  size_misc_v2: 0\n"
    "  offset_misc_v2: 688\n";

// The header's 164 bytes, the 476 reserved and the 1408 for the user add up to the total of 2048.
const char kFormattedStat[] =
    "EEPROM total size: 2048 (bytes)\n"
    "  Header size: 164\n"
    "  Parameter block reserved size: 476\n"
    "  Total user size: 1408\n"
    "  Parameter block size: 524\n"
    "  Busy user size: 0\n"
    "  Free user size: 1408\n";

TEST_F(ReportTest, DumpAndStatOfAFreshlyFormattedImage) {
    init_formatted(2048);
    // The public call and the internal printer must give the same text when no commit has been
    // interrupted.
    EXPECT_EQ(stdout_of(lensunit_eeprom_dump), kFormattedDump);
    EXPECT_EQ(stdout_of(print_header), kFormattedDump);
    EXPECT_EQ(stdout_of(lensunit_eeprom_stat), kFormattedStat);
}

TEST_F(ReportTest, DumpOfAnErasedHeaderCutsEachChecksumAtItsWidth) {
    init_erased(2048);
    // Erased checksum fields have no NUL, so only the field widths, 34 bytes for DPC and accel and
    // 36 for misc, can end the text. The erased 16-bit numbers print as 65535 and the V2 ones as
    // -1.
    std::string ff34(34, '\xFF'), ff36(36, '\xFF');
    EXPECT_EQ(stdout_of(print_header), "EEPROM header:\n"
                                       "  Header format version: V1\n"
                                       "  version: 255.255\n"
                                       "  size: 65535\n"
                                       "  size_dpc: 65535\n"
                                       "  offset_dpc: 65535\n"
                                       "  checksum_dpc: " + ff34 + "\n"
                                       "  size_accel: 65535\n"
                                       "  offset_accel: 65535\n"
                                       "  checksum_accel: " + ff34 + "\n"
                                       "  size_misc: 65535\n"
                                       "  offset_misc: 65535\n"
                                       "  checksum_misc: " + ff36 + "\n"
                                       "  size_v2: -1\n"
                                       "  size_dpc_v2: -1\n"
                                       "  offset_dpc_v2: -1\n"
                                       "  size_accel_v2: -1\n"
                                       "  offset_accel_v2: -1\n"
                                       "  size_misc_v2: -1\n"
                                       "  offset_misc_v2: -1\n");
}

TEST_F(ReportTest, DumpShowsBothLayoutsWhicheverIsLive) {
    init_formatted(0x20000);
    lensunit_data_header &h = eeprom_state.header;
    // 70000 is 0x11170, so its lowest byte, stored first, is the 0x70 that a printer running past
    // checksum_misc would show as text.
    add_header_field(kKeySize, 70000);  // live V2 size; 0x70 ('p') follows checksum_misc
    // Prints as 16705 in its own line; read as text it would add "AA" to the checksum before it.
    h.size_accel = 0x4141;              // printable bytes right after checksum_dpc
    std::memset(h.checksum_dpc, 'a', sizeof h.checksum_dpc);
    // Copies 32 digits and the NUL, the normal case: the text ends at the NUL, before the end of
    // the field.
    std::memcpy(h.checksum_accel, "0123456789abcdef0123456789abcdef", 33);
    std::memset(h.checksum_misc, 'c', sizeof h.checksum_misc);
    std::string dump = stdout_of(print_header);
    EXPECT_NE(dump.find("  Header format version: V2\n  version: 1.2\n  size: 0\n"),
              std::string::npos);
    EXPECT_NE(dump.find("  checksum_dpc: " + std::string(34, 'a') + "\n  size_accel: 16705\n"),
              std::string::npos);
    EXPECT_NE(dump.find("  checksum_accel: 0123456789abcdef0123456789abcdef\n"), std::string::npos);
    EXPECT_NE(dump.find("  checksum_misc: " + std::string(36, 'c') + "\n  size_v2: 70000\n"),
              std::string::npos);
}

TEST_F(ReportTest, StatCountsBusyBytesAndFreeSpaceWrapsUnsigned) {
    init_formatted(2048);
    ASSERT_EQ(lensunit_eeprom_set_serialnumber("abcd"), 0);
    std::string stat = stdout_of(lensunit_eeprom_stat);
    // The four characters of the serial number are counted without a NUL, and 1408 - 4 leaves
    // 1404.
    EXPECT_NE(stat.find("  Busy user size: 4\n  Free user size: 1404\n"), std::string::npos);
    // The added 1406 and the 4 already counted make 1410, so 1408 - 1410 must print as -2 and not
    // be held at zero.
    add_header_field(kKeySize, 1406);  // 1410 in use, 2 more than there is room for
    stat = stdout_of(lensunit_eeprom_stat);
    EXPECT_NE(stat.find("  Busy user size: 1410\n  Free user size: -2\n"), std::string::npos);
}

// Runs report in a child whose unbuffered standard output is a datagram
// socket: every write(2) arrives as its own message, so a report made of
// several writes would show up here cut after its first piece.
std::string first_write_of(const std::function<void()> &report) {
    int fds[2];
    // SOCK_SEQPACKET keeps message borders, where a byte stream could join several writes into one
    // read.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    // Otherwise text the test runner has pending would be inherited and could arrive as the first
    // message.
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(2);
        // Without a buffer stdio cannot gather several small prints into one write and so hide
        // them.
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        report();
        ::_exit(0);
    }
    ::close(fds[1]);
    // Must stay larger than the longest report, because recv drops what does not fit.
    std::string message(8192, '\0');
    ssize_t n = ::recv(fds[0], message.data(), message.size(), 0);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // An error or an end of file gives an empty string, which fails the caller's comparison.
    message.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return message;
}

TEST_F(ReportTest, EachReportReachesTheStreamInOnePiece) {
    init_formatted(2048);
    EXPECT_EQ(first_write_of(print_header), kFormattedDump);
    EXPECT_EQ(first_write_of(lensunit_eeprom_stat), kFormattedStat);
}

}  // namespace
