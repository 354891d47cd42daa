/* SPDX-License-Identifier: MIT */
// Where a camera keeps what the library touches, under a root directory that
// stands in for the camera's file system ("" is the camera itself), and the
// simulated camera that `sim create` lays out.
#pragma once

#include <cstdint>
#include <string>

namespace lensunit::tool {

inline constexpr uint32_t kDefaultSimSize = 2048;
// The sizes a simulated part may have (an at24 part's, and room for data).
inline constexpr uint32_t kSmallestSimSize = 1024;
inline constexpr uint32_t kLargestSimSize = 256 * 1024;
// The bus library's simulated MCU keeps its registers in this file.
inline constexpr const char *kSimStateVariable = "LENSUNIT_COMM_SIM_STATE";

std::string node_dir(const std::string &root, int bus);
std::string node_path(const std::string &root, int bus);
std::string mirror_dir(const std::string &root);
std::string mirror_path(const std::string &root, int bus);
std::string camera_device_path(const std::string &root);
std::string sim_state_path(const std::string &root);

// Makes the directories of a camera tree (node, mirror, device) under root.
// False with a reason in error.
bool make_camera_dirs(const std::string &root, int bus, std::string &error);

// A simulated camera under root: an erased (0xFF) EEPROM node of size bytes on
// bus, the mirror directory, the camera device and an empty MCU state (a
// fresh MCU).  Refuses to replace an existing node.
bool create_simulated_camera(const std::string &root, int bus, uint32_t size, std::string &error);

}  // namespace lensunit::tool
