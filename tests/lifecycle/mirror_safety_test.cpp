// SPDX-License-Identifier: MIT
// What init and the image operations do with a mirror or device path that
// holds something other than a usable image, and with leftovers of crashed
// processes.
#include "support/sim_root.h"

#include "internal.h"
#include "lifecycle/storage/new_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

using namespace lensunit;
using namespace lensunit::testing;

namespace {

namespace fs = std::filesystem;
using MirrorSafetyTest = LibraryTest;

// An existing mirror is the only copy of the pending changes: init must fail
// rather than put a copy of the device in its place.
TEST_F(MirrorSafetyTest, AnExistingMirrorThatCannotBeOpenedIsNeverReplaced) {
    root.make_erased_device(2, 2048);
    const std::string mirror = root.mirror_path(2);
    struct Case {
        const char *name;
        void (*make)(const std::string &mirror);
        const char *reason;
    };
    const Case cases[] = {
        {"dangling symlink",
         [](const std::string &m) { fs::create_symlink(m + ".gone", m); }, "a symbolic link"},
        {"symlink loop", [](const std::string &m) { fs::create_symlink(m, m); },
         "a symbolic link"},
        {"directory", [](const std::string &m) { fs::create_directory(m); },
         "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.make(mirror);
        std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_init(2048, 2), -1); });
        EXPECT_EQ(message, "Failed to use mirror " + mirror + ": " + c.reason + "\n");
        EXPECT_TRUE(fs::is_symlink(mirror) || fs::is_directory(mirror));
        EXPECT_EQ(camera_log().open_now, 0);
        fs::remove(mirror);
    }
}

// A FIFO would block the open forever; it is refused at once wherever it is.
TEST_F(MirrorSafetyTest, AFifoAtTheMirrorOrDevicePathIsRefusedWithoutBlocking) {
    const std::string refused = ": not a regular file or device\n";
    // The mirror is the library's own file: only a regular one is used.
    const std::string not_a_mirror = "Failed to use mirror " + root.mirror_path(2) + ": not a regular file\n";
    ASSERT_EQ(::mkfifo(root.mirror_path(2).c_str(), 0664), 0);
    root.make_erased_device(2, 2048);
    std::string message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_init(2048, 2), -1); });
    EXPECT_EQ(message, not_a_mirror);

    fs::remove(root.mirror_path(2));
    fs::remove(root.device_path(2));
    ASSERT_EQ(::mkfifo(root.device_path(2).c_str(), 0664), 0);
    message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_init(2048, 2), -1); });
    EXPECT_EQ(message.rfind("Failed to open device " + root.device_path(2) + refused, 0), 0u)
        << message;
    EXPECT_FALSE(file_exists(root.mirror_path(2)));

    // Appearing after init, at the mirror: store and export refuse it too.
    fs::remove(root.device_path(2));
    root.make_erased_device(2, 2048);
    ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
    fs::remove(root.mirror_path(2));
    ASSERT_EQ(::mkfifo(root.mirror_path(2).c_str(), 0664), 0);
    message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_store(), -1); });
    EXPECT_EQ(message, not_a_mirror);
    FILE *out = nullptr;
    message = stderr_of([&] { EXPECT_EQ(lensunit_eeprom_get_param_data(&out, nullptr), -1); });
    EXPECT_EQ(message.rfind(not_a_mirror, 0), 0u) << message;
    EXPECT_EQ(write_eeprom(reinterpret_cast<const uint8_t *>("x"), 0, 1,
                           root.mirror_path(2).c_str()),
              -1);
}

pid_t pid_of_a_finished_process() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST_F(MirrorSafetyTest, InitRemovesTemporaryMirrorsOfProcessesThatAreGone) {
    root.make_erased_device(2, 2048);
    const std::string mirror = root.mirror_path(2);
    auto temporary = [](const std::string &file, const std::string &boot, pid_t pid) {
        return file + ".tmp-" + boot + "-" + std::to_string(pid) + "-0";
    };
    const std::string boot = boot_tag();
    const std::string dead = temporary(mirror, boot, pid_of_a_finished_process());
    const std::string dead_snapshot =
        temporary(mirror + ".snapshot", boot, pid_of_a_finished_process());
    const std::string dead_journal = temporary(mirror + ".journal", boot, pid_of_a_finished_process());
    const std::string alive = temporary(mirror, boot, ::getppid());
    // After a reboot another process may hold the pid: the boot tells.
    const std::string earlier_boot = temporary(mirror, boot == "00000001" ? "00000002" : "00000001",
                                               ::getppid());
    const std::string other = temporary(root.mirror_path(3), boot, 999999999);
    // Names the library never makes, such as another program's temporaries.
    const std::string foreign = mirror + ".tmp123456";
    const std::string foreign_random = mirror + ".tmpAbC123";
    for (const std::string &path :
         {dead, dead_snapshot, dead_journal, alive, earlier_boot, other, foreign, foreign_random})
        write_file(path, Bytes(2048, 0xFF));
    // Only regular files are the library's own.
    const std::string directory = temporary(mirror, "00000003", pid_of_a_finished_process());
    fs::create_directory(directory);
    ASSERT_EQ(lensunit_eeprom_init(2048, 2), 0);
    EXPECT_FALSE(file_exists(dead));
    EXPECT_FALSE(file_exists(dead_snapshot));
    EXPECT_FALSE(file_exists(dead_journal));
    EXPECT_FALSE(file_exists(earlier_boot));
    EXPECT_TRUE(file_exists(alive));
    EXPECT_TRUE(file_exists(other));  // another bus's leftovers are its own init's business
    EXPECT_TRUE(file_exists(foreign));
    EXPECT_TRUE(file_exists(foreign_random));
    EXPECT_TRUE(fs::is_directory(directory));
}

TEST_F(MirrorSafetyTest, AStoreThatCannotWriteItsJournalFailsAndLeavesTheMirror) {
    init_formatted(2048);
    Bytes before = read_file(root.mirror_path(2));
    fs::create_directory(root.mirror_path(2) + ".journal");
    std::memset(&eeprom_state.header, 0x21, HEADER_SIZE);
    std::string message = stderr_of([] { EXPECT_EQ(lensunit_eeprom_store(), -1); });
    EXPECT_EQ(message.rfind("Failed to ", 0), 0u) << message;
    EXPECT_EQ(lensunit_eeprom_format(), -1);
    EXPECT_EQ(lensunit_eeprom_erase(), -1);
    EXPECT_EQ(read_file(root.mirror_path(2)), before);
    fs::remove(root.mirror_path(2) + ".journal");
    EXPECT_EQ(lensunit_eeprom_store(), PARAM_BLOCK_SIZE);
    EXPECT_FALSE(file_exists(root.mirror_path(2) + ".journal"));
}

}  // namespace
