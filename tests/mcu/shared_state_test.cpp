// SPDX-License-Identifier: MIT
// Separate processes share one simulated MCU through its state file, as the
// command-line tool and a calibration program would on the camera.
#include "mcu_test.h"

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace lensunit::testing {
namespace {

class SharedStateTest : public McuTest {
protected:
    void SetUp() override {
        McuTest::SetUp();
        state_ = root.dir() + "/mcu-state";
        ::setenv("LENSUNIT_COMM_SIM_STATE", state_.c_str(), 1);
        ASSERT_EQ(lensunit_comm_sim_reset(), 0);
    }

    // Runs body in a child process; true when it exited with 0.
    template <typename Body>
    static bool in_child(Body body) {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(body() ? 0 : 1);
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string state_;
};

TEST_F(SharedStateTest, ValuesWrittenByOneProcessAreReadByAnother) {
    ASSERT_TRUE(in_child([] {
        return lensunit_eeprom_set_calib_temp(21) == 0 &&
               lensunit_eeprom_set_focus_offset(-2) == 0 &&
               lensunit_eeprom_set_zoom2_offset(300) == 0 &&
               lensunit_eeprom_write_mcu_eeprom(kDev) == 0;
    }));

    int16_t calib = 0, focus = 0, zoom = 0, zoom1 = 0, zoom2 = 0;
    ASSERT_EQ(lensunit_eeprom_read_mcu_eeprom(&calib, &focus, &zoom, &zoom1, &zoom2, kDev), 0);
    EXPECT_EQ(calib, 21);
    EXPECT_EQ(focus, -2);
    EXPECT_EQ(zoom, -1);
    EXPECT_EQ(zoom1, -1);
    EXPECT_EQ(zoom2, 300);
    uint16_t marker = 0;
    ASSERT_EQ(lensunit_eeprom_read_mcu_eeprom_magic(&marker, kDev), 0);
    EXPECT_EQ(marker, MCU_LAYOUT_EXTENDED);

    // And back: what this process writes, a later one sees.
    ASSERT_EQ(lensunit_eeprom_set_zoom_offset(8), 0);
    ASSERT_EQ(lensunit_eeprom_write_mcu_eeprom(kDev), 0);
    EXPECT_TRUE(in_child([] {
        int16_t z = 0, other = 0;
        return lensunit_eeprom_read_mcu_eeprom(&other, &other, &z, &other, &other, kDev) == 0 &&
               z == 8;
    }));
}

TEST_F(SharedStateTest, ResetMakesTheSharedMcuFresh) {
    ASSERT_EQ(lensunit_comm_sim_set_register(kSpace, 0, 0xCC, kBusDev), 0);
    ASSERT_TRUE(file_exists(state_));
    ASSERT_EQ(lensunit_comm_sim_reset(), 0);
    EXPECT_TRUE(
        in_child([] { return lensunit_comm_sim_get_register(kSpace, 0, kBusDev) == 0xFF; }));
}

}  // namespace
}  // namespace lensunit::testing
