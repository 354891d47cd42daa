// SPDX-License-Identifier: MIT
#include "child_process.h"

#include "support/sim_root.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace lensunit::testing {

// WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED has to be tested first.
bool ChildResult::exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
bool ChildResult::killed() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

namespace {

// An unlinked temporary file for a child's output.
int capture_file() {
    char path[] = "/tmp/lensunit-child-out-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(path);
    // The open descriptor keeps the unlinked file alive, and its space is freed once the last
    // descriptor is closed, even if the test dies.
    return fd;
}

// Rewinds first, because the child wrote through a duplicate that shares this descriptor's offset.
// It also closes fd, so each capture can be read only once, after the child has ended.
std::string contents_of(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    ::close(fd);
    return text;
}

// Runs in the forked child, so its environment changes never reach the test process. The strings
// are taken by value because execv wants writable pointers, and they stay in place until the exec.
// If that fails, the child exits with 127.
[[noreturn]] void exec_child(std::string program, std::vector<std::string> args,
                             const std::map<std::string, std::string> &env) {
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    bool shimmed = false;
    for (const auto &[name, value] : env) {
        ::setenv(name.c_str(), value.c_str(), 1);
        // rfind with position 0 matches only at the start of the name, so it is a prefix test.
        shimmed = shimmed || name.rfind("LENSUNIT_SHIM_", 0) == 0;
    }
    if (shimmed) ::setenv("LD_PRELOAD", LENSUNIT_IO_SHIM, 1);
    std::vector<char *> argv;
    argv.push_back(program.data());
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

}  // namespace

ChildResult run_program(const std::string &program, const std::vector<std::string> &args,
                        const std::map<std::string, std::string> &env) {
    // Files rather than pipes let the child print any amount while the parent is blocked in
    // waitpid; a full pipe would stall both.
    int out_fd = capture_file();
    int err_fd = capture_file();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        exec_child(program, args, env);
    }
    ChildResult result;
    if (::waitpid(pid, &result.status, 0) != pid) throw std::runtime_error("waitpid failed");
    result.out = contents_of(out_fd);
    result.err = contents_of(err_fd);
    return result;
}

ChildResult run_child(const std::vector<std::string> &args,
                      const std::map<std::string, std::string> &env) {
    return run_program(LENSUNIT_CALIBRATION_CHILD, args, env);
}

CrashCamera::CrashCamera(uint32_t size) : size_(size), old_(pattern(size, 0x3C)) {
    const char *tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the X's in place, so dir holds the real name afterwards. An empty TMPDIR
    // counts as unset.
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/lensunit-crash-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = dir;
    // 300 bytes of DPC data, different from both images.
    write_file(dpc_file(), pattern(300, 0x51));
}

CrashCamera::~CrashCamera() {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(base_, ignored);
}

// Only root() is rebuilt. The DPC file and the snapshots lie beside it under base_, so they
// survive, and clean_run can create its snapshot directory before calling this.
void CrashCamera::reset() const {
    fs::remove_all(root());
    fs::create_directories(persistent());
    write_file(root() + "/dev/cam0", {});
    write_file(device(), old_);
}

// Directory order is unspecified, so sort the names before comparing them with a list of several.
std::vector<std::string> CrashCamera::persistent_files() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(persistent()))
        names.push_back(entry.path().filename());
    return names;
}

std::vector<std::string> run_args(const CrashCamera &camera) {
    return {"run", camera.root(), camera.size_text(), camera.dpc_file()};
}

// Leaves the camera as the finished run left it, so a caller that needs the factory state must
// call reset() again.
CleanRun clean_run(const CrashCamera &camera) {
    const std::string snapshots = camera.scratch() + "/stored";
    fs::create_directories(snapshots);
    camera.reset();
    std::vector<std::string> args = run_args(camera);
    args.push_back(snapshots);
    ChildResult clean =
        run_child(args, {{"LENSUNIT_SHIM_ROOT", camera.root()}, {"LENSUNIT_SHIM_TRACE", "1"}});
    if (!clean.exited_ok()) throw std::runtime_error("the clean run failed: " + clean.err);
    CleanRun result;
    result.new_image = read_file(camera.device());
    // The child names its snapshots 0, 1 and 2, so stored.back() is the image after store.
    for (int stage = 0; stage < 3; ++stage)
        result.stored.push_back(read_file(snapshots + "/" + std::to_string(stage)));
    result.trace = clean.err;
    return result;
}

std::vector<std::string> calls_of(const std::string &trace) {
    std::vector<std::string> calls;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("shim ", 0) != 0) continue;
        // In "shim 12 write /x" the search from index 5 finds the space at 7, after the number,
        // and leaves "write /x".
        calls.push_back(line.substr(line.find(' ', 5) + 1));
    }
    return calls;
}

}  // namespace lensunit::testing
