/* SPDX-License-Identifier: MIT */
/*
 * The first process after a power cut: opens the image, saves what it sees,
 * changes one field, stores, saves the image the mirror holds, commits it and
 * saves the EEPROM.  The image the mirror holds is what a commit of it
 * leaves: the EEPROM's bytes with the mirror's pending changes over them (the
 * mirror alone holds 0xFF where it was not made from the EEPROM).
 *
 *   powercut_probe SIZE BUS SEEN STORED PART
 *
 * Prints "init=R seen=R site_id=R store=R stored=R commit=R free=R part=R" on
 * one line, R being each call's result (seen, stored and part: the bytes
 * saved, -1 when they could not be read); exit 0 when every step succeeded.
 */
#include <lensunit_eeprom.h>

#include <stdio.h>
#include <stdlib.h>

#define MAX_SIZE 4096

static long save_image(const char *path, uint32_t size, const char *out_path) {
    static uint8_t image[MAX_SIZE];
    if (read_eeprom(image, 0, (int32_t)size, path) != (int32_t)size) return -1;
    FILE *out = fopen(out_path, "wb");
    if (!out) return -1;
    size_t written = fwrite(image, 1, size, out);
    if (fclose(out) != 0 || written != size) return -1;
    return (long)size;
}

static long save_committed(int bus, const char *mirror, const char *node, uint32_t size,
                           const char *out_path) {
    static uint8_t image[MAX_SIZE];
    static lensunit_byte_range ranges[MAX_SIZE];
    if (read_eeprom(image, 0, (int32_t)size, node) != (int32_t)size) return -1;
    int32_t count = lensunit_eeprom_changed_ranges(bus, ranges, MAX_SIZE);
    if (count < 0 || count > MAX_SIZE) return -1;
    for (int32_t i = 0; i < count; ++i) {
        int32_t length = (int32_t)ranges[i].length;
        if (read_eeprom(image + ranges[i].offset, (int32_t)ranges[i].offset, length, mirror) !=
            length)
            return -1;
    }
    FILE *out = fopen(out_path, "wb");
    if (!out) return -1;
    size_t written = fwrite(image, 1, size, out);
    if (fclose(out) != 0 || written != size) return -1;
    return (long)size;
}

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: powercut_probe SIZE BUS SEEN STORED PART\n");
        return 2;
    }
    uint32_t size = (uint32_t)strtoul(argv[1], NULL, 0);
    int bus = atoi(argv[2]);
    if (size == 0 || size > MAX_SIZE) return 2;
    char mirror[64], node[64];
    snprintf(mirror, sizeof mirror, "/lib/persistent/eeprom-%d.dat", bus);
    snprintf(node, sizeof node, "/sys/bus/i2c/devices/%d-0050/eeprom", bus);

    long results[8];
    results[0] = lensunit_eeprom_init(size, bus);
    results[1] = results[0] == 0 ? save_committed(bus, mirror, node, size, argv[3]) : -1;
    results[2] = lensunit_eeprom_set_site_id("PCUT");
    results[3] = lensunit_eeprom_store();
    results[4] = results[3] >= 0 ? save_committed(bus, mirror, node, size, argv[4]) : -1;
    lensunit_commit_report report;
    results[5] = lensunit_eeprom_commit(bus, 0, &report);
    results[6] = lensunit_eeprom_free();
    results[7] = save_image(node, size, argv[5]);
    printf("init=%ld seen=%ld site_id=%ld store=%ld stored=%ld commit=%ld free=%ld part=%ld\n",
           results[0], results[1], results[2], results[3], results[4], results[5], results[6],
           results[7]);
    for (int i = 0; i < 8; ++i)
        if (results[i] < 0) return 1;
    return 0;
}
