/* SPDX-License-Identifier: MIT */
// The command-line tool run in child processes on a simulated camera
// (--root) or on a dump file (--image), with named copies of everything it
// changes so that a test can start each run from the same state.
#pragma once

#include "child_process.h"
#include "support/sim_root.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lensunit::testing {

using Env = std::map<std::string, std::string>;

class ToolCamera {
public:
    // A fresh erased camera of size bytes; with image_mode, commands work on
    // a dump file instead (see use_device_as_image()).
    ToolCamera(uint32_t size, bool image_mode);
    ~ToolCamera();
    ToolCamera(const ToolCamera &) = delete;
    ToolCamera &operator=(const ToolCamera &) = delete;

    // Everything the tool changes lies under work(): the camera tree, the
    // dump file and the temporary directory of its private trees.
    std::string work() const { return base_ + "/work"; }
    std::string camera() const { return work() + "/camera"; }
    std::string device() const { return camera() + "/sys/bus/i2c/devices/2-0050/eeprom"; }
    std::string persistent() const { return camera() + "/lib/persistent"; }
    std::string image() const { return work() + "/image.bin"; }
    std::string temp_dir() const { return work() + "/tmp"; }
    // A file for inputs and outputs outside work().
    std::string input(const std::string &name) const { return base_ + "/inputs/" + name; }
    bool image_mode() const { return image_mode_; }

    // Runs the tool on the camera (always --root, for laying out fixtures).
    ChildResult on_camera(const std::vector<std::string> &args, const Env &env = {}) const;
    // Runs the tool on the camera or, in image mode, on the dump file.
    ChildResult tool(const std::vector<std::string> &args, const Env &env = {}) const;
    // As on_camera, failing the test when the command does not succeed.
    void must(const std::vector<std::string> &args) const;

    // Copies the device's bytes into the dump file.
    void use_device_as_image() const;
    // The bytes commands change for good: the device's, or the dump's.
    Bytes target_bytes() const;

    // Saves or brings back everything under work() by name.
    void save(const std::string &name) const;
    void load(const std::string &name) const;

    // What 'show --json' reports of the contents: fields, blocks, bytes in
    // use, whether changes are pending, the MCU layout marker.  Null when
    // show fails.
    nlohmann::json state() const;

    // Names in dir, sorted.
    static std::vector<std::string> files_in(const std::string &dir);

private:
    uint32_t size_;
    bool image_mode_;
    std::string base_;
};

}  // namespace lensunit::testing
