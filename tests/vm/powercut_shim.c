/* SPDX-License-Identifier: MIT */
/*
 * Preloaded into the power-cut workload's processes.
 *
 * With POWERCUT_EEPROM (the EEPROM node) and POWERCUT_DM (the name of the
 * log-writes device) set, every write to the node first puts the mark "e"
 * into the write log and appends the write (le32 offset, le32 length, the
 * bytes) to POWERCUT_EEPROM_LOG, so that a replay knows what the part held at
 * each point of the disk's history.
 *
 * With POWERCUT_NO_FSYNC=1, fsync, fdatasync, syncfs and sync do nothing and
 * report success: the negative control, which must lose data.
 */
/* pwrite and pwrite64 are both defined here, so neither may be renamed. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*pwrite_fn)(int, const void *, size_t, off_t);
typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef int (*fd_fn)(int);

static struct stat node;
static int have_node;
static int no_fsync;
static const char *dm_name;
static const char *eeprom_log;

__attribute__((constructor)) static void read_settings(void) {
    const char *path = getenv("POWERCUT_EEPROM");
    dm_name = getenv("POWERCUT_DM");
    eeprom_log = getenv("POWERCUT_EEPROM_LOG");
    have_node = path && dm_name && eeprom_log && stat(path, &node) == 0;
    const char *off = getenv("POWERCUT_NO_FSYNC");
    no_fsync = off && strcmp(off, "1") == 0;
}

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

static int is_node(int fd) {
    struct stat st;
    return have_node && fstat(fd, &st) == 0 && st.st_dev == node.st_dev && st.st_ino == node.st_ino;
}

/* The mark goes in through the control device's message ioctl, the way
 * "dmsetup message NAME 0 mark e" sends it. */
static void mark_log(void) {
    union {
        struct dm_ioctl io;
        char bytes[sizeof(struct dm_ioctl) + sizeof(struct dm_target_msg) + 16];
    } request;
    memset(&request, 0, sizeof request);
    request.io.version[0] = DM_VERSION_MAJOR;
    request.io.data_size = sizeof request;
    request.io.data_start = sizeof(struct dm_ioctl);
    strncpy(request.io.name, dm_name, sizeof request.io.name - 1);
    struct dm_target_msg *message = (struct dm_target_msg *)(request.bytes + sizeof(struct dm_ioctl));
    strcpy(message->message, "mark e");
    int control = open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
    if (control < 0 || ioctl(control, DM_TARGET_MSG, &request) != 0) abort();
    close(control);
}

static void record_write(const void *bytes, size_t length, off_t offset) {
    write_fn real_write = (write_fn)next("write");
    int fd = open(eeprom_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    uint32_t head[2] = {(uint32_t)offset, (uint32_t)length};
    if (fd < 0 || real_write(fd, head, sizeof head) != (ssize_t)sizeof head ||
        real_write(fd, bytes, length) != (ssize_t)length)
        abort();
    close(fd);
    mark_log();
}

ssize_t pwrite(int fd, const void *bytes, size_t length, off_t offset) {
    if (is_node(fd)) record_write(bytes, length, offset);
    return ((pwrite_fn)next("pwrite"))(fd, bytes, length, offset);
}

ssize_t pwrite64(int fd, const void *bytes, size_t length, off_t offset) {
    if (is_node(fd)) record_write(bytes, length, offset);
    return ((pwrite_fn)next("pwrite64"))(fd, bytes, length, offset);
}

ssize_t write(int fd, const void *bytes, size_t length) {
    if (is_node(fd)) record_write(bytes, length, lseek(fd, 0, SEEK_CUR));
    return ((write_fn)next("write"))(fd, bytes, length);
}

static int synced(int fd, const char *name) { return no_fsync ? 0 : ((fd_fn)next(name))(fd); }

int fsync(int fd) { return synced(fd, "fsync"); }
int fdatasync(int fd) { return synced(fd, "fdatasync"); }
int syncfs(int fd) { return synced(fd, "syncfs"); }

void sync(void) {
    if (!no_fsync) ((void (*)(void))next("sync"))();
}
