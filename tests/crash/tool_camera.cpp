// SPDX-License-Identifier: MIT
#include "tool_camera.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace lensunit::testing {

namespace {

// Runs the tool in child processes against a scratch directory tree and keeps named copies of that
// tree. The constructor makes the base directory and has the tool create a simulated camera in it;
// commands then go to that camera with --root or, in image mode, to the dump file with --image. A
// load() needs an earlier save() under the same name. The destructor deletes the whole base, saved
// copies included.
std::string fresh_base() {
    const char *tmp = std::getenv("TMPDIR");
    // An unset, empty or relative TMPDIR falls back to /tmp. mkdtemp overwrites the six X's in
    // place, so the string must be writable.
    std::string dir = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/lensunit-toolcrash-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return dir;
}

std::string output_of(const ChildResult &result) { return result.out + result.err; }

// Every run under the shim, its syncs skipped: they cost most of the time,
// and a killed process loses nothing the kernel holds without them.
ChildResult run_tool(const std::vector<std::string> &args, Env env) {
    env["LENSUNIT_SHIM_SKIP_SYNC"] = "1";
    return run_program(LENSUNIT_TOOL, args, env);
}

}  // namespace

ToolCamera::ToolCamera(uint32_t size, bool image_mode)
    : size_(size), image_mode_(image_mode), base_(fresh_base()) {
    fs::create_directories(base_ + "/inputs");
    fs::create_directories(base_ + "/saved");
    // This also creates work() as the parent, which image() needs even before a camera exists.
    fs::create_directories(temp_dir());
    ChildResult made =
        run_tool({"sim", "create", camera(), "--bus", "2", "--size", std::to_string(size_)}, {});
    if (!made.exited_ok()) throw std::runtime_error("sim create failed: " + output_of(made));
}

ToolCamera::~ToolCamera() {
    // With an error_code, remove_all reports a failed removal there and does not throw a
    // filesystem error out of the destructor.
    std::error_code ignored;
    fs::remove_all(base_, ignored);
}

ChildResult ToolCamera::on_camera(const std::vector<std::string> &args, const Env &env) const {
    std::vector<std::string> full = {"--root", camera()};
    full.insert(full.end(), args.begin(), args.end());
    return run_tool(full, env);
}

ChildResult ToolCamera::tool(const std::vector<std::string> &args, const Env &env) const {
    if (!image_mode_) return on_camera(args, env);
    std::vector<std::string> full = {"--image", image()};
    full.insert(full.end(), args.begin(), args.end());
    Env with_temp = env;
    // Overrides any TMPDIR the caller passed, so the tool's private trees land under work(), where
    // save() copies them and load() clears them.
    with_temp["TMPDIR"] = temp_dir();
    return run_tool(full, with_temp);
}

void ToolCamera::must(const std::vector<std::string> &args) const {
    ChildResult result = on_camera(args);
    std::string line;
    for (const std::string &arg : args) line += " " + arg;
    // A fatal assertion returns from must() only. The caller runs on unless it checks
    // HasFatalFailure().
    ASSERT_TRUE(result.exited_ok()) << line << ": " << output_of(result);
}

void ToolCamera::use_device_as_image() const { write_file(image(), read_file(device())); }

Bytes ToolCamera::target_bytes() const { return read_file(image_mode_ ? image() : device()); }

void ToolCamera::save(const std::string &name) const {
    const std::string copy = base_ + "/saved/" + name;
    fs::remove_all(copy);
    fs::copy(work(), copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void ToolCamera::load(const std::string &name) const {
    // Removing the tree first drops files made since the save, which a copy over it would leave in
    // place.
    fs::remove_all(work());
    fs::copy(base_ + "/saved/" + name, work(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

nlohmann::json ToolCamera::state() const {
    ChildResult shown = tool({"--json", "show"});
    if (!shown.exited_ok()) return nullptr;
    // Exceptions are off here, so malformed output yields a discarded value, reported as null just
    // like a failed command.
    nlohmann::json all = nlohmann::json::parse(shown.out, nullptr, false);
    if (all.is_discarded()) return nullptr;
    nlohmann::json state;
    for (const char *member : {"fields", "blocks", "bytes_in_use", "pending", "mcu_layout"})
        state[member] = all.value(member, nlohmann::json());
    return state;
}

std::vector<std::string> ToolCamera::files_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    // Directory iteration has no fixed order; sorting lets callers compare against a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace lensunit::testing
