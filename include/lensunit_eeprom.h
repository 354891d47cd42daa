/*
 * liblensunit_eeprom - calibration and identity EEPROM of the camera's lens unit.
 *
 * The library works on a persistent mirror of the EEPROM: lensunit_eeprom_init()
 * copies the device into the mirror once, every later read and write goes to the
 * mirror, and lensunit_eeprom_writeback() commits the mirror to the device,
 * writing only what differs and reading it back, and deletes it.  Field
 * setters and block imports change only the in-memory copies until
 * lensunit_eeprom_store() writes them to the mirror.
 *
 * Results are signed 32-bit integers: 0 or a byte count on success, -1 on
 * failure.  Failures are also reported by one line on standard error.  The state
 * is process-wide; use the library from one thread at a time.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef LENSUNIT_EEPROM_H
#define LENSUNIT_EEPROM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(LENSUNIT_EEPROM_BUILDING) && defined(__GNUC__)
#define LENSUNIT_EEPROM_API __attribute__((visibility("default")))
#else
#define LENSUNIT_EEPROM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Image layout ------------------------------------------------------ */

#define HEADER_SIZE 164         /* bytes of lensunit_data_header at offset 0 */
#define PARAM_BLOCK_OFFSET 164  /* offset of lensunit_param_block */
#define PARAM_BLOCK_SIZE 524    /* bytes of lensunit_param_block */
#define DATA_AREA_START 688     /* first byte of the DPC, acc-cal and misc blocks */
#define USER_AREA_BASE 640      /* user size = total size - USER_AREA_BASE */
#define HEADER_V2_BASE 120      /* offset of size_v2, the first 32-bit field */

#define MCU_LAYOUT_BASIC 0xBBBB    /* focus and zoom in MCU registers 5 to 8 */
#define MCU_LAYOUT_EXTENDED 0xCCCC /* focus, zoom, zoom1, zoom2 in registers 30 to 37 */

/* Block kinds, as taken by read_file_to_block() and write_block_to_file(). */
#define BLOCK_PARAM 0
#define BLOCK_DPC 1
#define BLOCK_ACC_CAL 2
#define BLOCK_MISC 3

/* The header.  The 16-bit size and offset fields are live on every device
 * except one of exactly 0x20000 bytes, where the 32-bit *_v2 fields are.
 * All integers are little-endian, as is the camera. */
typedef struct __attribute__((packed)) lensunit_data_header {
    uint16_t version; /* high byte major, low byte minor */
    uint16_t size;    /* bytes in use */
    uint16_t size_dpc;
    uint16_t offset_dpc;
    char checksum_dpc[34]; /* MD5 as 32 lowercase hex digits and a NUL */
    uint16_t size_accel;
    uint16_t offset_accel;
    char checksum_accel[34];
    uint16_t size_misc;
    uint16_t offset_misc;
    char checksum_misc[36];
    uint32_t size_v2;
    uint32_t size_dpc_v2;
    uint32_t offset_dpc_v2;
    uint32_t size_accel_v2;
    uint32_t offset_accel_v2;
    uint32_t size_misc_v2;
    uint32_t offset_misc_v2;
    uint32_t reserved_offset;
    uint8_t reserved[12];
} lensunit_data_header;

/* The parameter block.  0xFF bytes mean unset: 0xFFFF (-1) in 16-bit fields,
 * a first byte of 0xFF in strings. */
typedef struct __attribute__((packed)) lensunit_param_block {
    uint16_t optics; /* index into the optics table */
    int16_t calib_temp;
    int16_t focus_offset;
    int16_t zoom_offset;
    char serialnumber[10];
    int16_t image_center_x;
    int16_t image_center_y;
    char site_id[6];
    uint8_t dpc_data_format;  /* 1 to 3 */
    uint8_t misc_data_format; /* 1 to 4 */
    int16_t zoom1_offset;
    int16_t zoom2_offset;
    uint8_t mcu_led_marker[2]; /* low byte, high byte: MCU_LAYOUT_* or 0xFFFF */
    char front_serialnumber[12];
    uint8_t rest[476]; /* not interpreted */
} lensunit_param_block;

#if defined(__cplusplus)
#define LENSUNIT_LAYOUT_CHECK(name, cond) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define LENSUNIT_LAYOUT_CHECK(name, cond) _Static_assert(cond, #name)
#else
#define LENSUNIT_LAYOUT_CHECK(name, cond) \
    typedef char lensunit_layout_check_##name[(cond) ? 1 : -1]
#endif

#define LENSUNIT_HEADER_AT(field, off) \
    LENSUNIT_LAYOUT_CHECK(header_##field, offsetof(lensunit_data_header, field) == (off))
#define LENSUNIT_PARAM_AT(field, off) \
    LENSUNIT_LAYOUT_CHECK(param_##field, offsetof(lensunit_param_block, field) == (off))

LENSUNIT_HEADER_AT(version, 0);
LENSUNIT_HEADER_AT(size, 2);
LENSUNIT_HEADER_AT(size_dpc, 4);
LENSUNIT_HEADER_AT(offset_dpc, 6);
LENSUNIT_HEADER_AT(checksum_dpc, 8);
LENSUNIT_HEADER_AT(size_accel, 42);
LENSUNIT_HEADER_AT(offset_accel, 44);
LENSUNIT_HEADER_AT(checksum_accel, 46);
LENSUNIT_HEADER_AT(size_misc, 80);
LENSUNIT_HEADER_AT(offset_misc, 82);
LENSUNIT_HEADER_AT(checksum_misc, 84);
LENSUNIT_HEADER_AT(size_v2, 120);
LENSUNIT_HEADER_AT(size_dpc_v2, 124);
LENSUNIT_HEADER_AT(offset_dpc_v2, 128);
LENSUNIT_HEADER_AT(size_accel_v2, 132);
LENSUNIT_HEADER_AT(offset_accel_v2, 136);
LENSUNIT_HEADER_AT(size_misc_v2, 140);
LENSUNIT_HEADER_AT(offset_misc_v2, 144);
LENSUNIT_HEADER_AT(reserved_offset, 148);
LENSUNIT_HEADER_AT(reserved, 152);
LENSUNIT_LAYOUT_CHECK(header_record_size, sizeof(lensunit_data_header) == HEADER_SIZE);

LENSUNIT_PARAM_AT(optics, 0);
LENSUNIT_PARAM_AT(calib_temp, 2);
LENSUNIT_PARAM_AT(focus_offset, 4);
LENSUNIT_PARAM_AT(zoom_offset, 6);
LENSUNIT_PARAM_AT(serialnumber, 8);
LENSUNIT_PARAM_AT(image_center_x, 18);
LENSUNIT_PARAM_AT(image_center_y, 20);
LENSUNIT_PARAM_AT(site_id, 22);
LENSUNIT_PARAM_AT(dpc_data_format, 28);
LENSUNIT_PARAM_AT(misc_data_format, 29);
LENSUNIT_PARAM_AT(zoom1_offset, 30);
LENSUNIT_PARAM_AT(zoom2_offset, 32);
LENSUNIT_PARAM_AT(mcu_led_marker, 34);
LENSUNIT_PARAM_AT(front_serialnumber, 36);
LENSUNIT_PARAM_AT(rest, 48);
LENSUNIT_LAYOUT_CHECK(param_record_size, sizeof(lensunit_param_block) == PARAM_BLOCK_SIZE);

#undef LENSUNIT_HEADER_AT
#undef LENSUNIT_PARAM_AT

/* ---- Messages and errors ----------------------------------------------- */

/* Why the last call that failed in this thread failed.  Codes are stable;
 * lensunit_eeprom_error_name() gives each a stable text. */
#define LENSUNIT_ERROR_NONE 0                /* no call has failed yet */
#define LENSUNIT_ERROR_IO 1                  /* a read, write, open or sync failed */
#define LENSUNIT_ERROR_NOT_INITIALISED 2     /* no successful init in this process */
#define LENSUNIT_ERROR_READ_ONLY 3           /* the image is open read-only */
#define LENSUNIT_ERROR_CONFLICT 4            /* another program changed the image */
#define LENSUNIT_ERROR_INTERRUPTED_COMMIT 5  /* an interrupted commit left the part partly written */
#define LENSUNIT_ERROR_LINK_REFUSED 6        /* a symbolic link or non-regular file was refused */
#define LENSUNIT_ERROR_NOT_FORMATTED 7       /* the header was never formatted */
#define LENSUNIT_ERROR_CORRUPT 8             /* the header's sizes or offsets make no sense */
#define LENSUNIT_ERROR_NO_SUCH_BLOCK 9       /* the block is absent */
#define LENSUNIT_ERROR_BLOCK_PRESENT 10      /* the block is present already */
#define LENSUNIT_ERROR_TOO_LARGE 11          /* the data does not fit */
#define LENSUNIT_ERROR_BAD_ARGUMENT 12       /* a value or argument is refused */
#define LENSUNIT_ERROR_BUSY 13               /* a lock wait ran out; nothing changed */
#define LENSUNIT_ERROR_VERIFY_MISMATCH 14    /* the part did not read back as written */
#define LENSUNIT_ERROR_MCU 15                /* a transfer with the lens MCU failed */
#define LENSUNIT_ERROR_NO_MEMORY 16          /* an allocation failed */

/* Levels of the lines a message handler receives. */
#define LENSUNIT_MESSAGE_ERROR 1  /* a line that reports a failure */
#define LENSUNIT_MESSAGE_NOTICE 2 /* a line printed on success, such as a mirror set aside */

typedef void (*lensunit_message_handler)(int level, const char *line, void *context);

/* With a handler set, every line the library would print to standard error
 * (and the two format refusals it prints to standard output) goes to the
 * handler instead, with the same text and no line end, and nothing is
 * printed; NULL restores printing.  context is passed back as it is. */
LENSUNIT_EEPROM_API void lensunit_eeprom_set_message_handler(lensunit_message_handler handler,
                                                             void *context);
/* The LENSUNIT_ERROR_* code of the last call that failed in this thread
 * (LENSUNIT_ERROR_NONE until one does; a call that succeeds does not reset
 * it). */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_last_error(void);
/* The system error (errno value) behind that failure, 0 when there is none. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_last_errno(void);
/* "io", "not-initialised", "read-only", "conflict", "interrupted-commit",
 * "link-refused", "not-formatted", "corrupt", "no-such-block",
 * "block-present", "too-large", "bad-argument", "busy", "verify-mismatch",
 * "mcu", "no-memory" ("none" for 0); NULL for an unknown code. */
LENSUNIT_EEPROM_API const char *lensunit_eeprom_error_name(int32_t code);

/* ---- Host root --------------------------------------------------------- */

/* Prefixes the device-node, mirror and camera-device paths with root, so that
 * a directory can stand in for the camera.  NULL or "" restores the fixed
 * paths.  Takes effect for the next init, write-back and EIS switch.
 * Returns 0, or -1 when the paths would not fit (nothing changes then). */
LENSUNIT_EEPROM_API int lensunit_eeprom_set_root(const char *root);

/* ---- Locked transfers -------------------------------------------------- */

/* Read or write length bytes at offset of path, holding a shared (read) or
 * exclusive (write) lock for the transfer.  Return the bytes moved (a read may
 * stop short at end of file) or -1. */
LENSUNIT_EEPROM_API int32_t read_eeprom(uint8_t *buffer, int32_t offset, int32_t length,
                                        const char *path);
LENSUNIT_EEPROM_API int32_t write_eeprom(const uint8_t *buffer, int32_t offset, int32_t length,
                                         const char *path);

/* ---- Header field access ----------------------------------------------- */

/* The size and offset fields, named by their 16-bit offsets 2, 4, 6, 42, 44,
 * 80 and 82 and mapped to the 32-bit fields on a 0x20000-byte device.
 * add_header_field wraps at the live field's width. */
LENSUNIT_EEPROM_API uint32_t get_header_field(uint32_t key);
LENSUNIT_EEPROM_API void add_header_field(uint32_t key, uint32_t delta);

/* ---- Lifecycle --------------------------------------------------------- */

LENSUNIT_EEPROM_API int32_t lensunit_eeprom_init(uint32_t total_size, int bus);
/* Commits the mirror to the EEPROM of bus (the bus init used) and deletes it:
 * lensunit_eeprom_commit with no flags and no report.  Returns 0, also when
 * there is no mirror, or -1 with the mirror kept. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_writeback(int bus);

/* Flags of lensunit_eeprom_commit. */
#define LENSUNIT_COMMIT_FULL 1u    /* write the whole image, whatever the EEPROM holds */
#define LENSUNIT_COMMIT_DRY_RUN 2u /* work out what a commit would write; change nothing */

/* What a commit did (or, on a dry run, would do). */
typedef struct lensunit_commit_report {
    uint32_t total_size;    /* bytes of the EEPROM */
    uint32_t bytes_read;    /* read from the EEPROM: to learn what it holds, and back */
    uint32_t bytes_written; /* written to the EEPROM (on a dry run: to be written) */
    uint32_t runs;          /* separate runs of bytes written */
    int snapshot_used;      /* 1 when the mirror's snapshot stood in for reading the EEPROM */
    int full_copy;          /* 1 when the whole image was written */
    int verified;           /* 1 when everything written was read back equal */
} lensunit_commit_report;

/* Commits the mirror of bus (the bus init used) to the EEPROM: finds what the
 * EEPROM holds (from the snapshot taken with the mirror when it provably
 * belongs to it and the EEPROM's first 688 bytes still match, else by reading
 * the whole EEPROM), writes only the runs of bytes that differ, syncs, reads
 * back what it wrote and compares.  On a mismatch it writes and compares the
 * whole image once more.  Then it deletes the snapshot and the mirror.
 * Returns 0, also when there is no mirror (report zeroed but for
 * total_size), or -1 with the mirror kept.  report may be NULL. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_commit(int bus, uint32_t flags,
                                                   lensunit_commit_report *report);

/* A run of bytes of the image, as offset and length. */
typedef struct lensunit_byte_range {
    uint32_t offset;
    uint32_t length;
} lensunit_byte_range;

/* The runs of bytes in which the mirror of bus differs from the EEPROM, in
 * order, found as a commit finds them; changes nothing.  Fills up to capacity
 * entries of ranges (which may be NULL when capacity is 0) and returns the
 * number of runs there are, 0 also when there is no mirror, or -1. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_changed_ranges(int bus, lensunit_byte_range *ranges,
                                                           uint32_t capacity);

/* Throws away the changes kept in the mirror of bus (the bus init used): the
 * mirror and its snapshot are removed, the in-memory header and parameter
 * block are reloaded from the EEPROM and held block buffers are released.  Returns 0, or -1 with
 * a "Failed to discard EEPROM changes" line; an EEPROM that cannot be read
 * leaves the mirror and the in-memory copies as they were. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_discard(int bus);
/* A commit records, in a small file beside the mirror (<mirror>.committing),
 * that the part is being changed, before its first write, and removes the
 * record once a commit has compared what it wrote.  While the record exists
 * the part may be partly written: lensunit_eeprom_dump says so, discard
 * refuses ("Failed to discard EEPROM changes: an interrupted commit left
 * <node> partly written; commit to finish it", LENSUNIT_ERROR_INTERRUPTED_COMMIT),
 * and the next commit compares every byte the image uses against the part.
 * discard_forced discards all the same and keeps the record. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_discard_forced(int bus);
/* 1 when an interrupted commit's record exists for the bus init used, else 0. */
LENSUNIT_EEPROM_API int lensunit_eeprom_commit_interrupted(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_free(void);
LENSUNIT_EEPROM_API int get_eeprom_header_version(uint32_t total_size);
LENSUNIT_EEPROM_API int eeprom_eis_disable(void);
LENSUNIT_EEPROM_API int eeprom_eis_enable(void);

/* ---- Read-only sessions ------------------------------------------------- */

/* Starts like lensunit_eeprom_init (EIS off, layout by size, V1 fields
 * promoted in memory on a V2 part, the exit handler) but never creates,
 * replaces or moves a mirror, snapshot or journal.  With a mirror of the
 * EEPROM's size the session reads the mirror, pending changes included (and
 * where a complete journal of an interrupted store lies beside it, the image
 * as that journal leaves it, applied in memory only); otherwise it reads the
 * EEPROM itself.  Only the header and parameter block (688 bytes) are read
 * at start-up, under one shared lock; a block's bytes are read when it is
 * exported.  A mirror of another size is not used (a notice names it).
 * Getters, exports, checksums, reports, MCU reads, changed ranges and a dry
 * run of a commit work; every call that would change the image, its
 * in-memory copies or the MCU fails with -1 and a "Failed to ..." line saying
 * the image is open read-only (LENSUNIT_ERROR_READ_ONLY), changing nothing.
 * lensunit_eeprom_free ends the session; a later init starts a normal one.
 * Returns 0, or -1 as init does. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_init_read_only(uint32_t total_size, int bus);

/* ---- Transactions ------------------------------------------------------ */

/* After begin, format, erase and store change an image held in memory (the
 * mirror's, or the EEPROM's when there is no mirror) instead of the mirror,
 * and exports read it; end writes everything to the mirror as one journalled
 * change (a crash leaves the mirror as before or as after, never a mix),
 * after checking, under the exclusive lock, that no other program changed
 * the image since this one read it (LENSUNIT_ERROR_CONFLICT otherwise, and
 * nothing is written; the transaction is then over).  abort drops the
 * memory image and reloads the header and parameter block from the mirror
 * (or the EEPROM).  Commit and discard are refused inside a transaction.
 * Outside one every call behaves as without.  Each returns 0 or -1. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_transaction_begin(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_transaction_end(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_transaction_abort(void);

/* Removes the data block of kind (BLOCK_DPC, BLOCK_ACC_CAL, BLOCK_MISC) from
 * the in-memory copies: the other blocks move up to close the gap, keeping
 * their order, checksums and bytes; the count of bytes in use loses the
 * block's size; the bytes it vacates at the end of the data area are erased
 * (0xFF) by the next store, which carries the whole change.  Returns 0, or
 * -1: no such block (LENSUNIT_ERROR_NO_SUCH_BLOCK), a header that is not
 * formatted or is corrupt, a block that cannot be read. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_remove_block(int kind);
/* Replaces the data block of kind with the contents of file: the present
 * block is removed as above and the file imported after the others.
 * Returns the bytes imported or -1 (nothing changes then). */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_replace_block(int kind, FILE *file);

/* ---- The EEPROM lock ----------------------------------------------------- */

/* One lock protocol for every program on the camera: an open-file-description
 * record lock (fcntl F_OFD_SETLK) on the whole EEPROM node of the bus, shared
 * while a program reads the image, exclusive while it changes the mirror or
 * commits it.  Each library call takes what it needs for its own length; a
 * caller that makes several calls one change (read, decide, store, commit)
 * holds it across them with lensunit_eeprom_lock and gives it back with
 * lensunit_eeprom_unlock.  A process holds one descriptor for it, so calls
 * made under the caller's lock never wait for it.  A node that takes no
 * record locks is used without one. */
#define LENSUNIT_LOCK_SHARED 1
#define LENSUNIT_LOCK_EXCLUSIVE 2
/* Takes (or changes to) mode on the EEPROM of bus, waiting as long as the
 * lock timeout allows.  Returns 0, or -1 (LENSUNIT_ERROR_BUSY when the wait
 * ran out). */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_lock(int bus, int mode);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_unlock(void);
/* Bounds every lock wait of the library: on the EEPROM lock above and on the
 * whole-file locks of its transfers (another program's flock on the node).
 * -1 waits without bound (the default), 0 does not wait, else milliseconds.
 * A changing call takes every lock it needs before its first write, so a
 * wait that runs out leaves everything as it was. */
LENSUNIT_EEPROM_API void lensunit_eeprom_set_lock_timeout(int32_t milliseconds);

/* ---- Progress ---------------------------------------------------------- */

/* Called during the long transfers (mirror creation, whole-part reads, a
 * full commit, a commit's whole read-back) with the bytes done and the
 * total, at most a few times a second and once at the end.  NULL (the
 * default) turns it off. */
typedef void (*lensunit_progress_handler)(uint32_t done, uint32_t total, void *context);
LENSUNIT_EEPROM_API void lensunit_eeprom_set_progress_handler(lensunit_progress_handler handler,
                                                              void *context);

/* ---- Image maintenance and reports ------------------------------------- */

LENSUNIT_EEPROM_API int32_t lensunit_eeprom_store(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_erase(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_format(void);
LENSUNIT_EEPROM_API uint16_t lensunit_eeprom_get_version(void);
LENSUNIT_EEPROM_API uint16_t lensunit_eeprom_get_libversion(void);
LENSUNIT_EEPROM_API void lensunit_eeprom_dump(void);
LENSUNIT_EEPROM_API void print_header(void);
LENSUNIT_EEPROM_API void lensunit_eeprom_stat(void);

/* ---- Parameter fields -------------------------------------------------- */

LENSUNIT_EEPROM_API int32_t get_optics_number(const char *name);
LENSUNIT_EEPROM_API const char *get_optics_name(int index);
LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_optics(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_optics(const char *name);

LENSUNIT_EEPROM_API int16_t lensunit_eeprom_get_calib_temp(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_calib_temp(int16_t value);
LENSUNIT_EEPROM_API int16_t lensunit_eeprom_get_focus_offset(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_focus_offset(int16_t value);
LENSUNIT_EEPROM_API int16_t lensunit_eeprom_get_zoom_offset(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_zoom_offset(int16_t value);
LENSUNIT_EEPROM_API int16_t lensunit_eeprom_get_zoom1_offset(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_zoom1_offset(int16_t value);
LENSUNIT_EEPROM_API int16_t lensunit_eeprom_get_zoom2_offset(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_zoom2_offset(int16_t value);
LENSUNIT_EEPROM_API int16_t lensunit_eeprom_get_image_center_x(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_image_center_x(int16_t value);
LENSUNIT_EEPROM_API int16_t lensunit_eeprom_get_image_center_y(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_image_center_y(int16_t value);

/* String getters return a pointer into the in-memory block (valid for the
 * life of the process), or NULL while the field is unset. */
LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_serialnumber(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_serialnumber(const char *text);
LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_front_serialnumber(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_front_serialnumber(const char *text);
LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_site_id(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_site_id(const char *text);

/* Format bytes: 255 while unset; setters use the low 8 bits of value. */
LENSUNIT_EEPROM_API uint8_t lensunit_eeprom_get_dpc_data_format(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_dpc_data_format(int value);
LENSUNIT_EEPROM_API uint8_t lensunit_eeprom_get_misc_data_format(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_misc_data_format(int value);

/* Makes the named field unset again (0xFF bytes), in memory like the
 * setters, taking the bytes it counted out of the bytes in use.  name is one
 * of optics, calib_temp, focus_offset, zoom_offset, zoom1_offset,
 * zoom2_offset, image_center_x, image_center_y, serialnumber,
 * front_serialnumber, site_id, dpc_data_format, misc_data_format.  Returns 0,
 * or -1 for another name (LENSUNIT_ERROR_BAD_ARGUMENT). */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_unset_field(const char *name);
/* Sets the MCU layout marker of the in-memory block to MCU_LAYOUT_BASIC,
 * MCU_LAYOUT_EXTENDED or 0xFFFF (unset), whatever it held: the way back from
 * a mistaken zoom1 or zoom2 offset.  Not counted in the bytes in use.
 * Returns 0, or -1 for another value. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_mcu_layout(uint16_t marker);

/* mode 0: mark a fresh block MCU_LAYOUT_BASIC; mode 1: MCU_LAYOUT_EXTENDED. */
LENSUNIT_EEPROM_API void set_mcu_led_offset(lensunit_param_block *block, unsigned int mode);

/* ---- Data blocks ------------------------------------------------------- */

/* Imports return the bytes imported, 0 when the block already exists, or -1. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_dpc_data(FILE *file);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_acc_cal_data(FILE *file);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_misc_data(FILE *file);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_param_data(FILE *file, uint32_t used);

/* Exports write into *out, or into a new temporary file stored in *out (then
 * owned by the caller) when *out is NULL.  The stream is left after the data. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_get_dpc_data(FILE **out);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_get_acc_cal_data(FILE **out);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_get_misc_data(FILE **out);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_get_param_data(FILE **out, uint32_t *used_out);

/* MD5 of each block's source file as 32 hex digits, or NULL while unset. */
LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_dpc_checksum(void);
LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_acc_cal_checksum(void);
LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_misc_checksum(void);

LENSUNIT_EEPROM_API int32_t read_file_to_block(int kind, FILE *file);
LENSUNIT_EEPROM_API int32_t write_block_to_file(int kind, FILE **out);
/* Writes the MD5 of the whole file as 33 bytes (hex and NUL) to destination.
 * Returns 0, or -1 with destination unchanged. */
LENSUNIT_EEPROM_API int32_t create_checksum(char *destination, FILE *file);

/* ---- Lens MCU ---------------------------------------------------------- */

/* dev selects the MCU; its low 8 bits go to every bus transfer. */
LENSUNIT_EEPROM_API int32_t read_mcu_eeprom(lensunit_param_block *record, int16_t dev);
LENSUNIT_EEPROM_API int32_t read_mcu_eeprom_magic(uint16_t *marker_out, int16_t dev);
LENSUNIT_EEPROM_API int32_t write_mcu_eeprom(lensunit_param_block *record, int16_t dev);

LENSUNIT_EEPROM_API int32_t lensunit_eeprom_write_mcu_eeprom(int16_t dev);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_read_mcu_eeprom(int16_t *calib_temp, int16_t *focus,
                                                            int16_t *zoom, int16_t *zoom1,
                                                            int16_t *zoom2, int16_t dev);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_read_mcu_eeprom_magic(uint16_t *marker, int16_t dev);

#ifdef __cplusplus
}
#endif

#endif /* LENSUNIT_EEPROM_H */
