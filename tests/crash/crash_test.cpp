// SPDX-License-Identifier: MIT
// Kills a calibration run at every call by which it changes a file (each
// write, rename, unlink and sync under the camera's root), before the call and
// after it (a write then torn halfway), and checks after each kill that
// nothing stored is lost or mixed: the mirror is absent or, once a fresh
// start has settled it, one whole image that was stored; the device holds the
// old or the new image, or the mirror holds the new one to commit again; and
// a fresh start finishes the run with the new image on the device.
#include "child_process.h"
#include "support/sim_root.h"

#include <algorithm>

using namespace lensunit::testing;

namespace {

struct Layout {
    const char *name;
    uint32_t size;
};

class CrashTest : public ::testing::TestWithParam<Layout> {};


TEST_P(CrashTest, EveryCrashPointLeavesDataAFreshStartCanFinish) {
    CrashCamera camera(GetParam().size);
    const std::vector<std::string> run = run_args(camera);
    const CleanRun clean = clean_run(camera);
    const Bytes &new_image = clean.new_image;
    const std::vector<Bytes> &stored = clean.stored;
    ASSERT_NE(new_image, camera.old_image());
    ASSERT_EQ(stored.back(), new_image);
    const std::vector<std::string> calls = calls_of(clean.trace);
    ASSERT_GT(calls.size(), 8u) << clean.trace;

    for (bool after : {false, true}) {
        for (std::size_t k = 1; k <= calls.size(); ++k) {
            SCOPED_TRACE(std::string(after ? "killed after " : "killed before ") + "call " +
                         std::to_string(k) + ": " + calls[k - 1]);
            camera.reset();
            std::map<std::string, std::string> env = {{"LENSUNIT_SHIM_ROOT", camera.root()},
                                                      {"LENSUNIT_SHIM_KILL_AT", std::to_string(k)}};
            if (after) env["LENSUNIT_SHIM_KILL_AFTER"] = "1";
            ChildResult killed = run_child(run, env);
            ASSERT_TRUE(killed.killed()) << killed.err;

            bool mirror_present = file_exists(camera.mirror());
            Bytes mirror;
            if (mirror_present) {
                ChildResult opened = run_child({"open", camera.root(), camera.size_text()});
                ASSERT_TRUE(opened.exited_ok()) << opened.err;
                EXPECT_EQ(opened.err, "");  // nothing to move aside or repair loudly
                mirror = read_file(camera.mirror());
                EXPECT_NE(std::find(stored.begin(), stored.end(), mirror), stored.end())
                    << "the mirror is not a whole stored image";
            }
            Bytes device = read_file(camera.device());
            bool commit_pending = mirror_present && mirror == new_image;
            EXPECT_TRUE(device == camera.old_image() || device == new_image || commit_pending)
                << "the device is neither image and nothing can redo the commit";

            bool stored_new = device == new_image || commit_pending;
            ChildResult finished =
                stored_new ? run_child({"recover", camera.root(), camera.size_text()})
                           : run_child(run);
            ASSERT_TRUE(finished.exited_ok()) << finished.err;
            EXPECT_EQ(read_file(camera.device()), new_image);
            EXPECT_EQ(camera.persistent_files(), std::vector<std::string>{})
                << "leftovers after the finishing run";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, CrashTest,
                         ::testing::Values(Layout{"V1", 2048}, Layout{"V2", 0x20000}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
