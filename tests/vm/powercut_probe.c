/*
 * The first process after a power cut: opens the image, saves what it sees,
 * changes one field, stores, saves the mirror and commits it.
 *
 *   powercut_probe SIZE BUS SEEN STORED
 *
 * Prints "init=R seen=R site_id=R store=R stored=R commit=R free=R" on one
 * line, R being each call's result (seen and stored: the bytes saved, -1 when
 * the mirror could not be read); exit 0 when every step succeeded.
 */
#include <lensunit_eeprom.h>

#include <stdio.h>
#include <stdlib.h>

#define MAX_SIZE 4096

static long save_mirror(const char *mirror, uint32_t size, const char *out_path) {
    static uint8_t image[MAX_SIZE];
    if (read_eeprom(image, 0, (int32_t)size, mirror) != (int32_t)size) return -1;
    FILE *out = fopen(out_path, "wb");
    if (!out) return -1;
    size_t written = fwrite(image, 1, size, out);
    if (fclose(out) != 0 || written != size) return -1;
    return (long)size;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: powercut_probe SIZE BUS SEEN STORED\n");
        return 2;
    }
    uint32_t size = (uint32_t)strtoul(argv[1], NULL, 0);
    int bus = atoi(argv[2]);
    if (size == 0 || size > MAX_SIZE) return 2;
    char mirror[64];
    snprintf(mirror, sizeof mirror, "/lib/persistent/eeprom-%d.dat", bus);

    long results[7];
    results[0] = lensunit_eeprom_init(size, bus);
    results[1] = results[0] == 0 ? save_mirror(mirror, size, argv[3]) : -1;
    results[2] = lensunit_eeprom_set_site_id("PCUT");
    results[3] = lensunit_eeprom_store();
    results[4] = results[3] >= 0 ? save_mirror(mirror, size, argv[4]) : -1;
    lensunit_commit_report report;
    results[5] = lensunit_eeprom_commit(bus, 0, &report);
    results[6] = lensunit_eeprom_free();
    printf("init=%ld seen=%ld site_id=%ld store=%ld stored=%ld commit=%ld free=%ld\n", results[0],
           results[1], results[2], results[3], results[4], results[5], results[6]);
    for (int i = 0; i < 7; ++i)
        if (results[i] < 0) return 1;
    return 0;
}
