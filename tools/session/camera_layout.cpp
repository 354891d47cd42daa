// SPDX-License-Identifier: MIT
#include "camera_layout.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace lensunit::tool {

namespace fs = std::filesystem;

namespace {

constexpr char kErasedByte = '\xff';

bool make_dir(const std::string &path, std::string &error) {
    std::error_code code;
    fs::create_directories(path, code);
    if (code) error = path + ": " + code.message();
    return !code;
}

// Creates path with the given bytes; an existing file is an error.
bool create_file(const std::string &path, const std::vector<char> &bytes, std::string &error) {
    std::error_code code;
    if (fs::exists(fs::symlink_status(path, code))) {
        error = path + " exists already";
        return false;
    }
    std::ofstream out(path, std::ios::binary);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (out) out.close();
    if (!out) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

std::string node_dir(const std::string &root, int bus) {
    return root + "/sys/bus/i2c/devices/" + std::to_string(bus) + "-0050";
}
std::string node_path(const std::string &root, int bus) { return node_dir(root, bus) + "/eeprom"; }
std::string mirror_dir(const std::string &root) { return root + "/lib/persistent"; }
std::string mirror_path(const std::string &root, int bus) {
    return mirror_dir(root) + "/eeprom-" + std::to_string(bus) + ".dat";
}
std::string camera_device_path(const std::string &root) { return root + "/dev/cam0"; }
std::string sim_state_path(const std::string &root) { return root + "/sim/mcu.state"; }

bool make_camera_dirs(const std::string &root, int bus, std::string &error) {
    return make_dir(node_dir(root, bus), error) && make_dir(mirror_dir(root), error) &&
           make_dir(root + "/dev", error);
}

bool create_simulated_camera(const std::string &root, int bus, uint32_t size, std::string &error) {
    if (fs::exists(node_path(root, bus))) {
        error = "a simulated camera exists already: " + node_path(root, bus);
        return false;
    }
    std::string device = camera_device_path(root);
    std::string state = sim_state_path(root);
    return make_camera_dirs(root, bus, error) && make_dir(root + "/sim", error) &&
           create_file(node_path(root, bus), std::vector<char>(size, kErasedByte), error) &&
           (fs::exists(device) || create_file(device, {}, error)) &&
           (fs::exists(state) || create_file(state, {}, error));
}

}  // namespace lensunit::tool
