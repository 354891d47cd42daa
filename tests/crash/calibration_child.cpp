// SPDX-License-Identifier: MIT
// One calibration run, or the part of one that finishes an interrupted run,
// in a process of its own so that it can be killed anywhere:
//   calibration_child run ROOT SIZE DPC_FILE [SNAPSHOT_DIR]
//   calibration_child recover ROOT SIZE
//   calibration_child open ROOT SIZE
//   calibration_child export ROOT SIZE
// run: init, format, fields, a DPC import, store and write-back; with
// SNAPSHOT_DIR, the mirror is copied there after init (0), format (1) and
// store (2).  recover: init, store and write-back.  open: init only.
// export: init and an export of the DPC block into a new temporary file.
// Exits 0 when every step succeeded, 1 naming the step that failed (3 when a
// failed export left its stream open).
#include "lensunit_eeprom.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int kBus = 2;

int failed(const char *step) {
    std::fprintf(stderr, "calibration_child: %s failed\n", step);
    return 1;
}

void snapshot(const char *dir, const std::string &mirror, int stage) {
    if (dir == nullptr) return;
    std::filesystem::copy_file(mirror, std::string(dir) + "/" + std::to_string(stage),
                               std::filesystem::copy_options::overwrite_existing);
}

int run(uint32_t size, const char *dpc_file, const char *snapshots, const std::string &mirror) {
    if (lensunit_eeprom_init(size, kBus) != 0) return failed("init");
    snapshot(snapshots, mirror, 0);
    if (lensunit_eeprom_format() < 0) return failed("format");
    snapshot(snapshots, mirror, 1);
    if (lensunit_eeprom_set_serialnumber("SN0042") < 0 ||
        lensunit_eeprom_set_optics(get_optics_name(1)) < 0 ||
        lensunit_eeprom_set_focus_offset(-17) < 0 || lensunit_eeprom_set_calib_temp(25) < 0)
        return failed("fields");
    FILE *dpc = std::fopen(dpc_file, "rb");
    if (dpc == nullptr || lensunit_eeprom_set_dpc_data(dpc) < 0) return failed("dpc import");
    std::fclose(dpc);
    if (lensunit_eeprom_store() < 0) return failed("store");
    snapshot(snapshots, mirror, 2);
    if (lensunit_eeprom_writeback(kBus) != 0) return failed("write-back");
    lensunit_eeprom_free();
    return 0;
}

int recover(uint32_t size) {
    if (lensunit_eeprom_init(size, kBus) != 0) return failed("init");
    if (lensunit_eeprom_store() < 0) return failed("store");
    if (lensunit_eeprom_writeback(kBus) != 0) return failed("write-back");
    lensunit_eeprom_free();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: calibration_child run|recover|open ROOT SIZE [...]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string root = argv[2];
    auto size = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
    if (lensunit_eeprom_set_root(root.c_str()) != 0) return failed("root");
    const std::string mirror = root + "/lib/persistent/eeprom-" + std::to_string(kBus) + ".dat";
    if (mode == "run" && argc >= 5) return run(size, argv[4], argc >= 6 ? argv[5] : nullptr, mirror);
    if (mode == "recover") return recover(size);
    if (mode == "export") {
        if (lensunit_eeprom_init(size, kBus) != 0) return failed("init");
        FILE *out = nullptr;
        int32_t rc = lensunit_eeprom_get_dpc_data(&out);
        lensunit_eeprom_free();
        if (rc >= 0) return 0;
        return out == nullptr ? failed("export") : 3;
    }
    if (mode == "open") {
        if (lensunit_eeprom_init(size, kBus) != 0) return failed("init");
        lensunit_eeprom_free();
        return 0;
    }
    return 2;
}
