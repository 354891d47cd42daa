/* SPDX-License-Identifier: MIT */
/* (b) One calibration run through the library, as a factory station runs it
 * in a fresh process: init, format, three fields, a DPC import, store,
 * write-back, free.
 *
 *   calibration_run ROOT DPC_FILE
 */
#include <lensunit_eeprom.h>

#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: calibration_run ROOT DPC_FILE\n");
        return 2;
    }
    const int bus = 2;
    if (lensunit_eeprom_set_root(argv[1]) != 0 || lensunit_eeprom_init(2048, bus) != 0) return 1;
    int ok = lensunit_eeprom_format() >= 0 && lensunit_eeprom_set_serialnumber("LU2407001") >= 0 &&
             lensunit_eeprom_set_optics("qn214vx") >= 0 &&
             lensunit_eeprom_set_focus_offset(-12) >= 0;
    FILE *dpc = fopen(argv[2], "rb");
    ok = ok && dpc != NULL && lensunit_eeprom_set_dpc_data(dpc) > 0;
    if (dpc != NULL) fclose(dpc);
    ok = ok && lensunit_eeprom_store() >= 0 && lensunit_eeprom_writeback(bus) == 0;
    if (lensunit_eeprom_free() != 0) ok = 0;
    return ok ? 0 : 1;
}
