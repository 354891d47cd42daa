/* SPDX-License-Identifier: MIT */
// Test support: a simulated camera laid out in a fresh temporary directory,
// with the library pointed at it, and a fake camera device at the library's
// boundary that records every EIS request.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lensunit::testing {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const std::string &path);
void write_file(const std::string &path, const Bytes &bytes);
bool file_exists(const std::string &path);

// n bytes that differ from block to block and from 0xFF.
Bytes pattern(std::size_t n, uint8_t seed);

// The library's in-memory header and parameter block, byte for byte.
Bytes in_memory_header();
Bytes in_memory_params();

// Captures what the library prints to standard error or output during a call.
std::string stderr_of(const std::function<void()> &call);
std::string stdout_of(const std::function<void()> &call);

class SimRoot {
public:
    SimRoot();
    ~SimRoot();
    SimRoot(const SimRoot &) = delete;
    SimRoot &operator=(const SimRoot &) = delete;

    const std::string &dir() const { return dir_; }
    std::string device_path(int bus) const;
    std::string mirror_path(int bus) const;
    std::string camera_path() const;

    // Creates the EEPROM node of bus with the given bytes.
    void make_device(int bus, const Bytes &bytes) const;
    // An erased (0xFF) node of size bytes.
    void make_erased_device(int bus, uint32_t size) const;

private:
    std::string dir_;
};

// The fake camera: what the library asked of it since the last reset.
struct CameraLog {
    std::vector<int> modes;  // EIS mode per request, in order
    int opens = 0;
    int closes = 0;
    int open_now = 0;  // descriptors currently held
};
CameraLog &camera_log();

// Fixture: a fresh root and a freshly loaded library state for every test.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes an erased node of size bytes on bus and initialises the library on it.
    void init_erased(uint32_t size, int bus = 2);
    // As init_erased, then formats.
    void init_formatted(uint32_t size, int bus = 2);

    SimRoot root;
};

}  // namespace lensunit::testing
