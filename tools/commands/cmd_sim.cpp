// SPDX-License-Identifier: MIT
// sim: a simulated camera in a directory, for --root: create it, set the
// faults it shows, run a program on it with those faults, and show them with
// the EIS switches recorded.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camera_layout.h"
#include "commands.h"
#include "line_log.h"
#include "output.h"
#include "sim_faults.h"

namespace lensunit::tool {

namespace {

int sim_create(const Invocation &invocation) {
    const auto &args = invocation.args;
    if (args.size() != 2) return usage_error("sim create needs one DIR");
    const Options &options = invocation.options;
    uint32_t size = options.size.value_or(kDefaultSimSize);
    // The parts an at24 driver drives are powers of two, up to 256 KiB; one
    // below 1 KiB holds no data area.
    if (size < kSmallestSimSize || size > kLargestSimSize || (size & (size - 1)) != 0) {
        return usage_error("--size %u is no EEPROM part: give a power of two from %u to %u bytes",
                           size, kSmallestSimSize, kLargestSimSize);
    }
    std::string error;
    if (!create_simulated_camera(args[1], options.bus, size, error)) {
        return failure("cannot create a simulated camera: %s", error.c_str());
    }
    if (options.json) {
        print_json({{"created", args[1]}, {"bus", options.bus}, {"size", size}});
    } else {
        std::printf("simulated camera in %s: erased %u-byte EEPROM on bus %d, fresh MCU\n",
                    args[1].c_str(), size, options.bus);
    }
    return kExitSuccess;
}

// The camera tree DIR made by 'sim create', as an absolute path without
// links (the shim compares the paths a program opens with it).
int simulated_camera(const std::string &dir, std::string &root) {
    char resolved[PATH_MAX];
    struct stat info {};
    if (::realpath(dir.c_str(), resolved) == nullptr ||
        ::stat((std::string(resolved) + "/sim").c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return failure("no simulated camera at %s (make one with '%s sim create %s')",
                       printable(dir).c_str(), kToolName, printable(dir).c_str());
    }
    root = resolved;
    return kExitSuccess;
}

int sim_fault(const Invocation &invocation) {
    const auto &args = invocation.args;
    if (args.size() < 3)
        return usage_error("sim fault needs DIR and mcu=MODE, eeprom=MODE or clear");
    SimFaults faults;
    bool clear = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "clear") {
            clear = true;
        } else if (auto reason = parse_fault_word(args[i], faults)) {
            return usage_error("invalid fault '%s': %s", printable(args[i]).c_str(),
                               reason->c_str());
        }
    }
    if (clear && args.size() > 3) return usage_error("sim fault DIR clear takes nothing else");
    std::string root, error;
    if (int status = simulated_camera(args[1], root); status != kExitSuccess) return status;
    SimFaults now;
    if (!clear) {
        // A setting of one part keeps the other part's fault.
        if (!read_sim_faults(root, now, error))
            return failure("cannot read the faults: %s", error.c_str());
        if (!faults.mcu.empty()) now.mcu = faults.mcu;
        if (!faults.eeprom.empty()) now.eeprom = faults.eeprom;
    }
    if (!write_sim_faults(root, now, error))
        return failure("cannot set the faults: %s", error.c_str());
    if (invocation.options.json) {
        print_json({{"mcu", now.mcu.empty() ? nlohmann::json(nullptr) : nlohmann::json(now.mcu)},
                    {"eeprom",
                     now.eeprom.empty() ? nlohmann::json(nullptr) : nlohmann::json(now.eeprom)}});
    } else if (clear) {
        std::printf("faults of %s cleared\n", args[1].c_str());
    } else {
        std::printf("faults of %s: mcu %s, eeprom %s\n", args[1].c_str(),
                    now.mcu.empty() ? "none" : now.mcu.c_str(),
                    now.eeprom.empty() ? "none" : now.eeprom.c_str());
    }
    return kExitSuccess;
}

int sim_show(const Invocation &invocation) {
    const auto &args = invocation.args;
    if (args.size() != 2) return usage_error("sim show needs one DIR");
    std::string root, error;
    if (int status = simulated_camera(args[1], root); status != kExitSuccess) return status;
    SimFaults faults;
    if (!read_sim_faults(root, faults, error))
        return failure("cannot read the faults: %s", error.c_str());
    std::vector<EisSwitch> record = read_eis_record(root);
    if (invocation.options.json) {
        nlohmann::json switches = nlohmann::json::array();
        for (const EisSwitch &entry : record)
            switches.push_back({{"pid", entry.pid}, {"eis", entry.mode}});
        print_json(
            {{"mcu", faults.mcu.empty() ? nlohmann::json(nullptr) : nlohmann::json(faults.mcu)},
             {"eeprom",
              faults.eeprom.empty() ? nlohmann::json(nullptr) : nlohmann::json(faults.eeprom)},
             {"eis_switches", switches}});
        return kExitSuccess;
    }
    std::printf("simulated camera %s\n", args[1].c_str());
    std::printf("  mcu fault     %s\n", faults.mcu.empty() ? "none" : faults.mcu.c_str());
    std::printf("  eeprom fault  %s\n", faults.eeprom.empty() ? "none" : faults.eeprom.c_str());
    std::printf("  EIS switches recorded under 'sim run': %zu\n", record.size());
    for (const EisSwitch &entry : record)
        std::printf("    process %ld: EIS %s\n", entry.pid, entry.mode.c_str());
    return kExitSuccess;
}

// LD_PRELOAD with the shim first, the caller's preloads after it.
std::string preload_with(const std::string &shim) {
    const char *earlier = std::getenv("LD_PRELOAD");
    return earlier != nullptr && earlier[0] != '\0' ? shim + ":" + earlier : shim;
}

// Runs the program in a child and exits as it did (128 + N for signal N).
int run_and_wait(std::vector<char *> &argv, const std::string &program) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return failure("cannot run %s: %s", printable(program).c_str(), std::strerror(errno));
    pid_t child = ::fork();
    if (child < 0)
        return failure("cannot run %s: %s", printable(program).c_str(), std::strerror(errno));
    if (child == 0) {
        ::close(ready[0]);
        ::execvp(argv[0], argv.data());
        int error_number = errno;
        // The parent says why: the child has only its exec's errno to give.
        if (::write(ready[1], &error_number, sizeof error_number) < 0) {
        }
        ::_exit(127);
    }
    ::close(ready[1]);
    int error_number = 0;
    ssize_t n;
    do n = ::read(ready[0], &error_number, sizeof error_number);
    while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof error_number))
        return failure("cannot run %s: %s", printable(program).c_str(),
                       std::strerror(error_number));
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

int sim_run(const Invocation &invocation) {
    const auto &args = invocation.args;
    if (args.size() < 3) return usage_error("sim run needs DIR -- PROGRAM [ARGS...]");
    std::string root, error;
    if (int status = simulated_camera(args[1], root); status != kExitSuccess) return status;
    SimFaults faults;
    if (!read_sim_faults(root, faults, error))
        return failure("cannot read the faults: %s", error.c_str());
    std::string shim = sim_shim_path();
    if (shim.empty()) return failure("cannot run under the simulator: its shim is not installed");
    // The program meets the camera's faults: the MCU's through the stand-in's
    // state file, the EEPROM's and the EIS record through the shim.
    setenv("LD_PRELOAD", preload_with(shim).c_str(), 1);
    setenv(kSimStateVariable, sim_state_path(root).c_str(), 1);
    setenv("LENSUNIT_SIM_EEPROM_DIR", (root + "/sys/bus/i2c/devices/").c_str(), 1);
    setenv("LENSUNIT_SIM_CAMERA", camera_device_path(root).c_str(), 1);
    setenv("LENSUNIT_SIM_EIS_LOG", eis_record_path(root).c_str(), 1);
    if (faults.eeprom.empty()) {
        unsetenv("LENSUNIT_SIM_EEPROM_FAULT");
    } else {
        setenv("LENSUNIT_SIM_EEPROM_FAULT", faults.eeprom.c_str(), 1);
    }
    std::vector<char *> argv;
    for (std::size_t i = 2; i < args.size(); ++i)
        argv.push_back(const_cast<char *>(args[i].c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    if (!line_log_active()) {
        ::execvp(argv[0], argv.data());
        return failure("cannot run %s: %s", printable(args[2]).c_str(), std::strerror(errno));
    }
    // With --log the tool stays, so that the program's last lines are in
    // the log before the tool exits.
    return run_and_wait(argv, args[2]);
}

}  // namespace

int run_sim(const Invocation &invocation) {
    const auto &args = invocation.args;
    if (args.empty()) return usage_error("sim needs create, fault, show or run");
    if (args[0] == "create") return sim_create(invocation);
    if (args[0] == "fault") return sim_fault(invocation);
    if (args[0] == "show") return sim_show(invocation);
    if (args[0] == "run") return sim_run(invocation);
    return usage_error("unknown sim command '%s': create, fault, show or run",
                       printable(args[0]).c_str());
}

}  // namespace lensunit::tool
