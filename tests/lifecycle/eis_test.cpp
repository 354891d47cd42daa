// SPDX-License-Identifier: MIT
#include "support/sim_root.h"

#include "internal.h"

#include <cerrno>
#include <filesystem>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

using EisTest = LibraryTest;

// Mode 5 switches EIS off and mode 4 switches it on. The second release must add no request, since
// the first one already closed the descriptor.
TEST_F(EisTest, InitSwitchesEisOffAndReleaseSwitchesItOnExactlyOnce) {
    init_erased(2048);
    EXPECT_EQ(camera_log().modes, std::vector<int>{5});
    EXPECT_EQ(camera_log().open_now, 1);
    EXPECT_EQ(lensunit_eeprom_free(), 0);
    EXPECT_EQ(camera_log().modes, (std::vector<int>{5, 4}));
    EXPECT_EQ(lensunit_eeprom_free(), 0);
    EXPECT_EQ(camera_log().modes, (std::vector<int>{5, 4}));
    EXPECT_EQ(camera_log().open_now, 0);
    // Released: the in-memory copies remain readable.
    EXPECT_EQ(lensunit_eeprom_get_version(), 0xFFFF);  // as loaded from the erased node
}

// Enabling with no camera open counts as success, whereas disabling without a camera returns -1,
// as the next test shows.
TEST_F(EisTest, ReleaseBeforeInitTouchesNoDescriptor) {
    EXPECT_EQ(lensunit_eeprom_free(), 0);
    EXPECT_EQ(eeprom_eis_enable(), 0);
    EXPECT_TRUE(camera_log().modes.empty());
    EXPECT_EQ(camera_log().opens, 0);
}

TEST_F(EisTest, AMissingCameraNeitherStopsInitNorPrints) {
    std::filesystem::remove(root.camera_path());
    root.make_erased_device(2, 2048);
    std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_init(2048, 2), 0); });
    EXPECT_EQ(message, "");
    EXPECT_EQ(eeprom_eis_disable(), -1);
    EXPECT_EQ(lensunit_eeprom_free(), 0);
}

// EIS goes off before the device is read, so the failure path has to switch it on again and close
// the camera.
TEST_F(EisTest, AFailedInitSwitchesEisBackOn) {
    stderr_of([&] { EXPECT_EQ(lensunit_eeprom_init(2048, 2), -1); });  // no device node
    EXPECT_EQ(camera_log().modes, (std::vector<int>{5, 4}));
    EXPECT_EQ(camera_log().open_now, 0);
}

TEST_F(EisTest, TheSystemPortIssuesTheRequestOnTheDevice) {
    set_camera_port(system_camera_port());
    // A regular file stands in for the device: it refuses the request
    // (ENOTTY natively, ENOSYS under user-mode emulation), which init ignores.
    init_erased(2048);
    // The refused request does not close the descriptor; it stays open until the release resets it
    // to -1.
    EXPECT_GE(eeprom_state.cam_fd, 0);
    EXPECT_EQ(eeprom_eis_disable(), -1);
    EXPECT_EQ(lensunit_eeprom_free(), 0);
    EXPECT_EQ(eeprom_state.cam_fd, -1);
}

// A null and an empty root both mean no prefix, and a trailing slash on the root is not doubled.
TEST(RootTest, RootPrefixesEveryFixedPathAndNeverCutsOne) {
    char path[kPathCapacity];
    ASSERT_EQ(lensunit_eeprom_set_root(nullptr), 0);
    ASSERT_TRUE(format_device_path(path, 2));
    EXPECT_STREQ(path, "/sys/bus/i2c/devices/2-0050/eeprom");
    ASSERT_TRUE(format_mirror_path(path, 2));
    EXPECT_STREQ(path, "/lib/persistent/eeprom-2.dat");
    ASSERT_TRUE(format_camera_path(path));
    EXPECT_STREQ(path, "/dev/cam0");

    ASSERT_EQ(lensunit_eeprom_set_root("/tmp/cam/"), 0);
    // The lowest int, written so that the literal does not overflow, gives the longest bus number
    // at 11 characters.
    ASSERT_TRUE(format_mirror_path(path, -2147483647 - 1));
    EXPECT_STREQ(path, "/tmp/cam/lib/persistent/eeprom--2147483648.dat");

    // This root would still fit with /dev/cam0 but not with the 34-character device path, so it is
    // refused as a whole and the earlier root stays.
    std::string too_long(kPathCapacity - 20, 'x');
    std::string message =
        stderr_of([&] { EXPECT_EQ(lensunit_eeprom_set_root(too_long.c_str()), -1); });
    EXPECT_EQ(message.rfind("Failed to set root", 0), 0u);
    ASSERT_TRUE(format_camera_path(path));
    EXPECT_STREQ(path, "/tmp/cam/dev/cam0");  // unchanged
    ASSERT_EQ(lensunit_eeprom_set_root(""), 0);
    ASSERT_TRUE(format_camera_path(path));
    EXPECT_STREQ(path, "/dev/cam0");
}

// A request cut short by a signal is made again, not given up.
int interrupted_once = 0;
// Fails on even counts and succeeds on odd ones, so each request takes two attempts. The mode is
// logged before the failure, which makes both attempts visible.
int request_interrupted_once(int fd, unsigned long, int mode) {
    if (fd < 0) return -1;
    camera_log().modes.push_back(mode);
    if (interrupted_once++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    return 0;
}

TEST_F(EisTest, AnInterruptedRequestIsRetried) {
    CameraPort port = current_camera_port();
    port.request = request_interrupted_once;
    set_camera_port(port);
    root.make_erased_device(2, 2048);
    ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
    EXPECT_EQ(eeprom_eis_disable(), 0);
    EXPECT_EQ(lensunit_eeprom_free(), 0);
    // Two attempts each for init (5, 5), the explicit disable (5, 5) and the release (4, 4).
    EXPECT_EQ(camera_log().modes, (std::vector<int>{5, 5, 5, 5, 4, 4}));
}

}  // namespace
