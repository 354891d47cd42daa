// SPDX-License-Identifier: MIT
// What a killed command left beside a dump file: the next change of that
// file removes its stale temporaries (of a process that is gone, or of an
// earlier boot) and nothing else beside it.
#include "tool_camera.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace lensunit::testing;

namespace {

namespace fs = std::filesystem;

std::string boot_tag() {
    std::string id;
    std::ifstream("/proc/sys/kernel/random/boot_id") >> id;
    return id.substr(0, 8);
}

// The pid of a process that has ended.
std::string gone_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return std::to_string(pid);
}

struct Leftover {
    const char *what;
    std::string name;  // beside the dump, "image.bin" standing for its name
    bool directory;
    bool removed;
};

TEST(ToolLeftovers, TheNextChangeRemovesOnlyStaleTemporariesOfTheDump) {
    const std::string boot = boot_tag();
    const std::string own = std::to_string(::getpid());
    const std::string other_boot = boot == "00000001" ? "00000002" : "00000001";
    const std::vector<Leftover> leftovers = {
        {"of a process gone", "image.bin.tmp-" + boot + "-" + gone_pid() + "-0", false, true},
        {"of an earlier boot", "image.bin.tmp-" + other_boot + "-" + own + "-3", false, true},
        {"of a process still running", "image.bin.tmp-" + boot + "-" + own + "-0", false, false},
        {"not named as a temporary", "image.bin.tmpAbC123", false, false},
        {"of another file", "other.bin.tmp-" + boot + "-" + gone_pid() + "-0", false, false},
        {"a directory", "image.bin.tmp-" + boot + "-" + gone_pid() + "-1", true, false},
    };
    ToolCamera camera(2048, true);
    ASSERT_TRUE(camera.on_camera({"format", "--yes"}).exited_ok());
    ASSERT_TRUE(camera.on_camera({"commit"}).exited_ok());
    camera.use_device_as_image();
    for (const Leftover &leftover : leftovers) {
        const std::string path = camera.work() + "/" + leftover.name;
        if (leftover.directory) {
            fs::create_directory(path);
        } else {
            write_file(path, pattern(16, 0x5A));
        }
    }
    ChildResult changed = camera.tool({"set", "serialnumber=SN1"});
    ASSERT_TRUE(changed.exited_ok()) << changed.out << changed.err;
    for (const Leftover &leftover : leftovers) {
        EXPECT_EQ(fs::exists(camera.work() + "/" + leftover.name), !leftover.removed)
            << "a leftover " << leftover.what;
    }
}

}  // namespace
