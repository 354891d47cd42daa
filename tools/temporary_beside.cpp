// SPDX-License-Identifier: MIT
#include "temporary_beside.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "output.h"

namespace lensunit::tool {

namespace fs = std::filesystem;

namespace {

// Names temporaries so that a later run can tell whether their maker still lives. Creation joins
// the target path, the boot tag, the pid and a counter; the sweep takes sibling names apart again
// and unlinks those whose boot or process is gone. Both sides must agree on this layout, or
// leftovers stay unrecognised.
constexpr std::string_view kMarker = ".tmp-";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The running boot's identity as 8 hex digits, "00000000" when unknown.
const std::string &boot_tag() {
    static const std::string tag = [] {
        std::string id;
        std::ifstream("/proc/sys/kernel/random/boot_id") >> id;
        if (id.size() < 8) return std::string("00000000");
        for (std::size_t i = 0; i < 8; ++i)
            if (!is_lower_hex(id[i])) return std::string("00000000");
        return id.substr(0, 8);
    }();
    return tag;
}

// The whole text must be a non-negative number: "42" passes, while "", "42x" and "-1" fail.
bool parse_number(std::string_view text, long &out) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size() && out >= 0;
}

// True when name is "<base>.tmp-<boot>-<pid>-<n>" of a boot that is over or
// of a process that is gone (never this process's own).
bool is_stale_temporary(std::string_view name, std::string_view base) {
    if (!name.starts_with(base)) return false;
    name.remove_prefix(base.size());
    if (!name.starts_with(kMarker)) return false;
    name.remove_prefix(kMarker.size());
    // For base "a.json", "a.json.tmp-0123abcd-42-7" is now "0123abcd-42-7": eight characters of
    // boot tag, a dash, pid 42, sequence 7.
    if (name.size() < 9 || name[8] != '-') return false;
    std::string_view boot = name.substr(0, 8);
    name.remove_prefix(9);
    auto dash = name.find('-');
    long pid = 0, sequence = 0;
    if (dash == std::string_view::npos || !parse_number(name.substr(0, dash), pid) ||
        !parse_number(name.substr(dash + 1), sequence) || pid <= 0) {
        return false;
    }
    // Pids start over with each boot, so the process check below means something only within the
    // same boot.
    if (boot != boot_tag()) return true;
    if (pid == ::getpid()) return false;
    // Signal 0 delivers nothing and only probes. Failure with EPERM means the process exists under
    // another user, so only ESRCH counts as gone.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

int create_temporary_beside(const std::string &path, mode_t mode, std::string &temporary) {
    // Kept across calls, so a process's successive temporaries get different names.
    static unsigned sequence = 0;
    const std::string stem = path + std::string(kMarker) + boot_tag() + "-" +
                             std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 1000; ++attempt) {
        temporary = stem + std::to_string(sequence++);
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        mode);
        // Only a taken name is worth another try; any other failure goes back with its errno.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

void remove_stale_temporaries_of(const std::string &path) {
    fs::path file(path);
    // A bare file name has an empty parent path, which cannot be iterated.
    fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const std::string base = file.filename().native();
    std::error_code code;
    // A directory that cannot be opened gives an empty loop, so the sweep silently does nothing.
    for (const auto &entry : fs::directory_iterator(dir, code)) {
        if (!is_stale_temporary(entry.path().filename().native(), base)) continue;
        struct stat info {};
        // Only regular files: anything else of that name is not ours.
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // ENOENT means the file has already gone, which is the result wanted.
        if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT)
            note("cannot remove the stale temporary %s: %s", entry.path().c_str(),
                 std::strerror(errno));
    }
}

}  // namespace lensunit::tool
