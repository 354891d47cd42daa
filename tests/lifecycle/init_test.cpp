// SPDX-License-Identifier: MIT
#include "support/sim_root.h"

#include "internal.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <filesystem>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

using InitTest = LibraryTest;

TEST_F(InitTest, FirstInitCopiesTheDeviceIntoTheMirrorAndLoadsIt) {
    Bytes device = pattern(2048, 7);
    root.make_device(2, device);
    ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
    EXPECT_EQ(read_file(root.mirror_path(2)), device);
    EXPECT_EQ(in_memory_header(), Bytes(device.begin(), device.begin() + 164));
    EXPECT_EQ(in_memory_params(), Bytes(device.begin() + 164, device.begin() + 688));
    EXPECT_STREQ(eeprom_state.data_path, root.mirror_path(2).c_str());
    EXPECT_EQ(eeprom_state.total_size, 2048u);
    EXPECT_EQ(eeprom_state.user_size, 1408u);
    // The mirror, what of the device it was read from, and the snapshot of
    // the device bytes it was made from.
    EXPECT_EQ(files_in(root.dir() + "/lib/persistent"),
              (std::vector<std::string>{"eeprom-2.dat", "eeprom-2.dat.ranges",
                                        "eeprom-2.dat.snapshot"}));
}

TEST_F(InitTest, AnExistingMirrorIsUsedWithoutReadingTheDevice) {
    Bytes mirror = pattern(2048, 7);
    write_file(root.mirror_path(3), mirror);
    // No device node at all: reading it would fail.
    ASSERT_EQ(lensunit_eeprom_init(2048, 3), 0);
    EXPECT_EQ(in_memory_header(), Bytes(mirror.begin(), mirror.begin() + 164));
    EXPECT_EQ(read_file(root.mirror_path(3)), mirror);
}

TEST_F(InitTest, HeaderLayoutFollowsTheDeviceSize) {
    struct Case {
        uint32_t size;
        uint16_t layout;
    };
    for (Case c : {Case{0x20000, 120}, Case{0x1FFFF, 0}, Case{0x40000, 0}, Case{2048, 0}}) {
        SCOPED_TRACE(c.size);
        reset_state();
        std::filesystem::remove(root.mirror_path(2));
        init_erased(c.size);
        EXPECT_EQ(eeprom_state.header_layout, c.layout);
        EXPECT_EQ(get_eeprom_header_version(c.size), c.layout ? 1 : 0);
    }
}

// A 0x20000-byte image last written in the V1 layout.
lensunit_data_header v1_header() {
    lensunit_data_header header{};
    header.size = 12;
    header.size_dpc = 5;
    header.offset_dpc = 688;
    header.size_accel = 3;
    header.offset_accel = 693;
    header.size_misc = 4;
    header.offset_misc = 696;
    return header;
}

Bytes v2_device_with(const lensunit_data_header &header) {
    Bytes device(0x20000, 0xFF);
    std::memcpy(device.data(), &header, sizeof header);
    return device;
}

TEST_F(InitTest, PromotionCarriesV1FieldsIntoV2OnlyWhenV1SizeIsSet) {
    lensunit_data_header header = v1_header();
    header.size_v2 = 999;
    root.make_device(2, v2_device_with(header));
    ASSERT_EQ(lensunit_eeprom_init(0x20000, 2), 0);
    const lensunit_data_header &h = eeprom_state.header;
    EXPECT_EQ(h.size_v2, 12u);
    EXPECT_EQ(h.size_dpc_v2, 5u);
    EXPECT_EQ(h.offset_dpc_v2, 688u);
    EXPECT_EQ(h.size_accel_v2, 3u);
    EXPECT_EQ(h.offset_accel_v2, 693u);
    EXPECT_EQ(h.size_misc_v2, 4u);
    EXPECT_EQ(h.offset_misc_v2, 696u);

    reset_state();
    header.size = 0;
    write_file(root.mirror_path(2), v2_device_with(header));
    ASSERT_EQ(lensunit_eeprom_init(0x20000, 2), 0);
    EXPECT_EQ(eeprom_state.header.size_v2, 999u);
    EXPECT_EQ(eeprom_state.header.size_dpc_v2, 0u);
}

// Promotion happens once: the store after it records the image as V2, so a
// value changed after the promotion is still there at the next start-up.
TEST_F(InitTest, APromotedImageKeepsValuesStoredAfterThePromotion) {
    root.make_device(2, v2_device_with(v1_header()));
    ASSERT_EQ(lensunit_eeprom_init(0x20000, 2), 0);
    ASSERT_EQ(get_header_field(kKeySize), 12u);
    ASSERT_EQ(get_header_field(kKeyOffsetMisc), 696u);

    add_header_field(kKeySize, 20);
    add_header_field(kKeySizeMisc, 20);
    ASSERT_EQ(lensunit_eeprom_store(), PARAM_BLOCK_SIZE);

    reset_state();
    ASSERT_EQ(lensunit_eeprom_init(0x20000, 2), 0);
    EXPECT_EQ(get_header_field(kKeySize), 32u);
    EXPECT_EQ(get_header_field(kKeySizeMisc), 24u);
    EXPECT_EQ(get_header_field(kKeyOffsetAccel), 693u);
    // Only the V1 size changed; the other V1 fields are as they were.
    const lensunit_data_header &h = eeprom_state.header;
    EXPECT_EQ(h.size, 0);
    EXPECT_EQ(h.size_misc, 4);
    EXPECT_EQ(h.offset_misc, 696);
}

TEST_F(InitTest, AMirrorOfTheWrongSizeIsMovedAsideAndMadeAfresh) {
    Bytes device = pattern(2048, 3);
    root.make_device(2, device);
    const std::string mirror = root.mirror_path(2);
    for (std::size_t size : {100u, 2047u, 4096u}) {
        SCOPED_TRACE(size);
        Bytes old = pattern(size, 9);
        write_file(mirror, old);
        std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_init(2048, 2), 0); });
        // A notice of what happened, not a failure.
        std::string start = "Mirror " + mirror + " holds " + std::to_string(size) +
                            " bytes, not the 2048 of the EEPROM: moved to " + mirror + ".";
        std::string end = ", copying the EEPROM anew\n";
        ASSERT_EQ(message.rfind(start, 0), 0u) << message;
        ASSERT_GE(message.size(), start.size() + end.size());
        ASSERT_EQ(message.substr(message.size() - end.size()), end) << message;
        std::string moved = message.substr(start.size() - mirror.size() - 1);
        moved.resize(moved.size() - end.size());
        EXPECT_EQ(read_file(moved), old);  // nothing is deleted
        EXPECT_EQ(read_file(mirror), device);
        EXPECT_EQ(in_memory_header(), Bytes(device.begin(), device.begin() + HEADER_SIZE));
        std::filesystem::remove(moved);
    }
}

TEST_F(InitTest, SizesThatCannotHoldHeaderAndParameterBlockAreRefused) {
    root.make_erased_device(2, 2048);
    for (uint32_t size : {0u, 1u, 687u, 0x80000000u}) {
        SCOPED_TRACE(size);
        std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_init(size, 2), -1); });
        EXPECT_EQ(message.rfind("Failed to ", 0), 0u);
    }
    EXPECT_FALSE(file_exists(root.mirror_path(2)));
    EXPECT_EQ(camera_log().opens, 0);
    EXPECT_EQ(eeprom_state.data_path[0], '\0');
}

// The node's reader line (comma form) comes before init's own.
TEST_F(InitTest, AMissingNodeFailsWithTheReadersOpenLine) {
    std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_init(2048, 2), -1); });
    EXPECT_EQ(message, "Failed to open device " + root.device_path(2) +
                           ", No such file or directory\nFail to read EEPROM for mirror\n");
    EXPECT_EQ(lensunit_eeprom_last_errno(), ENOENT);
    EXPECT_FALSE(file_exists(root.mirror_path(2)));
}

TEST_F(InitTest, AShortDeviceLeavesNoMirrorAndNoDevicePathBehind) {
    root.make_device(2, Bytes(1000, 0xFF));
    std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_init(2048, 2), -1); });
    EXPECT_EQ(message, "Failed to read EEPROM " + root.device_path(2) +
                           ": the part holds 1000 bytes, not 2048\nFail to read EEPROM for mirror\n");
    EXPECT_TRUE(files_in(root.dir() + "/lib/persistent").empty());
    EXPECT_EQ(eeprom_state.data_path[0], '\0');
    // Nothing later may act on the device node itself.
    EXPECT_EQ(lensunit_eeprom_store(), -1);
    EXPECT_EQ(lensunit_eeprom_writeback(2), 0);
    EXPECT_EQ(read_file(root.device_path(2)), Bytes(1000, 0xFF));
}

TEST_F(InitTest, AFailedMirrorWriteLeavesNoPartialMirror) {
    root.make_erased_device(2, 2048);
    std::filesystem::remove_all(root.dir() + "/lib/persistent");
    write_file(root.dir() + "/lib/persistent", {});  // a file where the directory should be
    std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_init(2048, 2), -1); });
    EXPECT_NE(message.find("Fail to write into mirror file\n"), std::string::npos);
    EXPECT_EQ(eeprom_state.data_path[0], '\0');
    EXPECT_EQ(camera_log().open_now, 0);
}

TEST_F(InitTest, ASecondInitReleasesWhatTheFirstHeld) {
    init_erased(2048);
    block_buffer(BLOCK_DPC).bytes = allocate_buffer(10);
    ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
    EXPECT_FALSE(any_block_buffer_held());
    EXPECT_EQ(camera_log().open_now, 1);
    EXPECT_EQ(camera_log().opens, 2);
}

// The exit handler runs in a child process; the child reports the EIS
// requests it saw through a pipe.
int report_fd = -1;
int piped_request(int fd, unsigned long, int mode) {
    if (fd < 0) return -1;
    char byte = static_cast<char>(mode);
    return ::write(report_fd, &byte, 1) == 1 ? 0 : -1;
}
int plain_open(const char *path) { return ::open(path, O_RDWR); }
int plain_close(int fd) { return ::close(fd); }

// With fork_grandchild the child first forks a copy of itself that exits
// without exec, as a helper process of the caller would.
std::string requests_seen_by_exiting_child(bool hold_buffer, bool fork_grandchild = false) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        report_fd = fds[1];
        set_camera_port({plain_open, piped_request, plain_close});
        if (lensunit_eeprom_init(2048, 2) != 0 || lensunit_eeprom_init(2048, 2) != 0) ::_exit(3);
        if (hold_buffer) block_buffer(BLOCK_MISC).bytes = allocate_buffer(4);
        if (fork_grandchild) {
            pid_t grandchild = ::fork();
            if (grandchild == 0) std::exit(0);
            ::waitpid(grandchild, nullptr, 0);
        }
        std::exit(0);
    }
    ::close(fds[1]);
    std::string seen;
    char byte;
    while (::read(fds[0], &byte, 1) == 1) seen.push_back(static_cast<char>('0' + byte));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return seen;
}

TEST_F(InitTest, TheExitHandlerReleasesHeldBuffersOnce) {
    root.make_erased_device(2, 2048);
    // Two inits: off, on (release of the first), off; then one on at exit
    // although the handler is registered twice.
    EXPECT_EQ(requests_seen_by_exiting_child(true), "5454");
    // Without a held buffer the handler leaves EIS alone.
    EXPECT_EQ(requests_seen_by_exiting_child(false), "545");
}

TEST_F(InitTest, TheExitHandlerActsOnlyInTheProcessThatRanInit) {
    root.make_erased_device(2, 2048);
    // The forked copy exits first; only the child itself switches EIS on.
    EXPECT_EQ(requests_seen_by_exiting_child(true, true), "5454");
}

}  // namespace
