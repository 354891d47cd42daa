/* SPDX-License-Identifier: MIT */
/* A preloaded shim over the calls by which a process changes files: write,
 * pwrite, rename, unlink and fsync.  Only calls on paths under
 * LENSUNIT_SHIM_ROOT count; the k-th counts from 1.
 *
 *   LENSUNIT_SHIM_COUNT_FILE=F   at exit, write the number of calls counted to F
 *   LENSUNIT_SHIM_TRACE=1        print each counted call on standard error
 *   LENSUNIT_SHIM_SKIP_SYNC=1    syncs succeed without syncing (a killed process
 *                                loses nothing the kernel holds, so only a power
 *                                cut would tell the difference)
 *   LENSUNIT_SHIM_KILL_AT=K      SIGKILL the process at the K-th call, before it
 *                                runs or, with LENSUNIT_SHIM_KILL_AFTER=1, after
 *                                it ran (a write then writes only half its bytes)
 *   LENSUNIT_SHIM_FAIL_CALL=C    fail calls of kind C (write, fsync, rename,
 *                                unlink) on paths that end in
 *                                LENSUNIT_SHIM_FAIL_SUFFIX or contain
 *                                LENSUNIT_SHIM_FAIL_CONTAINS (any path if neither):
 *   LENSUNIT_SHIM_FAIL_ERROR=E   the errno number to fail with, or "short" for a
 *                                write of half the bytes
 *   LENSUNIT_SHIM_FAIL_NTH=N     only the N-th matching call (default: every one)
 *   LENSUNIT_SHIM_FAIL_EVERY_OTHER=1  only the 1st, 3rd, 5th... matching call
 *
 * The simulated camera's faults and EIS record ('lensunit-eeprom sim run'
 * sets these; see the section "Simulated camera" below):
 *   LENSUNIT_SIM_EEPROM_DIR=D    the EEPROM nodes: paths under D ending in /eeprom
 *   LENSUNIT_SIM_EEPROM_FAULT=F  readonly (opening a node for writing fails with
 *                                EROFS), short-read (a node reads as if it ended
 *                                at half its size) or fail-after=N (the writes
 *                                to a node after the first N fail with EIO)
 *   LENSUNIT_SIM_CAMERA=P        the camera device: its EIS requests succeed
 *   LENSUNIT_SIM_EIS_LOG=F       and each is appended to F ("<pid> off|on")
 * A scheduler outside the process can run it step by step:
 *   LENSUNIT_SHIM_GATE=IN,OUT    before each counted call, and before each
 *                                record lock (fcntl F_OFD_SETLK[W], F_SETLK[W])
 *                                or flock on a path under the root, write one
 *                                line "<kind> <path>" to descriptor OUT and
 *                                wait for one reply line on IN: "go", "kill"
 *                                (SIGKILL before the call), "kill-after"
 *                                (after it), "fail <errno>" or "short" (a
 *                                write of half the bytes).  Kinds: write,
 *                                fsync, rename, unlink, lock-sh, lock-ex,
 *                                unlock (record locks), flock-sh, flock-ex,
 *                                flock-un.  A lock that would wait is tried
 *                                without waiting, and each try that finds it
 *                                taken is reported as "wait <kind> <path>"
 *                                before the next; a try that was not to wait
 *                                and found it taken as "busy <kind> <path>".
 *                                The scheduler thus sees every wait, and a
 *                                process it does not answer stays where it is.
 *   LENSUNIT_SHIM_VIRTUAL_CLOCK=1  CLOCK_MONOTONIC moves only by the process's
 *                                own nanosleep calls, which return at once:
 *                                a bounded lock wait makes the same tries on
 *                                every machine, however the steps are spaced
 *   LENSUNIT_SHIM_SLOW_CONTAINS=S  writes and syncs on paths containing S
 *   LENSUNIT_SHIM_SLOW_US=N        take N microseconds longer (a slow part)
 * The gate's descriptors are the process's own: a child forked without exec
 * runs ungated.
 */
/* pwrite and pwrite64 are both defined here, each under its own name. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

enum kind { KIND_WRITE, KIND_FSYNC, KIND_RENAME, KIND_UNLINK };
static const char *const kind_names[] = {"write", "fsync", "rename", "unlink"};

/* What to do with one call. */
enum action { RUN, KILL_BEFORE, KILL_AFTER, FAIL, FAIL_SHORT };

static int gate_fail_errno;

static long counted;
static long fail_matches;

static const char *env(const char *name) {
    const char *value = getenv(name);
    return value && *value ? value : NULL;
}

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

static void path_of_fd(int fd, char *out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    out[n < 0 ? 0 : n] = '\0';
}

/* The absolute path of path relative to dirfd (or to the working directory),
 * so that a relative name counts like the absolute one. */
static void path_at(int dirfd, const char *path, char *out, size_t size) {
    if (path[0] == '/') {
        snprintf(out, size, "%s", path);
        return;
    }
    char dir[PATH_MAX];
    if (dirfd != AT_FDCWD) {
        path_of_fd(dirfd, dir, sizeof dir);
    } else if (getcwd(dir, sizeof dir) == NULL) {
        dir[0] = '\0';
    }
    size_t length = strlen(dir);
    if (length + 1 + strlen(path) + 1 > size) {
        out[0] = '\0';
        return;
    }
    memcpy(out, dir, length);
    out[length] = '/';
    strcpy(out + length + 1, path);
}

static int under_root(const char *path) {
    const char *root = env("LENSUNIT_SHIM_ROOT");
    return root != NULL && strncmp(path, root, strlen(root)) == 0;
}

/* The scheduler's descriptors, or -1 when ungated (also in a forked child). */
static int gate_in = -1, gate_out = -1;
static pid_t gate_pid;

static int gated(void) {
    static int parsed;
    if (!parsed) {
        parsed = 1;
        const char *gate = env("LENSUNIT_SHIM_GATE");
        if (gate && sscanf(gate, "%d,%d", &gate_in, &gate_out) == 2) gate_pid = getpid();
        else gate_in = gate_out = -1;
    }
    return gate_in >= 0 && getpid() == gate_pid;
}

static ssize_t raw_write(int fd, const void *buffer, size_t length) {
    ssize_t (*real)(int, const void *, size_t) = next("write");
    return real(fd, buffer, length);
}

/* Reports one step and waits for the scheduler's answer.  A scheduler that
 * went away ends the process: it cannot go on unscheduled. */
static enum action ask_gate(const char *kind, const char *path) {
    char line[PATH_MAX + 64];
    int length = snprintf(line, sizeof line, "%s %s\n", kind, path);
    if (length >= (int)sizeof line) length = (int)sizeof line - 1;
    int saved = errno;
    if (raw_write(gate_out, line, (size_t)length) != length) _exit(125);
    char reply[64];
    size_t got = 0;
    while (got + 1 < sizeof reply) {
        ssize_t n = read(gate_in, reply + got, 1);
        if (n <= 0) _exit(125);
        if (reply[got] == '\n') break;
        got++;
    }
    reply[got] = '\0';
    errno = saved;
    if (strcmp(reply, "kill") == 0) return KILL_BEFORE;
    if (strcmp(reply, "kill-after") == 0) return KILL_AFTER;
    if (strcmp(reply, "short") == 0) return FAIL_SHORT;
    if (strncmp(reply, "fail ", 5) == 0) {
        gate_fail_errno = atoi(reply + 5);
        return FAIL;
    }
    return RUN;
}

static void slow_down(const char *path) {
    const char *contains = env("LENSUNIT_SHIM_SLOW_CONTAINS");
    const char *micros = env("LENSUNIT_SHIM_SLOW_US");
    if (!contains || !micros || strstr(path, contains) == NULL) return;
    long us = atol(micros);
    struct timespec pause = {us / 1000000, (us % 1000000) * 1000};
    int (*real)(clockid_t, int, const struct timespec *, struct timespec *) =
        next("clock_nanosleep");
    real(CLOCK_MONOTONIC, 0, &pause, NULL);
}

static enum action decide(enum kind kind, const char *path) {
    if (!under_root(path)) return RUN;
    long k = ++counted;
    if (env("LENSUNIT_SHIM_TRACE")) fprintf(stderr, "shim %ld %s %s\n", k, kind_names[kind], path);
    if (kind == KIND_WRITE || kind == KIND_FSYNC) slow_down(path);
    if (gated()) {
        enum action asked = ask_gate(kind_names[kind], path);
        if (asked != RUN) return asked;
    }
    const char *kill_at = env("LENSUNIT_SHIM_KILL_AT");
    if (kill_at && atol(kill_at) == k) return env("LENSUNIT_SHIM_KILL_AFTER") ? KILL_AFTER : KILL_BEFORE;
    const char *fail_call = env("LENSUNIT_SHIM_FAIL_CALL");
    const char *suffix = env("LENSUNIT_SHIM_FAIL_SUFFIX");
    const char *contains = env("LENSUNIT_SHIM_FAIL_CONTAINS");
    if (!fail_call || strcmp(fail_call, kind_names[kind]) != 0) return RUN;
    size_t length = strlen(path);
    if (suffix && (length < strlen(suffix) || strcmp(path + length - strlen(suffix), suffix) != 0))
        return RUN;
    if (contains && strstr(path, contains) == NULL) return RUN;
    long match = ++fail_matches;
    const char *nth = env("LENSUNIT_SHIM_FAIL_NTH");
    if (nth && atol(nth) != match) return RUN;
    if (env("LENSUNIT_SHIM_FAIL_EVERY_OTHER") && match % 2 == 0) return RUN;
    const char *error = env("LENSUNIT_SHIM_FAIL_ERROR");
    return error && strcmp(error, "short") == 0 ? FAIL_SHORT : FAIL;
}

__attribute__((noreturn)) static void die(void) {
    kill(getpid(), SIGKILL);
    _exit(137);
}

static int fail_errno(void) {
    if (gate_fail_errno) {
        int error = gate_fail_errno;
        gate_fail_errno = 0;
        return error;
    }
    const char *error = env("LENSUNIT_SHIM_FAIL_ERROR");
    return error ? atoi(error) : EIO;
}

/* The write calls: a torn write or a short one moves half the bytes. */
static ssize_t shim_write(enum action action, ssize_t (*run)(int, const void *, size_t, off_t),
                          int fd, const void *buffer, size_t length, off_t offset) {
    switch (action) {
    case KILL_BEFORE: die();
    case KILL_AFTER:
        run(fd, buffer, length / 2, offset);
        die();
    case FAIL: errno = fail_errno(); return -1;
    case FAIL_SHORT: return run(fd, buffer, length > 1 ? length / 2 : length, offset);
    default: return run(fd, buffer, length, offset);
    }
}

static ssize_t run_write(int fd, const void *buffer, size_t length, off_t offset) {
    (void)offset;
    ssize_t (*real)(int, const void *, size_t) = next("write");
    return real(fd, buffer, length);
}

static ssize_t run_pwrite(int fd, const void *buffer, size_t length, off_t offset) {
    /* pwrite64 takes a 64-bit offset on 32-bit targets too. */
    ssize_t (*real)(int, const void *, size_t, off64_t) = next("pwrite64");
    return real(fd, buffer, length, (off64_t)offset);
}

static int sim_write_refused(const char *path);

ssize_t write(int fd, const void *buffer, size_t length) {
    char path[PATH_MAX];
    path_of_fd(fd, path, sizeof path);
    if (sim_write_refused(path)) return -1;
    return shim_write(decide(KIND_WRITE, path), run_write, fd, buffer, length, 0);
}

ssize_t pwrite(int fd, const void *buffer, size_t length, off_t offset) {
    char path[PATH_MAX];
    path_of_fd(fd, path, sizeof path);
    if (sim_write_refused(path)) return -1;
    return shim_write(decide(KIND_WRITE, path), run_pwrite, fd, buffer, length, offset);
}

ssize_t pwrite64(int fd, const void *buffer, size_t length, off64_t offset) {
    return pwrite(fd, buffer, length, offset);
}

/* The other calls: run, or not, around a kill; or fail. */
#define AROUND(kind, path, call)                  \
    do {                                          \
        enum action action = decide(kind, path);  \
        if (action == KILL_BEFORE) die();         \
        if (action == FAIL || action == FAIL_SHORT) { \
            errno = fail_errno();                 \
            return -1;                            \
        }                                         \
        int rc = call;                            \
        if (action == KILL_AFTER) die();          \
        return rc;                                \
    } while (0)

static int run_sync(const char *name, int fd) {
    if (env("LENSUNIT_SHIM_SKIP_SYNC")) return 0;
    int (*real)(int) = next(name);
    return real(fd);
}

int fsync(int fd) {
    char path[PATH_MAX];
    path_of_fd(fd, path, sizeof path);
    AROUND(KIND_FSYNC, path, run_sync("fsync", fd));
}

int fdatasync(int fd) {
    char path[PATH_MAX];
    path_of_fd(fd, path, sizeof path);
    AROUND(KIND_FSYNC, path, run_sync("fdatasync", fd));
}

int rename(const char *from, const char *to) {
    char path[PATH_MAX];
    path_at(AT_FDCWD, from, path, sizeof path);
    int (*real)(const char *, const char *) = next("rename");
    AROUND(KIND_RENAME, path, real(from, to));
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    char path[PATH_MAX];
    path_at(from_dir, from, path, sizeof path);
    int (*real)(int, const char *, int, const char *) = next("renameat");
    AROUND(KIND_RENAME, path, real(from_dir, from, to_dir, to));
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
    char path[PATH_MAX];
    path_at(from_dir, from, path, sizeof path);
    int (*real)(int, const char *, int, const char *, unsigned) = next("renameat2");
    AROUND(KIND_RENAME, path, real(from_dir, from, to_dir, to, flags));
}

int unlink(const char *name) {
    char path[PATH_MAX];
    path_at(AT_FDCWD, name, path, sizeof path);
    int (*real)(const char *) = next("unlink");
    AROUND(KIND_UNLINK, path, real(name));
}

int unlinkat(int dir, const char *name, int flags) {
    char path[PATH_MAX];
    path_at(dir, name, path, sizeof path);
    int (*real)(int, const char *, int) = next("unlinkat");
    AROUND(KIND_UNLINK, path, real(dir, name, flags));
}

/* Record locks and flock, for the scheduler: reported before they run, and
 * a wait turned into tries that are each reported, so that the scheduler
 * decides when a waiting process tries again. */
static int lock_taken(int error) { return error == EAGAIN || error == EACCES; }

static int gate_lock(int fd, char *path, size_t size) {
    if (!gated()) return 0;
    path_of_fd(fd, path, size);
    return under_root(path);
}

/* Runs the verdict of a lock's first report; 1 when the call is to go on. */
static int lock_verdict(enum action action, int *rc) {
    if (action == KILL_BEFORE || action == KILL_AFTER) die();
    if (action == FAIL || action == FAIL_SHORT) {
        errno = fail_errno();
        *rc = -1;
        return 0;
    }
    return 1;
}

static int wait_report(const char *prefix, const char *kind, const char *path) {
    char both[32];
    snprintf(both, sizeof both, "%s %s", prefix, kind);
    enum action action = ask_gate(both, path);
    if (action == KILL_BEFORE || action == KILL_AFTER) die();
    return 0;
}

static int shim_fcntl(int (*real)(int, int, ...), int fd, int cmd, unsigned long arg) {
    int record = cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_SETLK || cmd == F_SETLKW;
    char path[PATH_MAX];
    if (!record || !gate_lock(fd, path, sizeof path)) return real(fd, cmd, arg);
    struct flock *lock = (struct flock *)arg;
    const char *kind = lock->l_type == F_RDLCK ? "lock-sh" : lock->l_type == F_WRLCK ? "lock-ex" : "unlock";
    int rc = 0;
    if (!lock_verdict(ask_gate(kind, path), &rc)) return rc;
    int waits = cmd == F_OFD_SETLKW || cmd == F_SETLKW;
    int try_cmd = cmd == F_OFD_SETLKW ? F_OFD_SETLK : cmd == F_SETLKW ? F_SETLK : cmd;
    for (;;) {
        rc = real(fd, try_cmd, arg);
        if (rc == 0 || !lock_taken(errno)) return rc;
        int error = errno;
        wait_report(waits ? "wait" : "busy", kind, path);
        errno = error;
        if (!waits) return rc;
    }
}

/* fcntl and fcntl64 alike: the argument of any command is one word. */
#define SHIM_FCNTL(name)                                                      \
    int name(int fd, int cmd, ...) {                                          \
        va_list args;                                                         \
        va_start(args, cmd);                                                  \
        unsigned long arg = va_arg(args, unsigned long);                      \
        va_end(args);                                                         \
        return shim_fcntl((int (*)(int, int, ...))next(#name), fd, cmd, arg); \
    }
SHIM_FCNTL(fcntl)
SHIM_FCNTL(fcntl64)

int flock(int fd, int operation) {
    int (*real)(int, int) = next("flock");
    char path[PATH_MAX];
    if (!gate_lock(fd, path, sizeof path)) return real(fd, operation);
    int base = operation & ~LOCK_NB;
    const char *kind = base == LOCK_SH ? "flock-sh" : base == LOCK_EX ? "flock-ex" : "flock-un";
    int rc = 0;
    if (!lock_verdict(ask_gate(kind, path), &rc)) return rc;
    int waits = !(operation & LOCK_NB) && base != LOCK_UN;
    for (;;) {
        rc = real(fd, operation | LOCK_NB);
        if (rc == 0 || errno != EWOULDBLOCK) return rc;
        wait_report(waits ? "wait" : "busy", kind, path);
        errno = EWOULDBLOCK;
        if (!waits) return rc;
    }
}

/* The virtual clock: the process's monotonic time is where it started plus
 * what it slept. */
static struct timespec virtual_base;
static long long virtual_slept_ns;
static int virtual_started;

static int virtual_clock(void) { return env("LENSUNIT_SHIM_VIRTUAL_CLOCK") != NULL; }

int clock_gettime(clockid_t clock, struct timespec *out) {
    int (*real)(clockid_t, struct timespec *) = next("clock_gettime");
    if (clock != CLOCK_MONOTONIC || !virtual_clock()) return real(clock, out);
    if (!virtual_started) {
        if (real(clock, &virtual_base) != 0) return -1;
        virtual_started = 1;
    }
    long long ns = virtual_base.tv_nsec + virtual_slept_ns;
    out->tv_sec = virtual_base.tv_sec + (time_t)(ns / 1000000000LL);
    out->tv_nsec = (long)(ns % 1000000000LL);
    return 0;
}

int nanosleep(const struct timespec *wanted, struct timespec *left) {
    if (virtual_clock()) {
        virtual_slept_ns += (long long)wanted->tv_sec * 1000000000LL + wanted->tv_nsec;
        if (left) left->tv_sec = left->tv_nsec = 0;
        return 0;
    }
    int (*real)(const struct timespec *, struct timespec *) = next("nanosleep");
    return real(wanted, left);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *wanted,
                    struct timespec *left) {
    int (*real)(clockid_t, int, const struct timespec *, struct timespec *) =
        next("clock_nanosleep");
    if (!virtual_clock() || clock != CLOCK_MONOTONIC || flags != 0)
        return real(clock, flags, wanted, left);
    return nanosleep(wanted, left);
}

__attribute__((destructor)) static void report_count(void) {
    const char *file = env("LENSUNIT_SHIM_COUNT_FILE");
    if (file == NULL) return;
    FILE *out = fopen(file, "w");
    if (out == NULL) return;
    fprintf(out, "%ld\n", counted);
    fclose(out);
}

/* ---- Simulated camera ---------------------------------------------------
 * The faults of a simulated camera's EEPROM and the record of its EIS
 * switching, for 'lensunit-eeprom sim run'.  Off unless the LENSUNIT_SIM_*
 * variables are set; independent of the crash variables above. */

static int sim_is_node(const char *path) {
    const char *dir = env("LENSUNIT_SIM_EEPROM_DIR");
    size_t length = strlen(path);
    return dir != NULL && strncmp(path, dir, strlen(dir)) == 0 && length > 7 &&
           strcmp(path + length - 7, "/eeprom") == 0;
}

static int sim_fault_is(const char *name) {
    const char *fault = env("LENSUNIT_SIM_EEPROM_FAULT");
    return fault != NULL && strcmp(fault, name) == 0;
}

static long sim_node_writes;

/* fail-after=N: the writes to a node after the first N fail. */
static int sim_write_refused(const char *path) {
    const char *fault = env("LENSUNIT_SIM_EEPROM_FAULT");
    if (fault == NULL || strncmp(fault, "fail-after=", 11) != 0 || !sim_is_node(path)) return 0;
    if (++sim_node_writes <= atol(fault + 11)) return 0;
    errno = EIO;
    return 1;
}

/* readonly: a node opened for writing is refused, as a write-protected part's. */
static int sim_open_refused(const char *path, int flags) {
    if ((flags & O_ACCMODE) == O_RDONLY || !sim_fault_is("readonly") || !sim_is_node(path))
        return 0;
    errno = EROFS;
    return 1;
}

static int sim_open(int dirfd, const char *name, int flags, mode_t mode, const char *real_name,
                    int at) {
    char path[PATH_MAX];
    path_at(dirfd, name, path, sizeof path);
    if (sim_open_refused(path, flags)) return -1;
    if (at) {
        int (*real)(int, const char *, int, ...) = next(real_name);
        return real(dirfd, name, flags, mode);
    }
    int (*real)(const char *, int, ...) = next(real_name);
    return real(name, flags, mode);
}

static mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char *name, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return sim_open(AT_FDCWD, name, flags, mode, "open", 0);
}

int open64(const char *name, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return sim_open(AT_FDCWD, name, flags, mode, "open64", 0);
}

int openat(int dirfd, const char *name, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return sim_open(dirfd, name, flags, mode, "openat", 1);
}

int openat64(int dirfd, const char *name, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return sim_open(dirfd, name, flags, mode, "openat64", 1);
}

/* short-read: the bytes of a node a read at offset may return. */
static size_t sim_readable(int fd, off64_t offset, size_t length) {
    if (!sim_fault_is("short-read")) return length;
    char path[PATH_MAX];
    path_of_fd(fd, path, sizeof path);
    struct stat64 info;
    if (!sim_is_node(path) || fstat64(fd, &info) != 0) return length;
    off64_t end = info.st_size / 2;
    if (offset >= end) return 0;
    return (off64_t)length > end - offset ? (size_t)(end - offset) : length;
}

ssize_t read(int fd, void *buffer, size_t length) {
    ssize_t (*real)(int, void *, size_t) = next("read");
    if (sim_fault_is("short-read")) {
        off64_t at = lseek64(fd, 0, SEEK_CUR);
        if (at >= 0) {
            length = sim_readable(fd, at, length);
            if (length == 0) return 0;
        }
    }
    return real(fd, buffer, length);
}

ssize_t pread64(int fd, void *buffer, size_t length, off64_t offset) {
    ssize_t (*real)(int, void *, size_t, off64_t) = next("pread64");
    length = sim_readable(fd, offset, length);
    if (length == 0) return 0;
    return real(fd, buffer, length, offset);
}

ssize_t pread(int fd, void *buffer, size_t length, off_t offset) {
    return pread64(fd, buffer, length, offset);
}

/* The camera driver's EIS request (its number and the modes 5 off, 4 on). */
#define SIM_EIS_REQUEST 0x80042AC0UL

static void sim_record_eis(long mode) {
    const char *log = env("LENSUNIT_SIM_EIS_LOG");
    if (log == NULL) return;
    int (*real_open)(const char *, int, ...) = next("open");
    int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[64];
    int n = snprintf(line, sizeof line, "%ld %s\n", (long)getpid(),
                     mode == 5 ? "off" : mode == 4 ? "on" : "other");
    ssize_t (*real_write)(int, const void *, size_t) = next("write");
    if (real_write(fd, line, (size_t)n) != n) { /* a record lost is no failure of the program */ }
    close(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    const char *camera = env("LENSUNIT_SIM_CAMERA");
    if (camera != NULL && request == SIM_EIS_REQUEST) {
        char path[PATH_MAX];
        path_of_fd(fd, path, sizeof path);
        if (strcmp(path, camera) == 0) {
            sim_record_eis((long)(intptr_t)argument);
            return 0;
        }
    }
    int (*real)(int, unsigned long, ...) = next("ioctl");
    return real(fd, request, argument);
}
