// SPDX-License-Identifier: MIT
// Kills each changing command of the tool at every call by which it changes a
// file (each write, sync, rename and unlink under the camera or beside the
// dump), before the call and after it (a write then torn halfway), on a
// 2 KiB and a 128 KiB part.  After each kill the next reading command shows
// the contents from before the command or from after it, never a mix, with
// the bytes in use of that state; a commit then leaves the part as a clean
// run in that state would and verify passes as it would; and nothing the
// kill left behind reaches or outlasts a later change.  On a dump file, the
// file holds the old or the new image and no private tree outlives the next
// command.
#include "tool_camera.h"

#include <algorithm>

using namespace lensunit::testing;
using nlohmann::json;

namespace {

struct Layout {
    const char *name;
    uint32_t size;
    std::size_t dpc, acc_cal, misc;  // block sizes of the fixture
};

void PrintTo(const Layout &layout, std::ostream *out) { *out << layout.name; }

const Layout kLayouts[] = {{"2KiB", 2048, 300, 200, 150},
                           {"128KiB", 0x20000, 40000, 20000, 10000}};

// A command run on a camera in one of the fixture's states: "committed" (no
// mirror; two blocks and some fields on the part) or "pending" (a mirror
// holding a change besides).  An argument "@name" is the fixture's input file.
struct Case {
    const char *name;
    const char *start;
    std::vector<std::string> args;
    bool image = false;
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

const Case kCases[] = {
    {"Set", "committed", {"set", "serialnumber=SN77", "focus_offset=-17"}},
    {"SetOnPending", "pending", {"set", "serialnumber=SN77"}},
    {"Unset", "committed", {"set", "calib_temp="}},
    {"Apply", "committed", {"apply", "@fields.json"}},
    {"Import", "committed", {"import", "misc", "@misc.bin"}},
    {"ImportReplace", "pending", {"import", "--replace", "dpc", "@dpc2.bin"}},
    {"ImportParam", "committed", {"import", "param", "@param.bin", "--used", "12"}},
    {"Remove", "committed", {"remove", "dpc"}},
    {"Restore", "committed", {"restore", "@restore.bin", "--yes"}},
    {"Format", "pending", {"format", "--yes"}},
    {"Erase", "committed", {"erase", "--yes"}},
    {"Discard", "pending", {"discard", "--yes"}},
    {"McuWrite", "committed", {"mcu", "write"}},
    {"Commit", "pending", {"commit"}},
    {"CommitFull", "pending", {"commit", "--full"}},
    {"ImageSet", "committed", {"set", "serialnumber=SN77", "focus_offset=-17"}, true},
    {"ImageUnset", "committed", {"set", "calib_temp="}, true},
    {"ImageApply", "committed", {"apply", "@fields.json"}, true},
    {"ImageImport", "committed", {"import", "misc", "@misc.bin"}, true},
    {"ImageImportReplace", "committed", {"import", "--replace", "dpc", "@dpc2.bin"}, true},
    {"ImageImportParam", "committed", {"import", "param", "@param.bin", "--used", "12"}, true},
    {"ImageRemove", "committed", {"remove", "dpc"}, true},
    {"ImageRestore", "committed", {"restore", "@restore.bin", "--yes"}, true},
    {"ImageFormat", "committed", {"format", "--yes"}, true},
    {"ImageErase", "committed", {"erase", "--yes"}, true},
};

// The inputs and the saved states "committed" and "pending".
void lay_out_fixture(const ToolCamera &camera, const Layout &layout) {
    write_file(camera.input("dpc.bin"), pattern(layout.dpc, 0x11));
    write_file(camera.input("acc.bin"), pattern(layout.acc_cal, 0x22));
    write_file(camera.input("misc.bin"), pattern(layout.misc, 0x33));
    write_file(camera.input("dpc2.bin"), pattern(layout.dpc + 50, 0x44));
    const std::string fields = R"({"serialnumber": "SN5", "site_id": "XY", "calib_temp": 30})";
    write_file(camera.input("fields.json"), Bytes(fields.begin(), fields.end()));
    camera.must({"format", "--yes"});
    camera.must({"set", "serialnumber=SN0042", "calib_temp=25"});
    camera.must({"import", "dpc", camera.input("dpc.bin")});
    camera.must({"import", "acc-cal", camera.input("acc.bin")});
    camera.must({"commit"});
    // A parameter block and an image of other contents, for import and
    // restore, taken from a mirror that is then dropped.
    camera.must({"set", "serialnumber=RESTORED", "site_id=R1"});
    camera.must({"export", "param", camera.input("param.bin")});
    camera.must({"remove", "acc-cal"});
    camera.must({"import", "misc", camera.input("misc.bin")});
    camera.must({"backup", camera.input("restore.bin")});
    camera.must({"discard", "--yes"});
    if (camera.image_mode()) camera.use_device_as_image();
    camera.save("committed");
    camera.must({"set", "site_id=AB"});
    camera.save("pending");
}

std::vector<std::string> args_of(const ToolCamera &camera, const Case &c) {
    std::vector<std::string> args = c.args;
    for (std::string &arg : args)
        if (arg.starts_with('@')) arg = camera.input(arg.substr(1));
    return args;
}


// A state as the tool shows it, the bytes that end up on the part (or in the
// dump) from it, after a commit or as the dump holds them, and whether verify
// passes on them.
struct Outcome {
    json state;
    Bytes bytes;
    bool verifies = false;
};

Outcome settle(const ToolCamera &camera) {
    Outcome outcome{camera.state(), {}};
    if (!camera.image_mode()) {
        ChildResult committed = camera.tool({"commit"});
        EXPECT_TRUE(committed.exited_ok()) << committed.out << committed.err;
    }
    outcome.bytes = camera.target_bytes();
    outcome.verifies = camera.tool({"verify"}).exited_ok();
    return outcome;
}

json without_bytes_in_use(json state) {
    if (state.is_object()) state.erase("bytes_in_use");
    return state;
}

// The clean outcome whose contents the tool shows now, or null.
const Outcome *matching(const json &seen, const std::vector<const Outcome *> &clean) {
    for (const Outcome *outcome : clean)
        if (without_bytes_in_use(outcome->state) == without_bytes_in_use(seen)) return outcome;
    return nullptr;
}

class ToolCrashTest : public ::testing::TestWithParam<std::tuple<Layout, Case>> {
protected:
    void check_after_kill(const ToolCamera &camera, const Outcome &before, const Outcome &after);
    void check_nothing_lingers(const ToolCamera &camera);
};

void ToolCrashTest::check_after_kill(const ToolCamera &camera, const Outcome &before,
                                     const Outcome &after) {
    const json seen = camera.state();
    ASSERT_FALSE(seen.is_null()) << "show --json fails after the kill";
    const Outcome *same = matching(seen, {&before, &after});
    ASSERT_NE(same, nullptr) << "neither the contents from before nor those from after:\n"
                             << seen.dump(1) << "\nbefore:\n"
                             << before.state.dump(1) << "\nafter:\n"
                             << after.state.dump(1);
    EXPECT_EQ(seen["bytes_in_use"], same->state["bytes_in_use"])
        << "the bytes in use differ from a clean run's in the same state";
    if (camera.image_mode()) {
        EXPECT_TRUE(camera.target_bytes() == same->bytes) << "the dump is neither image";
        EXPECT_EQ(ToolCamera::files_in(camera.temp_dir()), std::vector<std::string>{})
            << "a private tree outlived the next command";
    } else {
        ChildResult committed = camera.tool({"commit"});
        ASSERT_TRUE(committed.exited_ok()) << committed.out << committed.err;
        EXPECT_TRUE(camera.target_bytes() == same->bytes)
            << "the commit left other bytes on the part than a clean run in this state";
    }
    EXPECT_EQ(camera.tool({"verify"}).exited_ok(), same->verifies);
    check_nothing_lingers(camera);
}

// What a kill left behind neither reaches a later change nor outlasts it.
void ToolCrashTest::check_nothing_lingers(const ToolCamera &camera) {
    const std::string image = camera.input("restore.bin");
    ChildResult restored = camera.tool({"restore", image, "--yes"});
    ASSERT_TRUE(restored.exited_ok()) << restored.out << restored.err;
    if (camera.image_mode()) {
        EXPECT_EQ(ToolCamera::files_in(camera.work()),
                  (std::vector<std::string>{"camera", "image.bin", "tmp"}))
            << "leftovers beside the dump after a later change";
        EXPECT_EQ(ToolCamera::files_in(camera.temp_dir()), std::vector<std::string>{});
    } else {
        ChildResult committed = camera.tool({"commit"});
        ASSERT_TRUE(committed.exited_ok()) << committed.out << committed.err;
        EXPECT_EQ(ToolCamera::files_in(camera.persistent()), std::vector<std::string>{})
            << "leftovers after a later change was committed";
    }
    EXPECT_TRUE(camera.target_bytes() == read_file(image)) << "a later change came out mixed";
}

TEST_P(ToolCrashTest, EveryKillLeavesTheStateFromBeforeOrAfter) {
    const auto &[layout, c] = GetParam();
    ToolCamera camera(layout.size, c.image);
    lay_out_fixture(camera, layout);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> args = args_of(camera, c);

    camera.load(c.start);
    const Outcome before = settle(camera);
    camera.load(c.start);
    const Env shim = {{"LENSUNIT_SHIM_ROOT", camera.work()}};
    Env traced = shim;
    traced["LENSUNIT_SHIM_TRACE"] = "1";
    ChildResult clean = camera.tool(args, traced);
    ASSERT_TRUE(clean.exited_ok()) << clean.out << clean.err;
    const std::vector<std::string> calls = calls_of(clean.err);
    ASSERT_FALSE(calls.empty()) << clean.err;
    RecordProperty("kill_points", static_cast<int>(calls.size()));
    const Outcome after = settle(camera);
    ASSERT_FALSE(before.state.is_null());
    ASSERT_NE(before.state, after.state) << "the command changes nothing shown";

    for (bool torn : {false, true}) {
        for (std::size_t k = 1; k <= calls.size(); ++k) {
            SCOPED_TRACE(std::string(torn ? "killed after " : "killed before ") + "call " +
                         std::to_string(k) + " of " + std::to_string(calls.size()) + ": " +
                         calls[k - 1]);
            camera.load(c.start);
            Env kill = shim;
            kill["LENSUNIT_SHIM_KILL_AT"] = std::to_string(k);
            if (torn) kill["LENSUNIT_SHIM_KILL_AFTER"] = "1";
            ChildResult killed = camera.tool(args, kill);
            ASSERT_TRUE(killed.killed()) << killed.out << killed.err;
            check_after_kill(camera, before, after);
            if (HasFatalFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolCrashTest,
                         ::testing::Combine(::testing::ValuesIn(kLayouts),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto &info) {
                             return std::string(std::get<1>(info.param).name) + "_" +
                                    std::get<0>(info.param).name;
                         });

}  // namespace
