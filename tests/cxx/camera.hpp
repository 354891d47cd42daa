// SPDX-License-Identifier: MIT
// A simulated camera for the C++ interface's tests: a directory with an
// erased EEPROM node on bus 2 and the mirror's directory, removed at the end.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lensunit::testing {

// Builds a throwaway directory tree that a session can open as its root, and deletes it in the
// destructor. Tests pass root() to the library and read or alter the files at node() and mirror()
// directly to see what a call did.
class Camera {
public:
    explicit Camera(std::size_t size = 2048) {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lensunit-cxx-XXXXXX";
        // mkdtemp fills in the six X's in place, which is why the template is a mutable string
        // that then serves as the path.
        dir_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
        std::filesystem::create_directories(dir_ + "/lib/persistent");
        std::filesystem::create_directories(node_dir());
        std::ofstream(node(), std::ios::binary) << std::string(size, '\xFF');
    }
    ~Camera() {
        // With an error code, a failed removal is dropped instead of thrown, which would end the
        // process from inside a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;

    const std::string &root() const { return dir_; }
    std::string node() const { return node_dir() + "/eeprom"; }
    std::string mirror() const { return dir_ + "/lib/persistent/eeprom-2.dat"; }

    static std::vector<char> bytes_of(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write(const std::string &path, const std::vector<char> &bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                      static_cast<long>(bytes.size()));
    }

private:
    std::string node_dir() const { return dir_ + "/sys/bus/i2c/devices/2-0050"; }
    std::string dir_;
};

}  // namespace lensunit::testing
