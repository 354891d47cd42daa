/* SPDX-License-Identifier: MIT */
// Running child processes (the calibration child, the tool) under the I/O
// shim, for the crash and fault tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace lensunit::testing {

struct ChildResult {
    int status = 0;   // as waitpid gives it
    std::string out;  // what the child printed on standard output
    std::string err;  // what the child printed on standard error

    bool exited_ok() const;
    bool killed() const;  // by SIGKILL
};

// Runs program with args and standard input from /dev/null, the shim
// preloaded when env sets any LENSUNIT_SHIM_ variable, and env added to the
// environment.
ChildResult run_program(const std::string &program, const std::vector<std::string> &args,
                        const std::map<std::string, std::string> &env = {});

// run_program on the calibration child.
ChildResult run_child(const std::vector<std::string> &args,
                      const std::map<std::string, std::string> &env = {});

// The calls the shim traced in a run's output, one line each ("write
// <path>"), in order.
std::vector<std::string> calls_of(const std::string &trace);

// A directory tree of a simulated camera with bus 2, made fresh on reset().
class CrashCamera {
public:
    explicit CrashCamera(uint32_t size);
    ~CrashCamera();

    // The camera as the factory receives it: the device holds `old`, no mirror.
    void reset() const;

    std::string root() const { return base_ + "/root"; }
    std::string device() const { return root() + "/sys/bus/i2c/devices/2-0050/eeprom"; }
    std::string persistent() const { return root() + "/lib/persistent"; }
    std::string mirror() const { return persistent() + "/eeprom-2.dat"; }
    std::string dpc_file() const { return base_ + "/dpc.bin"; }
    std::string scratch() const { return base_; }
    std::string size_text() const { return std::to_string(size_); }
    // Names in the persistent directory.
    std::vector<std::string> persistent_files() const;

    const std::vector<uint8_t> &old_image() const { return old_; }

private:
    uint32_t size_;
    std::string base_;
    std::vector<uint8_t> old_;
};

// What a clean calibration run on a fresh camera does: the images it stores
// in the mirror (after init, format and store), the device's image at the
// end, and its shim trace.
struct CleanRun {
    std::vector<std::vector<uint8_t>> stored;
    std::vector<uint8_t> new_image;
    std::string trace;
};
CleanRun clean_run(const CrashCamera &camera);

// The arguments of a whole calibration run on camera.
std::vector<std::string> run_args(const CrashCamera &camera);

}  // namespace lensunit::testing
