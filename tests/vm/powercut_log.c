/* SPDX-License-Identifier: MIT */
/*
 * Reads the write log of a dm-log-writes device and rebuilds the disk as a
 * power cut could have left it.
 *
 *   powercut_log states LOG [marks]     the states to check, one a line (marks:
 *                                       only the cuts at the workload's marks)
 *   powercut_log build LOG BASE OUT STATE [WRITES FIRST NODE EEPROM]
 *                                       the disk of one state onto OUT (and its
 *                                       EEPROM onto NODE, as eeprom does)
 *   powercut_log eeprom WRITES FIRST NODE EEPROM  the EEPROM of one state onto NODE
 *   powercut_log verify LOG BASE DATA   the whole log onto BASE must give DATA
 *   powercut_log age DIR N              N small synced writes in DIR
 *
 * The log: sector 0 holds le64 magic, le64 version, le64 entry count and
 * le32 sector size; each entry is a sector with le64 sector, le64 sector
 * count, le64 flags and le64 text length (a mark's text follows), then its
 * data.  A write that is not FUA is logged only when a flush it preceded
 * completes, just before that flush, so the log up to an entry is what was
 * durable then.
 *
 * Marks name the workload's steps: "b<k>" before step k (the image may be the
 * one before or after it), "a<k>" once it has returned (only the one after),
 * and "e" just before each write to the EEPROM.
 *
 * Cuts: at every mark; at every flush the log up to it, and its window of
 * unflushed writes dropped, half kept, and a random subset with one write
 * torn at a sector boundary; a FUA write's own data half written; at an "e"
 * mark the EEPROM write half done.  Each state line reads
 *   STATE EEPROM allowed=MASK[,MASK...]
 * STATE "u<i>" every write up to entry i, "+<j>" entry j as well, "t<j>:<n>"
 * the first n sectors of entry j; EEPROM "<n>" the first n recorded writes,
 * "<n>h" and half of the next one; each MASK (hexadecimal) is a set of images
 * (bit k: the image after step k, bit 0 the first) of which the next command
 * must see one.
 *
 * Exit 0, 1 on a damaged or unreadable input, 2 on a usage error.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define LOG_MAGIC 0x6a736677736872ULL
#define FLAG_FLUSH 1u
#define FLAG_FUA 2u
#define FLAG_DISCARD 4u
#define FLAG_MARK 8u

struct entry {
    uint64_t sector, sectors, flags;
    off_t data;    /* where the data (or a mark's text) sits in the log */
    char mark[32]; /* a mark's text, cut short */
};

static struct entry *entries;
static size_t entry_count;
static uint32_t sector_size;
static int log_fd = -1;

static void die(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fputs("powercut_log: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    exit(1);
}

static void read_exactly(int fd, void *buffer, size_t length, off_t offset, const char *what) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, (char *)buffer + done, length - done, offset + (off_t)done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("cannot read %s at %lld: %s", what, (long long)offset, n ? strerror(errno) : "end");
        done += (size_t)n;
    }
}

static void write_exactly(int fd, const void *buffer, size_t length, off_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd, (const char *)buffer + done, length - done, offset + (off_t)done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die("cannot write at %lld: %s", (long long)offset, strerror(errno));
        done += (size_t)n;
    }
}

static int open_or_die(const char *path, int flags) {
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) die("cannot open %s: %s", path, strerror(errno));
    return fd;
}

static uint64_t le64(const unsigned char *p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

static void load_log(const char *path) {
    log_fd = open_or_die(path, O_RDONLY);
    unsigned char super[32];
    read_exactly(log_fd, super, sizeof super, 0, "the log's super");
    if (le64(super) != LOG_MAGIC || le64(super + 8) != 1) die("%s is not a version-1 write log", path);
    entry_count = le64(super + 16);
    sector_size = (uint32_t)le64(super + 24);
    if (sector_size < 512 || sector_size > 4096) die("sector size %u", sector_size);
    entries = calloc(entry_count ? entry_count : 1, sizeof *entries);
    if (!entries) die("out of memory");
    off_t at = sector_size;
    for (size_t i = 0; i < entry_count; ++i) {
        unsigned char head[32 + sizeof entries->mark];
        read_exactly(log_fd, head, sizeof head, at, "an entry");
        struct entry *e = &entries[i];
        e->sector = le64(head);
        e->sectors = le64(head + 8);
        e->flags = le64(head + 16);
        uint64_t text = le64(head + 24);
        if (e->flags & FLAG_MARK) {
            memcpy(e->mark, head + 32, text < sizeof e->mark ? text : sizeof e->mark - 1);
        }
        e->data = at + sector_size;
        at = e->data + (off_t)(e->sectors * sector_size);
    }
}

static int writes_data(const struct entry *e) {
    return !(e->flags & (FLAG_MARK | FLAG_DISCARD)) && e->sectors > 0;
}

/* ---- States ------------------------------------------------------------ */

#define MAX_MASKS 128 /* every context of 63 steps */

struct state {
    char key[2048];
    uint64_t masks[MAX_MASKS];
    int mask_count;
};

static struct state *states;
static size_t state_count, state_room;
static size_t cut_points;

static void add_mask(struct state *s, uint64_t mask) {
    for (int i = 0; i < s->mask_count; ++i)
        if (s->masks[i] == mask) return;
    if (s->mask_count == MAX_MASKS) die("more than %d contexts for one state", MAX_MASKS);
    s->masks[s->mask_count++] = mask;
}

/* One state: the data entries up to `upto`, the listed extras after it, one
 * entry torn after n sectors (torn < 0: none), the EEPROM as given.  Extras
 * that continue the prefix are folded into it, so the same disk has one
 * key whichever cut produced it. */
static void emit(long upto, const long *extras, int extra_count, long torn, uint64_t torn_sectors,
                 const char *eeprom, uint64_t mask) {
    while (upto + 1 < (long)entry_count && !writes_data(&entries[upto + 1])) ++upto;
    int first = 0;
    while (first < extra_count && extras[first] <= upto) ++first;
    for (; first < extra_count; ++first) {
        long next = upto + 1;
        if (extras[first] != next) break;
        upto = next;
        while (upto + 1 < (long)entry_count && !writes_data(&entries[upto + 1])) ++upto;
    }
    while (upto >= 0 && !writes_data(&entries[upto])) --upto;
    char key[sizeof states->key];
    int n = snprintf(key, sizeof key, "u%ld", upto);
    for (int i = first; i < extra_count && n < (int)sizeof key - 24; ++i)
        n += snprintf(key + n, sizeof key - (size_t)n, "+%ld", extras[i]);
    if (torn >= 0) n += snprintf(key + n, sizeof key - (size_t)n, "t%ld:%" PRIu64, torn, torn_sectors);
    if (n >= (int)sizeof key - 24) die("a state with too many writes");
    snprintf(key + n, sizeof key - (size_t)n, " %s", eeprom);
    ++cut_points;
    for (size_t i = 0; i < state_count; ++i) {
        if (strcmp(states[i].key, key) == 0) {
            add_mask(&states[i], mask);
            return;
        }
    }
    if (state_count == state_room) {
        state_room = state_room ? state_room * 2 : 64;
        states = realloc(states, state_room * sizeof *states);
        if (!states) die("out of memory");
    }
    struct state *s = &states[state_count++];
    memset(s, 0, sizeof *s);
    strcpy(s->key, key);
    add_mask(s, mask);
}

static uint64_t context_after(const char *mark, uint64_t current) {
    char kind = mark[0];
    long step = strtol(mark + 1, NULL, 10);
    if ((kind != 'b' && kind != 'a') || step < 1 || step > 63) return current;
    uint64_t after = 1ULL << step;
    return kind == 'a' ? after : after | after >> 1;
}

/* The same pseudo-random choices on every run. */
static uint64_t random_state = 0x2545F4914F6CDD1DULL;
static uint64_t next_random(void) {
    random_state ^= random_state << 13;
    random_state ^= random_state >> 7;
    random_state ^= random_state << 17;
    return random_state;
}

/* The cuts inside one flush window: its unflushed writes dropped, the first
 * half kept, and a random subset with one of them torn. */
static void emit_window(long before, const long *window, int n, const char *eeprom, uint64_t mask) {
    if (n == 0) return;
    emit(before, NULL, 0, -1, 0, eeprom, mask);
    if (n >= 2) emit(before, window, (n + 1) / 2, -1, 0, eeprom, mask);
    long kept[n];
    int count = 0;
    for (int i = 0; i < n; ++i)
        if (next_random() & 1) kept[count++] = window[i];
    long torn = window[next_random() % (uint64_t)n];
    uint64_t sectors = entries[torn].sectors;
    if (sectors < 2) return;
    int extras = 0;
    for (int i = 0; i < count; ++i)
        if (kept[i] < torn) kept[extras++] = kept[i];
    emit(before, kept, extras, torn, 1 + next_random() % (sectors - 1), eeprom, mask);
}

static int list_states(const char *log_path, int marks_only) {
    load_log(log_path);
    long *window = malloc((entry_count ? entry_count : 1) * sizeof *window);
    if (!window) die("out of memory");
    int window_count = 0;
    long last_flush = -1;
    uint64_t current = 1, window_mask = 1;
    unsigned eeprom_writes = 0, marks = 0, flushes = 0;
    char eeprom[24];
    for (size_t i = 0; i < entry_count; ++i) {
        const struct entry *e = &entries[i];
        if (e->flags & FLAG_MARK) {
            ++marks;
            if (strcmp(e->mark, "e") == 0) {
                snprintf(eeprom, sizeof eeprom, "%uh", eeprom_writes++);
            } else {
                current = context_after(e->mark, current);
                window_mask |= current;
                snprintf(eeprom, sizeof eeprom, "%u", eeprom_writes);
            }
            emit((long)i, NULL, 0, -1, 0, eeprom, current);
            continue;
        }
        snprintf(eeprom, sizeof eeprom, "%u", eeprom_writes);
        if (!(e->flags & (FLAG_FLUSH | FLAG_FUA))) {
            if (writes_data(e)) window[window_count++] = (long)i;
            continue;
        }
        ++flushes;
        if (marks_only) continue;
        emit((long)i, NULL, 0, -1, 0, eeprom, current);
        emit_window(last_flush, window, window_count, eeprom, window_mask);
        if (writes_data(e) && e->sectors >= 2) emit((long)i - 1, NULL, 0, (long)i, e->sectors / 2, eeprom, window_mask);
        last_flush = (long)i;
        window_count = 0;
        window_mask = current;
    }
    for (size_t i = 0; i < state_count; ++i) {
        printf("%s allowed=", states[i].key);
        for (int m = 0; m < states[i].mask_count; ++m) printf("%s%" PRIx64, m ? "," : "", states[i].masks[m]);
        putchar('\n');
    }
    fprintf(stderr, "powercut_log: %zu entries, %u flushes or FUA writes, %u marks, %u EEPROM writes: "
                    "%zu cut points, %zu distinct states\n",
            entry_count, flushes, marks, eeprom_writes, cut_points, state_count);
    free(window);
    return 0;
}

/* ---- Building a state ---------------------------------------------------- */

/* The disk being rebuilt, in memory. */
static unsigned char *disk;
static size_t disk_size;

static void load_base(const char *path) {
    int fd = open_or_die(path, O_RDONLY);
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) die("cannot size %s", path);
    disk_size = (size_t)st.st_size;
    disk = malloc(disk_size);
    if (!disk) die("out of memory");
    read_exactly(fd, disk, disk_size, 0, path);
    close(fd);
}

static void apply(const struct entry *e, uint64_t sectors) {
    uint64_t at = e->sector * sector_size, length = sectors * sector_size;
    if (at > disk_size || length > disk_size - at) die("a write past the end of the disk");
    read_exactly(log_fd, disk + at, (size_t)length, e->data, "a write's data");
}

/* Writes only the blocks of OUT that differ: most of the disk is the same
 * from one state to the next.  Reads go a megabyte at a time, since every
 * system call is dear under emulation. */
static void write_differences(const char *out_path) {
    int out = open_or_die(out_path, O_RDWR);
    enum { BLOCK = 4096, CHUNK = 1 << 20 };
    static unsigned char have[CHUNK];
    for (size_t chunk = 0; chunk < disk_size; chunk += CHUNK) {
        size_t length = disk_size - chunk < CHUNK ? disk_size - chunk : CHUNK;
        read_exactly(out, have, length, (off_t)chunk, out_path);
        for (size_t at = 0; at < length; at += BLOCK) {
            size_t block = length - at < BLOCK ? length - at : BLOCK;
            if (memcmp(have + at, disk + chunk + at, block) != 0)
                write_exactly(out, disk + chunk + at, block, (off_t)(chunk + at));
        }
    }
    if (fsync(out) != 0) die("cannot sync %s: %s", out_path, strerror(errno));
    close(out);
}

static int contains(const long *list, int count, long value) {
    for (int i = 0; i < count; ++i)
        if (list[i] == value) return 1;
    return 0;
}

static int build_state(const char *log_path, const char *base, const char *out_path, const char *state) {
    load_log(log_path);
    char *end;
    if (state[0] != 'u') die("a state starts with u<entry>: %s", state);
    long upto = strtol(state + 1, &end, 10);
    static long extras[4096];
    int extra_count = 0;
    long torn = -1;
    uint64_t torn_sectors = 0;
    while (*end == '+' && extra_count < 4096) extras[extra_count++] = strtol(end + 1, &end, 10);
    if (*end == 't') {
        torn = strtol(end + 1, &end, 10);
        if (*end != ':') die("a torn write is t<entry>:<sectors>: %s", state);
        torn_sectors = strtoull(end + 1, &end, 10);
    }
    if (*end) die("cannot read the state %s", state);
    load_base(base);
    for (long i = 0; i < (long)entry_count; ++i) {
        const struct entry *e = &entries[i];
        if (!writes_data(e)) continue;
        if (i <= upto || contains(extras, extra_count, i)) apply(e, e->sectors);
        else if (i == torn) apply(e, torn_sectors);
    }
    write_differences(out_path);
    return 0;
}

static int verify_log(const char *log_path, const char *base, const char *data) {
    load_log(log_path);
    load_base(base);
    unsigned discards = 0;
    for (size_t i = 0; i < entry_count; ++i) {
        if (writes_data(&entries[i])) apply(&entries[i], entries[i].sectors);
        if (entries[i].flags & FLAG_DISCARD) ++discards;
    }
    int expected = open_or_die(data, O_RDONLY);
    unsigned differ = 0;
    unsigned char *sector = malloc(sector_size);
    if (!sector) die("out of memory");
    for (size_t at = 0; at + sector_size <= disk_size; at += sector_size) {
        read_exactly(expected, sector, sector_size, (off_t)at, data);
        differ += memcmp(sector, disk + at, sector_size) != 0;
    }
    close(expected);
    printf("replayed %zu entries (%u discards): %u sectors differ from %s\n", entry_count, discards, differ, data);
    return differ == 0 && discards == 0 ? 0 : 1;
}

/* ---- The EEPROM of a state ------------------------------------------------ */

/* Writes only the bytes that differ, since every byte costs an SMBus write. */
static int build_eeprom(const char *writes_path, const char *first, const char *node, const char *state) {
    char *end;
    unsigned long count = strtoul(state, &end, 10);
    int half = *end == 'h';
    if (*end && strcmp(end, "h") != 0) die("cannot read the EEPROM state %s", state);
    int fd = open_or_die(first, O_RDONLY);
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > 1 << 20) die("cannot size %s", first);
    size_t size = (size_t)st.st_size;
    unsigned char *want = malloc(size), *have = malloc(size);
    if (!want || !have) die("out of memory");
    read_exactly(fd, want, size, 0, first);
    close(fd);
    int writes = open(writes_path, O_RDONLY | O_CLOEXEC);
    if (writes < 0 && errno != ENOENT) die("cannot open %s: %s", writes_path, strerror(errno));
    off_t at = 0;
    for (unsigned long i = 0; i < count + (unsigned long)half; ++i) {
        if (writes < 0) die("%s holds no EEPROM writes", writes_path);
        uint32_t head[2];
        read_exactly(writes, head, sizeof head, at, writes_path);
        uint32_t length = i == count ? head[1] / 2 : head[1];
        if ((uint64_t)head[0] + length > size) die("an EEPROM write past the end");
        read_exactly(writes, want + head[0], length, at + (off_t)sizeof head, writes_path);
        at += (off_t)(sizeof head + head[1]);
    }
    if (writes >= 0) close(writes);
    int out = open_or_die(node, O_RDWR);
    read_exactly(out, have, size, 0, node);
    for (size_t i = 0; i < size; ++i) {
        size_t run = 0;
        while (i + run < size && want[i + run] != have[i + run]) ++run;
        if (run) write_exactly(out, want + i, run, (off_t)i);
        i += run;
    }
    close(out);
    return 0;
}

/* ---- Ageing the journal ------------------------------------------------ */

/* A fresh journal is zeroes, and a torn journal block then reads like a whole
 * one: one synced transaction after another fills it with old commits. */
static int age_journal(const char *dir, long rounds) {
    char path[4096];
    snprintf(path, sizeof path, "%s/ageing", dir);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create %s: %s", path, strerror(errno));
    static char block[4096];
    for (long i = 0; i < rounds; ++i) {
        memset(block, (int)(i & 0xff), sizeof block);
        write_exactly(fd, block, sizeof block, (off_t)(i % 4) * (off_t)sizeof block);
        if (fsync(fd) != 0) die("cannot sync %s: %s", path, strerror(errno));
    }
    close(fd);
    if (unlink(path) != 0) die("cannot remove %s: %s", path, strerror(errno));
    int dirfd = open_or_die(dir, O_RDONLY | O_DIRECTORY);
    if (fsync(dirfd) != 0) die("cannot sync %s: %s", dir, strerror(errno));
    close(dirfd);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "states") == 0) return list_states(argv[2], 0);
    if (argc == 4 && strcmp(argv[1], "states") == 0 && strcmp(argv[3], "marks") == 0)
        return list_states(argv[2], 1);
    if ((argc == 6 || argc == 10) && strcmp(argv[1], "build") == 0) {
        build_state(argv[2], argv[3], argv[4], argv[5]);
        return argc == 10 ? build_eeprom(argv[6], argv[7], argv[8], argv[9]) : 0;
    }
    if (argc == 6 && strcmp(argv[1], "eeprom") == 0) return build_eeprom(argv[2], argv[3], argv[4], argv[5]);
    if (argc == 5 && strcmp(argv[1], "verify") == 0) return verify_log(argv[2], argv[3], argv[4]);
    if (argc == 4 && strcmp(argv[1], "age") == 0) return age_journal(argv[2], strtol(argv[3], NULL, 10));
    fprintf(stderr, "usage: powercut_log states LOG [marks] | build LOG BASE OUT STATE [WRITES FIRST NODE EEPROM] | "
                    "eeprom WRITES FIRST NODE STATE | verify LOG BASE DATA | age DIR N\n");
    return 2;
}
