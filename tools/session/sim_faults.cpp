// SPDX-License-Identifier: MIT
#include "sim_faults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>

#include "atomic_file.h"
#include "camera_layout.h"
#include "numbers.h"

#ifndef LENSUNIT_SIM_SHIM_INSTALLED
#define LENSUNIT_SIM_SHIM_INSTALLED ""
#endif
#ifndef LENSUNIT_SIM_SHIM_BUILT
#define LENSUNIT_SIM_SHIM_BUILT ""
#endif

namespace lensunit::tool {

namespace {

// parse_fault_word accepts these modes, but its two refusal messages spell them out by hand, so a
// new mode has to be added there too.
constexpr const char *kMcuModes[] = {"silent", "nack", "slow"};

bool one_of(const std::string &value, std::initializer_list<const char *> names) {
    for (const char *name : names) {
        if (value == name) return true;
    }
    return false;
}

// A missing file counts as empty text and success, so a camera on which nothing was ever set reads
// as having no fault; any other failure to open is an error.
bool read_file(const std::string &path, std::string &text, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) {
            text.clear();
            return true;
        }
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

// The stand-in's state file without its fault line, and that line's mode.
std::string without_fault_line(const std::string &text, std::string &fault) {
    std::istringstream in(text);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        // "fault nack" gives "nack". Every such line is dropped and the last one wins; with none,
        // fault keeps the caller's value.
        if (line.rfind("fault ", 0) == 0) {
            fault = line.substr(6);
            continue;
        }
        // getline strips the newline, so putting it back also ends a last line that had none, and
        // a fault line appended later starts on its own line.
        kept += line + "\n";
    }
    return kept;
}

// The stand-in's lock, held while its state file is read and replaced.
class StateLock {
public:
    // The lock is taken on a separate .lock file, which stays in place while the state file is
    // replaced. A failed open or flock leaves held_ false, with errno for the caller to report.
    explicit StateLock(const std::string &state)
        : fd_(::open((state + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)) {
        if (fd_ >= 0) {
            int rc;
            // A signal can interrupt the wait for the lock, which is no failure, so it is tried
            // again.
            do rc = ::flock(fd_, LOCK_EX);
            while (rc != 0 && errno == EINTR);
            held_ = rc == 0;
        }
    }
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;
    ~StateLock() {
        // Closing the descriptor also releases the lock.
        if (fd_ >= 0) ::close(fd_);
    }
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

bool write_text(const std::string &path, const std::string &text, std::string &error) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    return write_file_atomically(path, bytes, error);
}

// The lock spans the read and the write, since a change made by another holder in between would be
// lost. The other lines are kept: with mode slow, "x\nfault nack\n" becomes "x\nfault slow\n", and
// with an empty mode "x\n".
bool write_mcu_fault(const std::string &root, const std::string &mode, std::string &error) {
    std::string state = sim_state_path(root);
    StateLock lock(state);
    if (!lock.held()) {
        error = state + ".lock: " + std::strerror(errno);
        return false;
    }
    std::string text, old;
    if (!read_file(state, text, error)) return false;
    text = without_fault_line(text, old);
    if (!mode.empty()) text += "fault " + mode + "\n";
    return write_text(state, text, error);
}

bool write_eeprom_fault(const std::string &root, const std::string &mode, std::string &error) {
    std::string path = eeprom_fault_path(root);
    if (mode.empty()) {
        // Clearing a fault that was never set succeeds.
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return write_text(path, "eeprom=" + mode + "\n", error);
}

}  // namespace

std::string eeprom_fault_path(const std::string &root) { return root + "/sim/faults"; }
std::string eis_record_path(const std::string &root) { return root + "/sim/eis.log"; }

// Returns nullopt when the word is accepted; a refused word leaves faults as it was.
std::optional<std::string> parse_fault_word(const std::string &word, SimFaults &faults) {
    auto eq = word.find('=');
    // Without '=' the whole word is the name and the value is empty, so a bare "mcu" is refused
    // with the mcu= message.
    std::string name = word.substr(0, eq),
                value = eq == std::string::npos ? "" : word.substr(eq + 1);
    if (name == "mcu") {
        for (const char *mode : kMcuModes) {
            if (value == mode) {
                faults.mcu = value;
                return std::nullopt;
            }
        }
        return "mcu= takes silent, nack or slow";
    }
    if (name == "eeprom") {
        if (one_of(value, {"readonly", "short-read"})) {
            faults.eeprom = value;
            return std::nullopt;
        }
        if (value.rfind("fail-after=", 0) == 0 && parse_integer(value.substr(11), 0, INT_MAX)) {
            // Stored from the parsed number, not the typed text, so the file holds plain decimal
            // digits.
            faults.eeprom =
                "fail-after=" + std::to_string(*parse_integer(value.substr(11), 0, INT_MAX));
            return std::nullopt;
        }
        return "eeprom= takes readonly, short-read or fail-after=N (N writes succeed)";
    }
    return "a fault is mcu=silent|nack|slow, eeprom=readonly|short-read|fail-after=N or clear";
}

bool read_sim_faults(const std::string &root, SimFaults &faults, std::string &error) {
    std::string text;
    // Cleared first because a file without a fault leaves its field untouched, and an old value
    // would otherwise survive.
    faults = {};
    if (!read_file(sim_state_path(root), text, error)) return false;
    without_fault_line(text, faults.mcu);
    if (!read_file(eeprom_fault_path(root), text, error)) return false;
    // For "eeprom=readonly\n" the newline is at 15, so 15 - 7 = 8 characters are taken:
    // "readonly".
    if (text.rfind("eeprom=", 0) == 0) faults.eeprom = text.substr(7, text.find('\n') - 7);
    return true;
}

// The MCU's fault goes first; if that fails the EEPROM's is not touched, but an EEPROM failure
// leaves the MCU's already changed.
bool write_sim_faults(const std::string &root, const SimFaults &faults, std::string &error) {
    return write_mcu_fault(root, faults.mcu, error) &&
           write_eeprom_fault(root, faults.eeprom, error);
}

// Reads pairs until the end or the first that does not parse; a missing log gives an empty record.
std::vector<EisSwitch> read_eis_record(const std::string &root) {
    std::vector<EisSwitch> record;
    std::ifstream in(eis_record_path(root));
    EisSwitch entry;
    while (in >> entry.pid >> entry.mode) record.push_back(entry);
    return record;
}

std::string sim_shim_path() {
    // Installed: beside the tool's prefix; in the build tree: where it was built.
    char exe[PATH_MAX];
    // readlink does not terminate its result, so one byte is kept back for the '\0' added below.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0 && LENSUNIT_SIM_SHIM_INSTALLED[0] != '\0') {
        exe[n] = '\0';
        std::string dir(exe);
        dir = dir.substr(0, dir.rfind('/'));
        // Relative to the parent of the executable's directory: for /opt/bin/tool the path starts
        // with /opt/bin/../.
        std::string installed = dir + "/../" + LENSUNIT_SIM_SHIM_INSTALLED;
        if (::access(installed.c_str(), R_OK) == 0) return installed;
    }
    if (::access(LENSUNIT_SIM_SHIM_BUILT, R_OK) == 0) return LENSUNIT_SIM_SHIM_BUILT;
    return "";
}

}  // namespace lensunit::tool
