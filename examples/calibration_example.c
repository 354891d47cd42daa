/* SPDX-License-Identifier: MIT */
/* A minimal caller: start up on a camera (or a directory standing in for
 * one), lay down an empty image, commit it to the EEPROM and release.
 *
 *   calibration_example [ROOT]
 */
#include <lensunit_eeprom.h>

#include <stdio.h>

int main(int argc, char **argv) {
    const char *root = argc > 1 ? argv[1] : NULL;
    const int bus = 2;
    const uint32_t size = 2048;

    if (lensunit_eeprom_set_root(root) != 0) return 1;
    if (lensunit_eeprom_init(size, bus) != 0) {
        fprintf(stderr, "calibration_example: init failed\n");
        return 1;
    }
    printf("init: %u-byte EEPROM on bus %d, mirror in place\n", (unsigned)size, bus);
    if (lensunit_eeprom_format() < 0 || lensunit_eeprom_store() < 0) {
        fprintf(stderr, "calibration_example: format failed\n");
        lensunit_eeprom_free();
        return 1;
    }
    printf("format: header version %d.%d\n", lensunit_eeprom_get_version() >> 8,
           lensunit_eeprom_get_version() & 0xFF);
    if (lensunit_eeprom_writeback(bus) != 0) {
        fprintf(stderr, "calibration_example: write-back failed\n");
        lensunit_eeprom_free();
        return 1;
    }
    printf("write-back: image committed to the EEPROM\n");
    return lensunit_eeprom_free() == 0 ? 0 : 1;
}
