#include "image_root.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "camera_layout.h"

namespace lensunit::tool {

namespace fs = std::filesystem;

namespace {

std::string temp_base() {
    const char *tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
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
    std::string pattern = temp_base() + "/lensunit-eeprom.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        error = std::string("cannot make a temporary directory in ") + temp_base() + ": " +
                std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<ImageRoot> root(new ImageRoot(name.data()));
    if (!make_camera_dirs(root->dir_, bus, error)) return nullptr;
    fs::create_symlink(target, node_path(root->dir_, bus), code);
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
