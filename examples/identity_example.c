/* SPDX-License-Identifier: MIT */
/* identity.c: prints the lens unit's identity and changes nothing.
 *   identity [ROOT]   ROOT: a camera made by 'lensunit-eeprom sim create';
 *                     without it, the camera's own paths */
#include <lensunit_eeprom.h>

#include <stdio.h>

/* An unset text field reads NULL. */
static const char *text(const char *value) { return value != NULL ? value : "(unset)"; }

int main(int argc, char **argv) {
    const int bus = 2;          /* the EEPROM's I2C bus */
    const uint32_t size = 2048; /* bytes of the EEPROM */
    const char *optics;

    /* A read-only session makes, moves and removes no file: nothing is left
     * behind, whether it succeeds or fails.  It reads the mirror where there
     * is one (changes not yet committed included), else the EEPROM. */
    if (lensunit_eeprom_set_root(argc > 1 ? argv[1] : NULL) != 0 ||
        lensunit_eeprom_init_read_only(size, bus) != 0)
        return 1;
    optics = lensunit_eeprom_get_optics();
    printf("serial number %s, front serial number %s, site %s\n",
           text(lensunit_eeprom_get_serialnumber()), text(lensunit_eeprom_get_front_serialnumber()),
           text(lensunit_eeprom_get_site_id()));
    printf("optics %s, focus offset %d\n", text(optics), lensunit_eeprom_get_focus_offset());
    return lensunit_eeprom_free() != 0;
}
