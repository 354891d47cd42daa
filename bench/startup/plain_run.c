/* (a) The floor for a calibration run: the same opens, locks, reads and
 * writes of the same byte counts as the library's run, with plain system
 * calls and no library.
 *
 *   plain_run ROOT DPC_FILE
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

/* Replays a calibration run: the device is copied to a mirror by way of a temporary file, header,
   parameter block and DPC bytes are written to the mirror, and the mirror is copied back and
   removed. The steps are chained through ok, so after a failure the later file steps are skipped
   and the exit status is 1. The root must have a 2048-byte device and a dev/cam0, and must not
   have a mirror yet. */
enum { kSize = 2048, kHeader = 164, kParam = 524, kDataStart = kHeader + kParam };

/* temp is the longest because it holds the mirror path plus ".tmp" and the process id. */
static char device[4096], mirror[4096], temp[4200], camera[4096];
static unsigned char image[kSize], dpc[kSize];

/* One locked transfer: open, lock, seek, read or write, unlock, close. */
static int transfer(const char *path, int writing, long offset, void *bytes, size_t length) {
    int fd = open(path, writing ? O_WRONLY | O_CREAT | O_CLOEXEC : O_RDONLY | O_CLOEXEC, 0664);
    if (fd < 0) return -1;
    int ok = flock(fd, writing ? LOCK_EX : LOCK_SH) == 0 && lseek(fd, offset, SEEK_SET) == offset;
    /* A short transfer counts as a failure. So does -1, which becomes the largest size_t and
       cannot equal length. */
    ok = ok && (size_t)(writing ? write(fd, bytes, length) : read(fd, bytes, length)) == length;
    /* The call stands before ok, so the lock is released even after a failed transfer; close below
       follows the same order. */
    ok = flock(fd, LOCK_UN) == 0 && ok;
    return close(fd) == 0 && ok ? 0 : -1;
}

/* fsync works on the file, not on one descriptor's writes, so a newly opened descriptor will do. */
static int sync_file(const char *path) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int ok = fsync(fd) == 0;
    return close(fd) == 0 && ok ? 0 : -1;
}

static int import_dpc(const char *path, ssize_t *length) {
    struct stat status;
    int fd = open(path, O_RDONLY);
    if (fd < 0 || fstat(fd, &status) != 0 || flock(fd, LOCK_SH) != 0) return -1;
    *length = pread(fd, dpc, (size_t)status.st_size, 0);
    int ok = *length > 0 && flock(fd, LOCK_UN) == 0 && flock(fd, LOCK_SH) == 0;
    unsigned char piece[1024];
    /* The first read must return the whole file and the second must find its end, so the DPC file
       may have at most 1024 bytes: 600 bytes give 600, then 0. */
    ok = ok && pread(fd, piece, sizeof piece, 0) == *length && pread(fd, piece, sizeof piece, *length) == 0;
    ok = flock(fd, LOCK_UN) == 0 && ok;
    return close(fd) == 0 && ok ? 0 : -1;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: plain_run ROOT DPC_FILE\n");
        return 2;
    }
    snprintf(device, sizeof device, "%s/sys/bus/i2c/devices/2-0050/eeprom", argv[1]);
    snprintf(mirror, sizeof mirror, "%s/lib/persistent/eeprom-2.dat", argv[1]);
    snprintf(temp, sizeof temp, "%s.tmp%d", mirror, (int)getpid());
    snprintf(camera, sizeof camera, "%s/dev/cam0", argv[1]);
    const unsigned long eis_request = 0x80042AC0UL;

    /* init: EIS off, the mirror made from the device, header and block loaded */
    int cam = open(camera, O_RDWR | O_CLOEXEC);
    if (cam < 0) return 1;
    /* The result is not checked, so a plain file can stand in for dev/cam0. */
    ioctl(cam, eis_request, 5);
    /* A mirror that already exists fails the run, because the copy from the device is part of what
       is measured. */
    int ok = access(mirror, R_OK | W_OK) != 0 && transfer(device, 0, 0, image, kSize) == 0;
    unlink(temp);
    /* The rename comes after the sync, so the mirror's name appears with its full content in
       place. */
    ok = ok && transfer(temp, 1, 0, image, kSize) == 0 && sync_file(temp) == 0 &&
         rename(temp, mirror) == 0;
    ok = ok && transfer(mirror, 0, 0, image, kHeader) == 0 &&
         transfer(mirror, 0, kHeader, image + kHeader, kParam) == 0;
    /* format, three fields, a DPC import, store */
    memset(image, 0, kHeader);
    memset(image + kHeader, 0xFF, kParam);
    ok = ok && access(mirror, F_OK) == 0 && transfer(mirror, 1, 0, image, kHeader) == 0 &&
         transfer(mirror, 1, kHeader, image + kHeader, kParam) == 0;
    /* Ten bytes are the nine characters and the terminating zero. */
    memcpy(image + kHeader + 8, "LU2407001", 10);
    ssize_t dpc_length = 0;
    ok = ok && import_dpc(argv[2], &dpc_length) == 0;
    /* The DPC bytes start at 688, so 600 of them end at 1288, inside the 2048-byte image. */
    ok = ok && access(mirror, F_OK) == 0 && transfer(mirror, 1, 0, image, kHeader) == 0 &&
         transfer(mirror, 1, kHeader, image + kHeader, kParam) == 0 &&
         transfer(mirror, 1, kDataStart, dpc, (size_t)dpc_length) == 0;
    /* write-back, free */
    ok = ok && access(mirror, R_OK | W_OK) == 0 && transfer(mirror, 0, 0, image, kSize) == 0 &&
         transfer(device, 1, 0, image, kSize) == 0 && sync_file(device) == 0 && unlink(mirror) == 0;
    /* Reached after failed steps too, so the request made at the start gets its counterpart. */
    ioctl(cam, eis_request, 4);
    close(cam);
    return ok ? 0 : 1;
}
