// SPDX-License-Identifier: MIT
// What a commit costs on an at24-style part: the library's transfers to the
// EEPROM node, recorded at its I/O layer, fed to a model of the kernel driver
// and the part.  Prints the old full copy against the commit for typical
// changes, and the choice of the gap across which the commit joins runs.
#include "at24_model.h"

#include "internal.h"
#include "lifecycle/commit/changed_runs.h"
#include "support/fake_device.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace lensunit;
using namespace lensunit::bench;

namespace {

using Bytes = std::vector<uint8_t>;

// Ends the program with status 1 at the first failed step and names that step. std::exit does not
// unwind the stack, so a Camera alive at that moment keeps its temporary directory.
void require(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "commit_model: %s failed\n", what);
    std::exit(1);
}

// A file that cannot be opened gives an empty vector, not an error.
Bytes read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A simulated camera with an erased part of the given size on bus 2.
class Camera {
public:
    // Builds the files and points the library at them but leaves init to the callers, because
    // calibrate and prepare both need it. The library's root is one setting for the process, so
    // one Camera may live at a time; record_commit and images_of each drop theirs on return.
    explicit Camera(uint32_t size) : size_(size) {
        std::string pattern = (fs::temp_directory_path() / "lensunit-commit-XXXXXX").string();
        require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        dir_ = pattern;
        fs::create_directories(dir_ / "sys/bus/i2c/devices/2-0050");
        fs::create_directories(dir_ / "lib/persistent");
        fs::create_directories(dir_ / "dev");
        // The temporary stream closes at the end of this statement, so the device has its full
        // size before the library looks at it.
        std::ofstream(node(), std::ios::binary).write(std::string(size, '\xFF').data(), size);
        require(lensunit_eeprom_set_root(dir_.c_str()) == 0, "set_root");
    }
    ~Camera() {
        lensunit_eeprom_free();
        lensunit_eeprom_set_root(nullptr);
        // Clears the library's state held in this process, so the next Camera starts without
        // leftovers of this one.
        reset_state();
        fs::remove_all(dir_);
    }
    fs::path node() const { return dir_ / "sys/bus/i2c/devices/2-0050/eeprom"; }
    fs::path mirror() const { return dir_ / "lib/persistent/eeprom-2.dat"; }
    uint32_t size() const { return size_; }

    // Bus 2 has to agree with the 2-0050 directory and the eeprom-2.dat mirror name used above.
    void init() { require(lensunit_eeprom_init(size_, 2) == 0, "init"); }
    // A part as the factory line leaves it: formatted, its fields set.
    void calibrate() {
        init();
        require(lensunit_eeprom_format() > 0, "format");
        set_fields();
        require(lensunit_eeprom_store() >= 0, "store");
        // The write-back puts the image on the device and removes the mirror, which is why prepare
        // calls init again before it applies a change.
        require(lensunit_eeprom_writeback(2) == 0, "writeback");
    }
    static void set_fields() {
        require(lensunit_eeprom_set_serialnumber("LU-000123") == 0, "serialnumber");
        require(lensunit_eeprom_set_optics("qn207v") == 0, "optics");
        require(lensunit_eeprom_set_calib_temp(25) == 0, "calib_temp");
        require(lensunit_eeprom_set_focus_offset(-42) == 0, "focus_offset");
    }
    // The block has to fit behind the first 688 bytes. A 2 KiB part has 1360 bytes there, so its
    // scenario imports 600; the 128 KiB part takes 32768.
    void import_dpc(std::size_t length) {
        FILE *file = std::tmpfile();
        require(file != nullptr, "tmpfile");
        for (std::size_t i = 0; i < length; ++i) {
            // The pattern repeats every 256 bytes and meets the erased value once in each round: i
            // = 98 gives 1279, stored as 0xFF. On an erased part that byte needs no write, so it
            // splits a changed run and gives the merge gap something to act on.
            std::fputc(static_cast<int>(i * 13 + 5) & 0xFF, file);
        }
        std::rewind(file);
        require(lensunit_eeprom_set_dpc_data(file) > 0, "dpc import");
        std::fclose(file);
    }

private:
    uint32_t size_;
    fs::path dir_;
};

struct Scenario {
    const char *name;
    // When false, the part is still erased and the change has to format the image itself. The gap
    // table leaves such scenarios out.
    bool calibrated_before;
    std::function<void(Camera &)> change;  // made on a fresh mirror, then stored
};

// Built on the first call and shared by both tables. print_gap_choice recognises "no change" by
// its text, so a rename has to be made there as well.
const std::vector<Scenario> &scenarios() {
    static const std::vector<Scenario> list = {
        {"one field changed", true,
         [](Camera &) { require(lensunit_eeprom_set_calib_temp(31) == 0, "calib_temp"); }},
        {"several fields", true,
         [](Camera &) {
             // The serial number differs from the calibrated one in its last character and the
             // focus offset moves from -42 to -40, while the zoom offset and site id were not set
             // by set_fields. The change is thus scattered over several places.
             require(lensunit_eeprom_set_serialnumber("LU-000124") == 0, "serialnumber");
             require(lensunit_eeprom_set_focus_offset(-40) == 0, "focus_offset");
             require(lensunit_eeprom_set_zoom_offset(310) == 0, "zoom_offset");
             require(lensunit_eeprom_set_site_id("ZRH02") == 0, "site_id");
         }},
        {"DPC block imported", true,
         [](Camera &c) { c.import_dpc(c.size() > 2048 ? 32 * 1024 : 600); }},
        {"freshly formatted", false,
         [](Camera &) {
             require(lensunit_eeprom_format() > 0, "format");
             Camera::set_fields();
         }},
        {"no change", true, [](Camera &) {}},
    };
    return list;
}

// The part prepared for the scenario, its change stored in a fresh mirror.
void prepare(Camera &camera, const Scenario &scenario) {
    if (scenario.calibrated_before) camera.calibrate();
    // After calibrate this makes a new mirror from the calibrated device. Without calibrate it is
    // the first init, and the mirror starts as a copy of the 0xFF bytes.
    camera.init();
    scenario.change(camera);
    require(lensunit_eeprom_store() >= 0, "store");
}

// Keeps direction, offset and length, which is what the model needs. The casts to 32 bits lose
// nothing here, as the largest part has 0x20000 bytes.
std::vector<NodeTransfer> node_transfers(const testing::FakeDevice &device) {
    std::vector<NodeTransfer> out;
    for (const testing::Transfer &t : device.transfers()) {
        out.push_back({t.write, static_cast<uint32_t>(t.offset), static_cast<uint32_t>(t.length)});
    }
    return out;
}

// The transfers of a commit with flags, as made to the node.
std::vector<NodeTransfer> record_commit(const Part &part, const Scenario &scenario,
                                        uint32_t flags) {
    Camera camera(part.size);
    prepare(camera, scenario);
    // The recorder is created after prepare, so the transfers of calibration and init stay out of
    // the result. It is also destroyed before the camera whose node it was given.
    testing::FakeDevice device(camera.node().string());
    require(lensunit_eeprom_commit(2, flags, nullptr) == 0, "commit");
    return node_transfers(device);
}

// The write-back as it was: the whole mirror in one write, nothing read.
std::vector<NodeTransfer> old_full_copy(const Part &part) { return {{true, 0, part.size}}; }

// A full copy shows how these numbers act. On plain I2C the 2 KiB part takes 16 bytes a cycle, so
// 2048 / 16 = 128 cycles, or 640 ms of waiting. The 128 KiB part has 256-byte pages, but the
// driver's 128-byte limit applies first: 131072 / 128 = 1024 cycles. SMBus-only writes one byte a
// cycle, so the small part alone needs 2048.
const Part kParts[] = {
    {"2 KiB V1 (24c16)", 2048, 16, 1},
    {"128 KiB V2 (24m01)", 0x20000, 256, 2},
};
const Adapter kAdapters[] = {
    {"plain I2C", false, 400},
    {"SMBus-only", true, 400},
};

void print_row(const char *scenario, const Part &part, const Adapter &adapter, const char *method,
               const std::vector<NodeTransfer> &transfers) {
    // The clock changes the time but not how transfers are split, so the byte and cycle counts
    // come from this one result. The adapter passed in must run at 400 kHz to match the last
    // column's heading.
    Cost fast = model(transfers, part, adapter);
    Adapter slow_adapter = adapter;
    slow_adapter.khz = 100;
    Cost slow = model(transfers, part, slow_adapter);
    std::printf("| %-18s | %-18s | %-10s | %-13s | %8llu | %8llu | %7llu | %10.1f | %10.1f |\n",
                scenario, part.name, adapter.name, method,
                static_cast<unsigned long long>(fast.bytes_read),
                static_cast<unsigned long long>(fast.bytes_written),
                static_cast<unsigned long long>(fast.write_cycles), slow.ms, fast.ms);
}

void print_comparison() {
    std::printf("Full copy against commit (modelled; 5 ms write cycle; read counts the check of\n"
                "the first 688 bytes against the snapshot and the read-back):\n\n");
    std::printf("| %-18s | %-18s | %-10s | %-13s | %8s | %8s | %7s | %10s | %10s |\n", "change",
                "part", "adapter", "method", "read", "written", "cycles", "ms 100kHz",
                "ms 400kHz");
    // Each rule is two characters longer than its column is wide, for the space on either side: 18
    // becomes 20.
    std::printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(20, '-').c_str(),
                std::string(20, '-').c_str(), std::string(12, '-').c_str(),
                std::string(15, '-').c_str(), std::string(10, '-').c_str(),
                std::string(10, '-').c_str(), std::string(9, '-').c_str(),
                std::string(12, '-').c_str(), std::string(12, '-').c_str());
    for (const Scenario &scenario : scenarios()) {
        for (const Part &part : kParts) {
            // What the library sends does not depend on the adapter, so each commit is recorded
            // once per part and then priced for both adapters.
            auto commit = record_commit(part, scenario, 0);
            auto full = record_commit(part, scenario, LENSUNIT_COMMIT_FULL);
            for (const Adapter &adapter : kAdapters) {
                print_row(scenario.name, part, adapter, "old full copy", old_full_copy(part));
                print_row(scenario.name, part, adapter, "commit --full", full);
                print_row(scenario.name, part, adapter, "commit", commit);
            }
        }
    }
}

// The mirror and what the device holds for a scenario, to try other gaps on.
struct Images {
    Bytes wanted, present;
};

// Stops after the store and before any commit, when the mirror has the new bytes and the node
// still has the old ones. Both files are read into the result before the camera's destructor
// deletes them.
Images images_of(const Part &part, const Scenario &scenario) {
    Camera camera(part.size);
    prepare(camera, scenario);
    return {read_file(camera.mirror()), read_file(camera.node())};
}

// Runs the commit's own comparison with another gap. The length comes from the wanted image, so
// the present one must be at least as long. Reads are not listed, which leaves write cycles as the
// figure to use from the model.
std::vector<NodeTransfer> writes_with_gap(const Images &images, uint32_t gap) {
    std::vector<NodeTransfer> out;
    for_each_changed_run(images.wanted.data(), images.present.data(),
                         static_cast<uint32_t>(images.wanted.size()), gap, [&](ByteRun run) {
                             out.push_back({true, run.offset, run.length});
                             return true;
                         });
    return out;
}

// Joining runs helps one adapter and costs the other. Take changed bytes at offsets 0 and 2: apart
// they are two writes and two cycles on either adapter. Joined they are one 3-byte write, which is
// one cycle on plain I2C but three on SMBus-only, where the unchanged byte is written as well.
void print_gap_choice() {
    const uint32_t gaps[] = {0, 1, 2, 4, 8};
    const uint32_t pages[] = {8, 16, 64, 256};
    std::printf("\nWrite cycles by the gap across which runs join (the commit uses %u):\n\n",
                kCommitMergeGap);
    std::printf("| %-18s | %-18s | %-16s |", "change", "part", "adapter, page");
    for (uint32_t gap : gaps) std::printf(" gap %u |", gap);
    std::printf("\n|%s|%s|%s|", std::string(20, '-').c_str(), std::string(20, '-').c_str(),
                std::string(18, '-').c_str());
    // Matches the heading " gap 4 ", seven characters wide, and allows one more for a two-digit
    // gap.
    for (uint32_t gap : gaps) std::printf("%s|", std::string(gap < 10 ? 7 : 8, '-').c_str());
    std::printf("\n");
    for (const Scenario &scenario : scenarios()) {
        if (!scenario.calibrated_before || std::string(scenario.name) == "no change") continue;
        for (const Part &part : kParts) {
            Images images = images_of(part, scenario);
            // The label comes from the real part, while as_part may have another page size for the
            // model.
            auto row = [&](const char *adapter_name, const Part &as_part, const Adapter &adapter) {
                std::printf("| %-18s | %-18s | %-16s |", scenario.name, part.name, adapter_name);
                for (uint32_t gap : gaps) {
                    Cost cost = model(writes_with_gap(images, gap), as_part, adapter);
                    std::printf(" %5llu |", static_cast<unsigned long long>(cost.write_cycles));
                }
                std::printf("\n");
            };
            // One row is enough here: with one byte per write the page size has no effect.
            row("SMBus-only", part, kAdapters[1]);
            for (uint32_t page : pages) {
                // Only the model sees the changed page size. The images stay those of the real
                // part, so the page rows compare the same writes.
                Part paged = part;
                paged.page = page;
                char name[32];
                std::snprintf(name, sizeof name, "plain I2C, %u", page);
                row(name, paged, kAdapters[0]);
            }
        }
    }
}

}  // namespace

int main() {
    print_comparison();
    print_gap_choice();
    return 0;
}
