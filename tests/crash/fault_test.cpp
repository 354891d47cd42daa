// SPDX-License-Identifier: MIT
// Storage faults during a calibration run, one row each: failed and short
// writes, failed syncs and renames, interruptions, and a FIFO, a directory or
// a file that takes no data where the mirror, its journal or the device
// should be.  Each fault either is ridden out (interruptions, short writes)
// or fails the run with a "Failed to ..." line; it never loses what was
// committed before, and once it is gone a fresh run ends with the new image
// on the device.
#include "child_process.h"
#include "support/sim_root.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

using namespace lensunit::testing;

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

const std::string kMirror = "/lib/persistent/eeprom-2.dat";
const std::string kDevice = "/2-0050/eeprom";

Env fail(const std::string &call, const std::string &error, const std::string &suffix,
         const std::string &contains = "") {
    Env env = {{"LENSUNIT_SHIM_FAIL_CALL", call}, {"LENSUNIT_SHIM_FAIL_ERROR", error}};
    if (!suffix.empty()) env["LENSUNIT_SHIM_FAIL_SUFFIX"] = suffix;
    if (!contains.empty()) env["LENSUNIT_SHIM_FAIL_CONTAINS"] = contains;
    return env;
}

Env every_other(Env env) {
    env["LENSUNIT_SHIM_FAIL_EVERY_OTHER"] = "1";
    return env;
}

const std::string kEnospc = std::to_string(ENOSPC);
const std::string kEio = std::to_string(EIO);
const std::string kEintr = std::to_string(EINTR);

// Something in the place of a file, and how it is taken away again.
enum class Obstacle { none, fifo, directory, full };

struct FaultCase {
    const char *name;
    Env shim;
    Obstacle obstacle = Obstacle::none;
    std::string obstacle_at;  // path below the root
    bool ridden_out = false;
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

FaultCase injected(const char *name, Env shim, bool ridden_out = false) {
    return {name, std::move(shim), Obstacle::none, "", ridden_out};
}

FaultCase blocked(const char *name, Obstacle obstacle, const std::string &at) {
    return {name, {}, obstacle, at, false};
}

void place(Obstacle obstacle, const std::string &path) {
    if (obstacle == Obstacle::none) return;
    fs::remove(path);
    switch (obstacle) {
    case Obstacle::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0664), 0); break;
    case Obstacle::directory: fs::create_directory(path); break;
    case Obstacle::full: fs::create_symlink("/dev/full", path); break;  // takes no byte
    case Obstacle::none: break;
    }
}

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, AFaultFailsCleanlyAndLosesNothingCommitted) {
    const FaultCase &c = GetParam();
    CrashCamera camera(2048);
    const CleanRun clean = clean_run(camera);
    camera.reset();
    const std::string obstacle = camera.root() + c.obstacle_at;
    // A journal belongs to a mirror; without one it would only be cleared away.
    if (c.obstacle_at.find(".journal") != std::string::npos)
        write_file(camera.mirror(), camera.old_image());
    place(c.obstacle, obstacle);
    Env env = c.shim;
    if (!env.empty()) env["LENSUNIT_SHIM_ROOT"] = camera.root();

    ChildResult faulted = run_child(run_args(camera), env);
    Bytes device = fs::is_regular_file(camera.device()) ? read_file(camera.device()) : Bytes{};
    if (c.ridden_out) {
        EXPECT_TRUE(faulted.exited_ok()) << faulted.err;
        EXPECT_EQ(device, clean.new_image);
        return;
    }
    ASSERT_TRUE(WIFEXITED(faulted.status)) << faulted.err;
    EXPECT_EQ(WEXITSTATUS(faulted.status), 1) << faulted.err;
    EXPECT_NE(faulted.err.find("Failed to "), std::string::npos) << faulted.err;

    if (c.obstacle != Obstacle::none) fs::remove_all(obstacle);
    // An obstacle at the device took the device's place: the camera starts
    // again from its EEPROM.
    if (c.obstacle_at.find(kDevice) != std::string::npos) {
        camera.reset();
    } else {
        EXPECT_TRUE(device == camera.old_image() || device == clean.new_image);
        if (file_exists(camera.mirror())) {
            ChildResult opened = run_child({"open", camera.root(), camera.size_text()});
            ASSERT_TRUE(opened.exited_ok()) << opened.err;
            Bytes mirror = read_file(camera.mirror());
            EXPECT_NE(std::find(clean.stored.begin(), clean.stored.end(), mirror),
                      clean.stored.end())
                << "the mirror is not a whole stored image";
        }
    }
    ChildResult again = run_child(run_args(camera));
    ASSERT_TRUE(again.exited_ok()) << again.err;
    EXPECT_EQ(read_file(camera.device()), clean.new_image);
    EXPECT_EQ(camera.persistent_files(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(
        injected("MirrorWriteEnospc", fail("write", kEnospc, kMirror)),
        injected("MirrorWriteEio", fail("write", kEio, kMirror)),
        injected("JournalWriteEnospc", fail("write", kEnospc, "", ".journal.tmp")),
        injected("TemporaryMirrorWriteEnospc", fail("write", kEnospc, "", ".dat.tmp")),
        injected("DeviceWriteEio", fail("write", kEio, kDevice)),
        injected("DeviceShortWrites", fail("write", "short", kDevice), true),
        injected("MirrorSyncEio", fail("fsync", kEio, kMirror)),
        injected("JournalSyncEio", fail("fsync", kEio, "", ".journal.tmp")),
        injected("TemporaryMirrorSyncEio", fail("fsync", kEio, "", ".dat.tmp")),
        injected("DeviceSyncEio", fail("fsync", kEio, kDevice)),
        injected("DirectorySyncEio", fail("fsync", kEio, "/lib/persistent")),
        injected("TemporaryMirrorRenameFails", fail("rename", kEio, "", ".dat.tmp")),
        injected("JournalRemovalFails", fail("unlink", kEio, ".journal")),
        injected("EintrOnEveryOtherWrite", every_other(fail("write", kEintr, "")), true),
        injected("EintrOnEveryOtherSync", every_other(fail("fsync", kEintr, "")), true),
        blocked("FifoAtTheMirror", Obstacle::fifo, kMirror),
        blocked("DirectoryAtTheMirror", Obstacle::directory, kMirror),
        blocked("FullFileAtTheMirror", Obstacle::full, kMirror),
        blocked("FifoAtTheJournal", Obstacle::fifo, kMirror + ".journal"),
        blocked("DirectoryAtTheJournal", Obstacle::directory, kMirror + ".journal"),
        blocked("FullFileAtTheJournal", Obstacle::full, kMirror + ".journal"),
        blocked("FifoAtTheDevice", Obstacle::fifo, "/sys/bus/i2c/devices" + kDevice),
        blocked("DirectoryAtTheDevice", Obstacle::directory, "/sys/bus/i2c/devices" + kDevice),
        blocked("FullFileAtTheDevice", Obstacle::full, "/sys/bus/i2c/devices" + kDevice)),
    [](const auto &info) { return std::string(info.param.name); });

// An export into a temporary file whose sync fails hands back no stream.
TEST(ExportFaultTest, AFailedSyncClosesTheTemporaryStream) {
    CrashCamera camera(2048);
    clean_run(camera);
    camera.reset();
    ASSERT_TRUE(run_child(run_args(camera)).exited_ok());
    ChildResult exported = run_child(
        {"export", camera.root(), camera.size_text()},
        {{"LENSUNIT_SHIM_ROOT", "/"}, {"LENSUNIT_SHIM_FAIL_CALL", "fsync"},
         {"LENSUNIT_SHIM_FAIL_ERROR", kEio}, {"LENSUNIT_SHIM_FAIL_SUFFIX", "(deleted)"}});
    ASSERT_TRUE(WIFEXITED(exported.status));
    EXPECT_EQ(WEXITSTATUS(exported.status), 1) << exported.err;  // failed, stream closed
    EXPECT_NE(exported.err.find("Failed to sync file: "), std::string::npos) << exported.err;
}

}  // namespace
