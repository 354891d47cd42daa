// SPDX-License-Identifier: MIT
#include "support/sim_root.h"

#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace lensunit::testing {

// A file that cannot be opened gives an empty result, the same as an empty file; use file_exists
// to tell them apart.
Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates missing parent directories and truncates, so shorter contents leave no tail of an older
// file.
void write_file(const std::string &path, const Bytes &bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

Bytes pattern(std::size_t n, uint8_t seed) {
    Bytes bytes(n);
    // The remainder stays within 0 to 250, so 0xFF cannot occur. Bytes 256 apart differ by 1792 %
    // 251 = 35 (modulo 251), so neighbouring blocks are never alike.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed) % 251);
    return bytes;
}

// Returns a copy, so a test can keep it and compare it with the header after a later call.
Bytes in_memory_header() {
    auto *p = reinterpret_cast<const uint8_t *>(&eeprom_state.header);
    return Bytes(p, p + HEADER_SIZE);
}

Bytes in_memory_params() {
    auto *p = reinterpret_cast<const uint8_t *>(&eeprom_state.param);
    return Bytes(p, p + PARAM_BLOCK_SIZE);
}

std::string stderr_of(const std::function<void()> &call) {
    ::testing::internal::CaptureStderr();
    call();
    return ::testing::internal::GetCapturedStderr();
}

std::string stdout_of(const std::function<void()> &call) {
    // Sends text already buffered to the real output first, so that it does not end up in the
    // capture.
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    call();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

SimRoot::SimRoot() {
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so the string holds the
    // real directory name afterwards.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lensunit-sim-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    fs::create_directories(dir_ + "/lib/persistent");
    fs::create_directories(dir_ + "/dev");
    // fake_open does not create files, so the camera node has to exist beforehand. No EEPROM node
    // is made here: a bus has none until make_device is called.
    write_file(camera_path(), {});
}

SimRoot::~SimRoot() {
    // With an error code, remove_all reports failure without a filesystem exception, which must
    // not leave a destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string SimRoot::device_path(int bus) const {
    return dir_ + "/sys/bus/i2c/devices/" + std::to_string(bus) + "-0050/eeprom";
}

std::string SimRoot::mirror_path(int bus) const {
    return dir_ + "/lib/persistent/eeprom-" + std::to_string(bus) + ".dat";
}

std::string SimRoot::camera_path() const { return dir_ + "/dev/cam0"; }

void SimRoot::make_device(int bus, const Bytes &bytes) const { write_file(device_path(bus), bytes); }

void SimRoot::make_erased_device(int bus, uint32_t size) const {
    make_device(bus, Bytes(size, 0xFF));
}

// One shared log, because the fake camera functions are plain function pointers and cannot carry a
// fixture. SetUp clears it for each test.
CameraLog &camera_log() {
    static CameraLog log;
    return log;
}

namespace {

int fake_open(const char *path) {
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    // Counts successful opens only, so that open_now matches the descriptors really held.
    if (fd >= 0) {
        ++camera_log().opens;
        ++camera_log().open_now;
    }
    return fd;
}

int fake_request(int fd, unsigned long request, int mode) {
    if (fd < 0) return -1;
    // A wrong request number fails the running test but is still recorded and answered with
    // success, so the call under test carries on.
    EXPECT_EQ(request, 0x80042AC0UL);
    camera_log().modes.push_back(mode);
    return 0;
}

int fake_close(int fd) {
    ++camera_log().closes;
    --camera_log().open_now;
    return ::close(fd);
}

}  // namespace

void LibraryTest::SetUp() {
    reset_state();
    camera_log() = {};
    set_camera_port({fake_open, fake_request, fake_close});
    ASSERT_EQ(lensunit_eeprom_set_root(root.dir().c_str()), 0);
}

void LibraryTest::TearDown() {
    // The state is reset while the fake camera is still installed, so any camera call this makes
    // cannot reach the system port.
    reset_state();
    set_camera_port(system_camera_port());
    lensunit_eeprom_set_root(nullptr);
}

// The node is made before init and with the same size that init is told, so both agree.
void LibraryTest::init_erased(uint32_t size, int bus) {
    root.make_erased_device(bus, size);
    ASSERT_EQ(lensunit_eeprom_init(size, bus), 0);
}

void LibraryTest::init_formatted(uint32_t size, int bus) {
    init_erased(size, bus);
    ASSERT_GT(lensunit_eeprom_format(), 0);
}

}  // namespace lensunit::testing
