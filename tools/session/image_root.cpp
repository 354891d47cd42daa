// SPDX-License-Identifier: MIT
#include "image_root.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "camera_layout.h"

namespace lensunit::tool {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "lensunit-eeprom.";

std::string temp_base() {
    const char *tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
}

// The process a tree "lensunit-eeprom.<pid>.XXXXXX" belongs to, or 0 when the
// name is not one of ours.
pid_t owner_of(std::string_view name) {
    if (!name.starts_with(kPrefix)) return 0;
    name.remove_prefix(kPrefix.size());
    auto dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0) return 0;
    pid_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + dot, pid);
    if (error != std::errc() || end != name.data() + dot || pid <= 0) return 0;
    return pid;
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Trees left by processes that were killed before they could remove them
// (each holds a copy of an image); ours only, and only their owners gone.
void remove_stale_trees(const std::string &base) {
    std::error_code code;
    for (const auto &entry : fs::directory_iterator(base, code)) {
        pid_t pid = owner_of(entry.path().filename().native());
        if (pid == 0 || pid == ::getpid() || process_runs(pid)) continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::getuid()) {
            continue;
        }
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

}  // namespace

std::unique_ptr<ImageRoot> ImageRoot::create(const std::string &file, int bus, std::string &error) {
    std::error_code code;
    fs::path target = fs::canonical(file, code);
    if (code) {
        error = file + ": " + code.message();
        return nullptr;
    }
    if (!fs::is_regular_file(target, code)) {
        error = file + ": not a regular file";
        return nullptr;
    }
    remove_stale_trees(temp_base());
    std::string pattern =
        temp_base() + "/" + std::string(kPrefix) + std::to_string(::getpid()) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        error = std::string("cannot make a temporary directory in ") + temp_base() + ": " +
                std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<ImageRoot> root(new ImageRoot(name.data()));
    if (!make_camera_dirs(root->dir_, bus, error)) return nullptr;
    // A copy, not a link: the library works on the private tree alone, and
    // the result goes into the file in one rename when the command ends.
    fs::copy_file(target, node_path(root->dir_, bus), code);
    if (code) {
        error = node_path(root->dir_, bus) + ": " + code.message();
        return nullptr;
    }
    return root;
}

ImageRoot::~ImageRoot() {
    // remove_all removes the link, never the file it points to.
    std::error_code code;
    fs::remove_all(dir_, code);
}

}  // namespace lensunit::tool
