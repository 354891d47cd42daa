/* SPDX-License-Identifier: MIT */
/* Brings the lens MCU in step with the parameter block: start up on a camera
 * (or a directory standing in for one), set a focus offset, write the block's
 * calibration values to the MCU and read them back.
 *
 *   mcu_example [ROOT]
 */
#include <lensunit_eeprom.h>

#include <stdio.h>

int main(int argc, char **argv) {
    const char *root = argc > 1 ? argv[1] : NULL;
    const int bus = 2;
    const int16_t dev = 0;
    int16_t calib_temp, focus, zoom, zoom1, zoom2;
    uint16_t marker;
    int status = 1;

    if (lensunit_eeprom_set_root(root) != 0) return 1;
    if (lensunit_eeprom_init(2048, bus) != 0) {
        fprintf(stderr, "mcu_example: init failed\n");
        return 1;
    }
    lensunit_eeprom_set_focus_offset(-2);
    if (lensunit_eeprom_write_mcu_eeprom(dev) != 0) {
        fprintf(stderr, "mcu_example: MCU write failed\n");
    } else if (lensunit_eeprom_read_mcu_eeprom(&calib_temp, &focus, &zoom, &zoom1, &zoom2, dev) ==
                   0 &&
               lensunit_eeprom_read_mcu_eeprom_magic(&marker, dev) == 0) {
        printf("mcu: focus offset %d, layout marker 0x%04x\n", focus, (unsigned)marker);
        status = focus == -2 ? 0 : 1;
    }
    if (lensunit_eeprom_free() != 0) status = 1;
    return status;
}
