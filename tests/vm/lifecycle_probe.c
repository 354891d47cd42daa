/* SPDX-License-Identifier: MIT */
/*
 * Runs lifecycle steps of the library in one process and prints each step's
 * result as STEP=RESULT, on one line:
 *
 *   lifecycle_probe SIZE BUS STEP...
 *
 * Steps: init, format, store, writeback, free; commit and commit_full (the
 * commit with its report, printed after the result as
 * "written=N runs=N read=N snapshot=0|1"); the field assignments
 * serialnumber=TEXT, optics=NAME and focus_offset=N; dpc=FILE, the DPC block's
 * import from FILE; eis_off and eis_on (the
 * library's EIS switches); other_request, a request the camera does not know,
 * issued on /dev/cam0 directly; and camlog, which prints the last line the
 * camera device logged (the file named by $VMTEST_CAMLOG), so a caller can see
 * the EIS mode while the library holds the device.
 */
#include <lensunit_eeprom.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static void print_last_camera_line(void) {
    const char *path = getenv("VMTEST_CAMLOG");
    FILE *log = path ? fopen(path, "r") : NULL;
    char line[128] = "none", last[128] = "none";
    while (log && fgets(line, sizeof line, log)) {
        line[strcspn(line, "\n")] = '\0';
        strcpy(last, line);
    }
    if (log) fclose(log);
    printf("camlog=%s", last);
}

static lensunit_commit_report report;

static long import_dpc(const char *path) {
    FILE *file = fopen(path, "rb");
    if (!file) return -2;
    long rc = lensunit_eeprom_set_dpc_data(file);
    fclose(file);
    return rc;
}

/* The EIS request with the next number: the camera must refuse it. */
static long issue_other_request(void) {
    int fd = open("/dev/cam0", O_RDWR);
    if (fd < 0) return -2;
    long rc = ioctl(fd, 0x80042AC1UL, 5);
    close(fd);
    return rc;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: lifecycle_probe SIZE BUS STEP...\n");
        return 2;
    }
    uint32_t size = (uint32_t)strtoul(argv[1], NULL, 0);
    int bus = atoi(argv[2]);
    for (int i = 3; i < argc; ++i) {
        const char *step = argv[i];
        if (i > 3) putchar(' ');
        fflush(stdout);
        if (strcmp(step, "camlog") == 0) {
            print_last_camera_line();
            continue;
        }
        const char *value = strchr(step, '=');
        value = value ? value + 1 : "";
        long rc;
        if (strncmp(step, "serialnumber=", 13) == 0) rc = lensunit_eeprom_set_serialnumber(value);
        else if (strncmp(step, "optics=", 7) == 0) rc = lensunit_eeprom_set_optics(value);
        else if (strncmp(step, "focus_offset=", 13) == 0)
            rc = lensunit_eeprom_set_focus_offset((int16_t)atoi(value));
        else if (strncmp(step, "dpc=", 4) == 0) rc = import_dpc(value);
        else if (strcmp(step, "eis_off") == 0) rc = eeprom_eis_disable();
        else if (strcmp(step, "eis_on") == 0) rc = eeprom_eis_enable();
        else if (strcmp(step, "other_request") == 0) rc = issue_other_request();
        else if (strcmp(step, "init") == 0) rc = lensunit_eeprom_init(size, bus);
        else if (strcmp(step, "format") == 0) rc = lensunit_eeprom_format();
        else if (strcmp(step, "store") == 0) rc = lensunit_eeprom_store();
        else if (strcmp(step, "writeback") == 0) rc = lensunit_eeprom_writeback(bus);
        else if (strcmp(step, "commit") == 0) rc = lensunit_eeprom_commit(bus, 0, &report);
        else if (strcmp(step, "commit_full") == 0)
            rc = lensunit_eeprom_commit(bus, LENSUNIT_COMMIT_FULL, &report);
        else if (strcmp(step, "free") == 0) rc = lensunit_eeprom_free();
        else {
            fprintf(stderr, "lifecycle_probe: unknown step %s\n", step);
            return 2;
        }
        printf("%.*s=%ld", (int)strcspn(step, "="), step, rc);
        if (strncmp(step, "commit", 6) == 0) {
            printf(" written=%u runs=%u read=%u snapshot=%d", (unsigned)report.bytes_written,
                   (unsigned)report.runs, (unsigned)report.bytes_read, report.snapshot_used);
        }
    }
    putchar('\n');
    return 0;
}
