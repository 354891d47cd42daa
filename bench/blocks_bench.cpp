// SPDX-License-Identifier: MIT
// Checksum and import of a 100 KiB block file on a 0x20000-byte device, in a
// simulated camera root under a temporary directory.
#include "lensunit_eeprom.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Times the library's checksum and DPC import on the same generated file. The import case first
// builds a temporary camera root, so that set_root, init and format work on plain files, and it
// formats the image again outside the timed region after each import. A setup step that is checked
// aborts the process when it fails, while a failure in a measured call is reported through the
// benchmark state.
constexpr uint32_t kDeviceSize = 0x20000;
constexpr std::size_t kFileSize = 100 * 1024;

// A camera root with an erased device on bus 2, removed at the end.
class Camera {
public:
    Camera() {
        std::string pattern = (fs::temp_directory_path() / "lensunit-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        fs::create_directories(dir_ / "sys/bus/i2c/devices/2-0050");
        fs::create_directories(dir_ / "lib/persistent");
        std::ofstream(dir_ / "sys/bus/i2c/devices/2-0050/eeprom", std::ios::binary)
            .write(std::string(kDeviceSize, '\xFF').data(), kDeviceSize);
        // The root is set before init so that init finds the device file made above. Format
        // reports failure with a negative value, the other two with anything but 0.
        if (lensunit_eeprom_set_root(dir_.c_str()) != 0 ||
            lensunit_eeprom_init(kDeviceSize, 2) != 0 || lensunit_eeprom_format() < 0)
            std::abort();
    }
    ~Camera() {
        // The library lets go while its root still exists; the directory is deleted last.
        lensunit_eeprom_free();
        lensunit_eeprom_set_root(nullptr);
        fs::remove_all(dir_);
    }

private:
    fs::path dir_;
};

FILE *block_file() {
    FILE *file = std::tmpfile();
    if (file == nullptr) std::abort();
    std::vector<unsigned char> bytes(kFileSize);
    // The cast keeps the low eight bits, so the pattern repeats after 256 bytes: i = 37 gives 259,
    // stored as 3.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
    // Empties stdio's buffer into the descriptor, so a reader that works on the descriptor sees
    // the full 102400 bytes.
    std::fflush(file);
    return file;
}

void BM_Checksum100KiB(benchmark::State &state) {
    FILE *file = block_file();
    char checksum[33];
    for (auto _ : state) {
        if (create_checksum(checksum, file) != 0) state.SkipWithError("checksum failed");
        // Makes the result count as used, so the optimizer cannot drop the work that produced it.
        benchmark::DoNotOptimize(checksum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
    std::fclose(file);
}
BENCHMARK(BM_Checksum100KiB);

// Import with its checksum; a format between imports makes room again.
void BM_ImportDpc100KiB(benchmark::State &state) {
    Camera camera;
    FILE *file = block_file();
    for (auto _ : state) {
        // A successful import returns the number of bytes taken, so a short import counts as a
        // failure too.
        if (lensunit_eeprom_set_dpc_data(file) != static_cast<int32_t>(kFileSize))
            state.SkipWithError("import failed");
        state.PauseTiming();
        lensunit_eeprom_format();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
    std::fclose(file);
}
BENCHMARK(BM_ImportDpc100KiB);

}  // namespace
