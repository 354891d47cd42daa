/* SPDX-License-Identifier: MIT */
/*
 * A factory calibration through the library's API, one process per call, for
 * the system test on the camera's own architecture:
 *
 *   calibration_probe calibrate SIZE BUS DPC_FILE SERIAL
 *       init, format, serial number, optics qn207v, focus offset -42, the
 *       DPC block from DPC_FILE, store, MCU write (dev 0), commit, free
 *   calibration_probe readback SIZE BUS OUT_FILE
 *       init, print the fields, export the DPC block to OUT_FILE, print its
 *       recorded MD5, discard (nothing is pending), free
 *   calibration_probe init SIZE BUS
 *       init and free, for a part that cannot be read
 *
 * Prints each step as STEP=RESULT on one line.  Exit 0 when every step
 * succeeded, 1 when one failed (the remaining steps are skipped), 2 on a
 * usage error.
 */
#include <lensunit_eeprom.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failed;

/* Prints a step's result; a negative one ends the run. */
static long step(const char *name, long rc) {
    printf("%s=%ld ", name, rc);
    if (rc < 0) failed = 1;
    return rc;
}

/* Imports the DPC block from path, or exports it there. */
static long transfer_dpc(const char *path, int exporting) {
    FILE *file = fopen(path, exporting ? "wb" : "rb");
    if (!file) {
        perror(path);
        return -2;
    }
    long rc = exporting ? lensunit_eeprom_get_dpc_data(&file) : lensunit_eeprom_set_dpc_data(file);
    if (fclose(file) != 0 && exporting) rc = -2;
    return rc;
}

static void calibrate(int bus, const char *dpc, const char *serial) {
    lensunit_commit_report report;
    if (step("format", lensunit_eeprom_format()) < 0) return;
    if (step("serialnumber", lensunit_eeprom_set_serialnumber(serial)) < 0) return;
    if (step("optics", lensunit_eeprom_set_optics("qn207v")) < 0) return;
    if (step("focus_offset", lensunit_eeprom_set_focus_offset(-42)) < 0) return;
    if (step("dpc", transfer_dpc(dpc, 0)) < 0) return;
    if (step("store", lensunit_eeprom_store()) < 0) return;
    if (step("mcu", lensunit_eeprom_write_mcu_eeprom(0)) < 0) return;
    if (step("commit", lensunit_eeprom_commit(bus, 0, &report)) < 0) return;
    printf("written=%u runs=%u read=%u verified=%d ", (unsigned)report.bytes_written,
           (unsigned)report.runs, (unsigned)report.bytes_read, report.verified);
}

static void read_back(int bus, const char *out) {
    const char *serial = lensunit_eeprom_get_serialnumber();
    const char *checksum = lensunit_eeprom_get_dpc_checksum();
    printf("serialnumber=%s focus_offset=%d ", serial ? serial : "unset",
           lensunit_eeprom_get_focus_offset());
    if (step("export", transfer_dpc(out, 1)) < 0) return;
    printf("checksum=%s ", checksum ? checksum : "unset");
    step("discard", lensunit_eeprom_discard(bus));
}

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    int args_ok = (strcmp(mode, "calibrate") == 0 && argc == 6) ||
                  (strcmp(mode, "readback") == 0 && argc == 5) ||
                  (strcmp(mode, "init") == 0 && argc == 4);
    if (!args_ok) {
        fprintf(stderr,
                "usage: calibration_probe calibrate SIZE BUS DPC_FILE SERIAL\n"
                "       calibration_probe readback SIZE BUS OUT_FILE\n"
                "       calibration_probe init SIZE BUS\n");
        return 2;
    }
    uint32_t size = (uint32_t)strtoul(argv[2], NULL, 0);
    int bus = atoi(argv[3]);
    if (step("init", lensunit_eeprom_init(size, bus)) == 0) {
        if (strcmp(mode, "calibrate") == 0) calibrate(bus, argv[4], argv[5]);
        else if (strcmp(mode, "readback") == 0) read_back(bus, argv[4]);
    }
    step("free", lensunit_eeprom_free());
    putchar('\n');
    return failed ? 1 : 0;
}
