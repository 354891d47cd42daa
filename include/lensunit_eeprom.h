/* SPDX-License-Identifier: MIT */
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
 * failure.  A failure is also reported by one or more lines on standard error
 * (or to the message handler, see lensunit_eeprom_set_message_handler) and
 * leaves its kind for lensunit_eeprom_last_error().  Below, each call lists
 * its messages as "text" [KIND], KIND being the LENSUNIT_ERROR_ code it
 * leaves; a line of a lower layer that a call prints on the way is not
 * repeated.  Every call that opens the image (the EEPROM node or the mirror)
 * can also fail with the transfer messages of read_eeprom and write_eeprom.
 *
 * The state is process-wide; use the library from one thread at a time.
 * Before a successful init the in-memory header and parameter block are all
 * zero bytes.  Unset fields hold 0xFF bytes: 0xFFFF (-1) in 16-bit fields,
 * 255 in format bytes, a first byte of 0xFF in strings.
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
 * All integers are little-endian, as is the camera.  A part never formatted
 * holds 0xFF in every byte (version 0xFFFF); the values after
 * lensunit_eeprom_format() are given with each field.  Sizes and offsets are
 * read and changed through get_header_field() and add_header_field(). */
typedef struct __attribute__((packed)) lensunit_data_header {
    uint16_t version;      /* high byte major, low byte minor; 0x0102 after format */
    uint16_t size;         /* bytes in use (V1); 0 after format */
    uint16_t size_dpc;     /* DPC block length (V1); 0 (absent) after format */
    uint16_t offset_dpc;   /* DPC block offset (V1); 688 after format */
    char checksum_dpc[34]; /* MD5 of the DPC file as 32 lowercase hex digits and a
                              NUL; zero bytes ("") after format */
    uint16_t size_accel;   /* acc-cal block length (V1); 0 after format */
    uint16_t offset_accel; /* acc-cal block offset (V1); 688 after format */
    char checksum_accel[34]; /* as checksum_dpc, for the acc-cal file */
    uint16_t size_misc;    /* misc block length (V1); 0 after format */
    uint16_t offset_misc;  /* misc block offset (V1); 688 after format */
    char checksum_misc[36]; /* as checksum_dpc, for the misc file */
    uint32_t size_v2;      /* the V2 twins of the seven fields above; the same */
    uint32_t size_dpc_v2;  /* values after format */
    uint32_t offset_dpc_v2;
    uint32_t size_accel_v2;
    uint32_t offset_accel_v2;
    uint32_t size_misc_v2;
    uint32_t offset_misc_v2;
    uint32_t reserved_offset; /* 688 after format; never read */
    uint8_t reserved[12];     /* zero after format; never read */
} lensunit_data_header;

/* The parameter block.  0xFF bytes mean unset: 0xFFFF (-1) in 16-bit fields,
 * a first byte of 0xFF in strings; format sets every byte to 0xFF.  A string
 * counts as present as soon as its first byte is not 0xFF ("" is present). */
typedef struct __attribute__((packed)) lensunit_param_block {
    uint16_t optics;        /* index into the optics table; 0xFFFF unset */
    int16_t calib_temp;     /* calibration temperature; -1 unset */
    int16_t focus_offset;   /* -1 unset */
    int16_t zoom_offset;    /* -1 unset */
    char serialnumber[10];  /* up to 9 characters and a NUL; first byte 0xFF unset */
    int16_t image_center_x; /* -1 unset */
    int16_t image_center_y; /* -1 unset */
    char site_id[6];        /* up to 5 characters and a NUL; first byte 0xFF unset */
    uint8_t dpc_data_format;  /* 1 to 3; 0xFF unset */
    uint8_t misc_data_format; /* 1 to 4; 0xFF unset */
    int16_t zoom1_offset;     /* -1 unset */
    int16_t zoom2_offset;     /* -1 unset */
    uint8_t mcu_led_marker[2]; /* low byte, high byte: MCU_LAYOUT_*; 0xFFFF unset */
    char front_serialnumber[12]; /* up to 11 characters and a NUL; first byte 0xFF unset */
    uint8_t rest[476];           /* not interpreted; 0xFF after format */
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

/* ---- Library version ---------------------------------------------------- */

/* The version of the library this header belongs to.  A program built
 * against one version may run with a later library of the same major
 * version: lensunit_eeprom_version() says which one is loaded. */
#define LENSUNIT_EEPROM_VERSION_MAJOR 1
#define LENSUNIT_EEPROM_VERSION_MINOR 2
#define LENSUNIT_EEPROM_VERSION_PATCH 0

/* The loaded library's version as "MAJOR.MINOR.PATCH", a static text.  No
 * failures, no messages; callable before init. */
LENSUNIT_EEPROM_API const char *lensunit_eeprom_version(void);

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
 * printed; NULL restores printing.  context is passed back as it is.  The
 * handler runs inside the call that reports, in its thread; line is valid
 * only until the handler returns, and the handler must not call the library.
 * The reports (lensunit_eeprom_dump, print_header, lensunit_eeprom_stat) still
 * go to standard output.  The handler is one for the process: set it before
 * other threads use the library. */
LENSUNIT_EEPROM_API void lensunit_eeprom_set_message_handler(lensunit_message_handler handler,
                                                             void *context);
/* The LENSUNIT_ERROR_* code of the last call that failed in this thread
 * (LENSUNIT_ERROR_NONE until one does; a call that succeeds does not reset
 * it, so ask right after the call that returned the failure).  The imports
 * are the exception: every import that returns 0 or more sets it itself,
 * LENSUNIT_ERROR_BLOCK_PRESENT when the block was there already,
 * LENSUNIT_ERROR_IO when a read error cut the file short, and
 * LENSUNIT_ERROR_NONE otherwise, an empty file included. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_last_error(void);
/* The system error (errno value) behind that failure, 0 when there is none:
 * only failures of kind IO, BUSY, LINK_REFUSED and NO_MEMORY may carry one;
 * a short transfer (a part smaller than its size) and a FIFO or socket
 * refused have none. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_last_errno(void);
/* "io", "not-initialised", "read-only", "conflict", "interrupted-commit",
 * "link-refused", "not-formatted", "corrupt", "no-such-block",
 * "block-present", "too-large", "bad-argument", "busy", "verify-mismatch",
 * "mcu", "no-memory" ("none" for 0); NULL for an unknown code. */
LENSUNIT_EEPROM_API const char *lensunit_eeprom_error_name(int32_t code);

/* ---- Host root --------------------------------------------------------- */

/* Prefixes the device-node, mirror and camera-device paths with root, so that
 * a directory can stand in for the camera.  NULL, "" or "/" restores the fixed
 * paths; trailing slashes are dropped.  Takes effect for the next init,
 * commit, discard and EIS switch (the mirror path init chose stays).
 * Returns 0, or -1 when the paths would not fit in PATH_MAX (nothing changes
 * then): "Failed to set root <root>: path too long" [BAD_ARGUMENT]. */
LENSUNIT_EEPROM_API int lensunit_eeprom_set_root(const char *root);

/* ---- Locked transfers -------------------------------------------------- */

/* Read or write length bytes at offset of path, holding a shared (read) or
 * exclusive (write) flock(2) lock for the transfer; the lock waits for other
 * holders as long as the lock timeout allows (see
 * lensunit_eeprom_set_lock_timeout).  Each call opens and closes path;
 * write_eeprom creates a missing file with mode 0664, neither truncates nor
 * syncs it.  A read of the mirror file returns 0xFF where the mirror was not
 * made from the part (past the bytes its image used when it was made, see
 * lensunit_eeprom_init): those bytes are the part's, and a commit never
 * writes them; read the part there, or take lensunit_eeprom_changed_ranges
 * over a read of the part for the image a commit would leave.  A read of a
 * file beside which a change that failed or was cut short left its journal
 * (<path>.journal, see lensunit_eeprom_store) returns the bytes as that
 * change leaves them, as init and every other reader see the image: the
 * change stands, and the next opener that may change the file writes it in
 * place.  A length of 0 or less
 * moves nothing and returns 0.  Return the bytes moved (a read stops short at
 * end of file, a write at a device that takes no more) or -1:
 *   NULL buffer: no line [BAD_ARGUMENT];
 *   "Failed to open device: no path given" [BAD_ARGUMENT];
 *   "Failed to seek device <path>: negative offset <n>" [BAD_ARGUMENT];
 *   "Failed to open device <path>: not a regular file or device" for a FIFO
 *     or socket, never waited on [LINK_REFUSED];
 *   "Failed to open device <path>, <error>" (read), "Failed to open device
 *     <path>: <error>" (write) [IO];
 *   "Failed to lock device <path>: <error>" [IO; BUSY when the wait ran
 *     out], "Failed to unlock device <path>: <error>", "Failed to seek
 *     device <path>: <error>" [IO];
 *   "Failed to read data from device <path>: <error>" [IO];
 *   "Failed to write data to device <path> bytes_to_write: <length> current
 *     count: <n>: <error>" [IO]. */
LENSUNIT_EEPROM_API int32_t read_eeprom(uint8_t *buffer, int32_t offset, int32_t length,
                                        const char *path);
LENSUNIT_EEPROM_API int32_t write_eeprom(const uint8_t *buffer, int32_t offset, int32_t length,
                                         const char *path);

/* ---- Header field access ----------------------------------------------- */

/* The size and offset fields of the in-memory header, named by their 16-bit
 * offsets 2, 4, 6, 42, 44, 80 and 82 (size, DPC size and offset, acc-cal size
 * and offset, misc size and offset) and mapped to the 32-bit fields on a
 * 0x20000-byte device.  get_header_field reads the live field (a 16-bit one
 * zero-extended); add_header_field adds delta, wrapping at the live field's
 * width, so that the two's complement of n subtracts n.  A key below 2 or
 * from 164 reads 0 and changes nothing; no messages.  Nothing reaches the
 * image until lensunit_eeprom_store(). */
LENSUNIT_EEPROM_API uint32_t get_header_field(uint32_t key);
LENSUNIT_EEPROM_API void add_header_field(uint32_t key, uint32_t delta);

/* ---- Lifecycle --------------------------------------------------------- */

/* Starts work on the EEPROM of bus, of total_size bytes (0x20000 selects the
 * V2 header layout, every other size V1).  A second init first does what
 * lensunit_eeprom_free does.  Switches EIS off (a camera without its device
 * still has an EEPROM), removes the temporary copies that dead processes
 * left beside the mirror, makes the mirror from the device when there is
 * none (from the bytes the image uses: the header and parameter block, then
 * up to the end of the last block the header places, or the whole part for a
 * header whose blocks lie outside it; the rest of the mirror file holds 0xFF,
 * and <mirror>.ranges records what was read), finishes or drops a store that
 * a crash cut short, and loads the
 * header and parameter block from the mirror.  On a V2 device an image last
 * written in the V1 layout has its size and offset fields carried into the
 * V2 ones (a header never formatted, every field erased, has not).  A mirror of the wrong size is moved to <mirror>.<UTC time> and
 * made afresh, with the notice "Failed to use mirror <mirror>: <n> bytes,
 * expected <total_size>; moved to <path>" (the call still succeeds).
 * Returns 0, or -1 with EIS switched back on and nothing initialised (later
 * calls that need the image fail with NOT_INITIALISED):
 *   "Failed to initialise EEPROM: size <n> is outside 688 to 2147483647 bytes
 *     (...)" [BAD_ARGUMENT];
 *   "Failed to initialise EEPROM: path too long" [BAD_ARGUMENT];
 *   "Failed to initialise EEPROM: this process holds the EEPROM lock shared;
 *     take it exclusive" when it would have to make the mirror under the
 *     caller's shared lock (the earlier session is kept) [BAD_ARGUMENT];
 *   "Fail to read EEPROM for mirror" when the device is missing (after
 *     "Failed to open device <node>, <error>") or shorter than total_size
 *     (after "Failed to read EEPROM <node>: the part holds <n> bytes, not
 *     <total_size>") [IO], or after a lock wait that ran out [BUSY];
 *   "Mirror buf alloc:: <error>" [NO_MEMORY];
 *   "Fail to write into mirror file", "Failed to sync mirror file <path>:
 *     <error>", "Failed to rename <temporary> to <mirror>: <error>",
 *     "Failed to write EEPROM snapshot <path>: ...", "Failed to record the
 *     read ranges of <mirror>: <error>", "Failed to sync
 *     directory <dir>: <error>" [IO];
 *   "Failed to use mirror <mirror>: <error>", "Failed to move mirror <mirror>
 *     to <path>: <error>" [IO];
 *   "Failed to initialise EEPROM: <node> is locked by another program
 *     (waited <n> ms)" when the lock timeout ran out [BUSY];
 *   "Failed to use mirror <mirror>: a symbolic link" or "...: not a regular
 *     file", the same for the snapshot and the journal beside it, and
 *     "Failed to open device <mirror>: not a regular file or device"
 *     [LINK_REFUSED];
 *   "Failed to read data from device <mirror>: <error>" [IO];
 *   the journal's "Failed to read journal <path>: <error>", "Failed to stat
 *     device <path>: <error>", "Failed to remove <path>: <error>" [IO]. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_init(uint32_t total_size, int bus);
/* Commits the mirror to the EEPROM of bus (the bus init used) and deletes it:
 * lensunit_eeprom_commit with no flags and no report.  Returns 0, also when
 * there is no mirror, or -1 with the mirror kept; the messages are
 * lensunit_eeprom_commit's. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_writeback(int bus);

/* Flags of lensunit_eeprom_commit. */
#define LENSUNIT_COMMIT_FULL 1u    /* write the whole image, whatever the EEPROM holds */
#define LENSUNIT_COMMIT_DRY_RUN 2u /* work out what a commit would write; change nothing */

/* What a commit did (or, on a dry run, would do).  The commit sets every
 * field to 0 first, and fills them as far as it gets. */
typedef struct lensunit_commit_report {
    uint32_t total_size;    /* bytes of the EEPROM (init's size; 0 before init) */
    uint32_t bytes_read;    /* read from the EEPROM: to learn what it holds, and back */
    uint32_t bytes_written; /* written to the EEPROM (on a dry run: to be written) */
    uint32_t runs;          /* separate runs of bytes written */
    int snapshot_used;      /* 1 when the mirror's snapshot stood in for reading the EEPROM */
    int full_copy;          /* 1 when the whole image was written */
    int verified;           /* 1 when everything written was read back equal; 0 on a dry run */
} lensunit_commit_report;

/* Commits the mirror of bus (the bus init used) to the EEPROM: finds what the
 * EEPROM holds (from the snapshot taken with the mirror when it provably
 * belongs to it and the EEPROM's first 688 bytes still match, else by reading
 * the whole EEPROM), writes only the runs of bytes that differ (runs one
 * equal byte apart are written as one), syncs, reads back what it wrote and
 * compares.  On a mismatch it writes and compares the whole image once more.
 * Where the mirror was not made from the part (see lensunit_eeprom_init) it
 * writes every byte of each block the mirror's header places there and
 * nothing else, and before writing the whole image it reads those bytes from
 * the part.  Then it deletes the snapshot, the mirror and its read ranges.  LENSUNIT_COMMIT_FULL writes
 * the whole image; LENSUNIT_COMMIT_DRY_RUN fills the report and changes
 * nothing.  A store that a crash cut short is finished first.  report may be
 * NULL.  The EEPROM lock is held exclusively (shared for a dry run), and the
 * node open and flock()ed, from reading the mirror to deleting it; before
 * its first write the commit creates its record <mirror>.committing (see
 * lensunit_eeprom_discard_forced).  Returns 0, also when there is no mirror
 * (before init, after an earlier commit here or in another program, in a
 * read-only session that reads the EEPROM itself: report zeroed but for
 * total_size), or -1 with the mirror kept:
 *   "Failed to write back EEPROM: bus <bus> is not the initialised bus <n>"
 *     [BAD_ARGUMENT];
 *   "Failed to write back EEPROM: a transaction is open; end it first" (but
 *     for a dry run) [BAD_ARGUMENT];
 *   "Failed to write back EEPROM: the image is open read-only" (but for a
 *     dry run) [READ_ONLY];
 *   "Failed to write back EEPROM: <node> is locked by another program
 *     (waited <n> ms)", "Failed to lock device <node>: <error>" [BUSY];
 *   "Failed to write back EEPROM: path too long" [BAD_ARGUMENT];
 *   "Fail to read mirror to buffer" for a mirror that is there but cannot be
 *     read whole [IO, BUSY when its lock wait ran out]; "Mirror buf alloc::
 *     <error>" [NO_MEMORY];
 *   "Fail to update EEPROM with mirror: cannot read <node> where the mirror
 *     holds no copy of it" before a whole write, nothing written [IO];
 *   "Fail to update EEPROM with mirror", after "Failed to create
 *     <mirror>.committing: <error>" (the record), after "Failed to sync EEPROM
 *     <device>: <error>", after the open or lock failure of the node, or
 *     after a transfer message [IO, BUSY for a lock wait that ran out];
 *   "Failed to verify EEPROM <device> after update: <n> bytes differ, mirror
 *     kept" [VERIFY_MISMATCH];
 *   over an interrupted commit, see lensunit_eeprom_discard_forced: "Failed
 *     to write back EEPROM: an interrupted commit left <node> torn and the
 *     image written now is not the one it was writing (<what differs>), so
 *     the part may still be torn; the record <mirror>.committing stays:
 *     restore a backup (or import the block again) and commit"
 *     [INTERRUPTED_COMMIT], the image written and compared all the same;
 *     <what differs> is "the header and parameter block differ" and, per
 *     block, "the <kind> block does not match its recorded MD5" (or "is
 *     missing", "was not in it").
 * A mirror that cannot be deleted afterwards is reported by "Unable to remove
 * EEPROM mirror file: <error>" [IO] and the result is still 0: the EEPROM
 * holds the image.
 * The conflict check across a commit: the committed image becomes what this
 * process last saw only when its first 688 bytes are what this process last
 * loaded, stored or committed.  When another program stored into the mirror
 * after that, the commit still commits the mirror (those changes were stored
 * to be committed), prints one notice, "Committed changes another program
 * stored since this one last read the image (<names>); this program's next
 * change is refused: start again with init", naming the fields and blocks
 * that program changed (as the tool names them: serialnumber, size, dpc
 * block, ...), and keeps what this process last saw: its next store, format
 * or erase fails with the conflict line, as it would without the commit.
 * The in-memory copies are not reloaded. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_commit(int bus, uint32_t flags,
                                                   lensunit_commit_report *report);

/* A run of bytes of the image, as offset and length. */
typedef struct lensunit_byte_range {
    uint32_t offset;
    uint32_t length;
} lensunit_byte_range;

/* The runs of bytes in which the mirror of bus differs from the EEPROM, in
 * order, found as a commit finds them (from the snapshot or by reading the
 * EEPROM) but not joined; changes nothing.  Bytes the mirror was not made
 * from are no change; a block the mirror's header places there is one whole
 * unless the EEPROM was read.  Inside a transaction the mirror
 * is taken as the transaction's image holds it.  Fills up to capacity entries of
 * ranges (which may be NULL when capacity is 0) and returns the number of
 * runs there are, 0 also when there is no mirror, or -1:
 *   "Failed to compare EEPROM with mirror: no array for <n> ranges"
 *     [BAD_ARGUMENT];
 *   "Failed to compare EEPROM with mirror: bus <bus> is not the initialised
 *     bus <n>" [BAD_ARGUMENT];
 *   "Failed to compare EEPROM with mirror: cannot read <device> whole" [IO];
 *   "Failed to compare EEPROM with mirror: <node> is locked by another
 *     program (waited <n> ms)" [BUSY];
 *   "Fail to read mirror to buffer" [IO, BUSY when its lock wait ran out],
 *     "Mirror buf alloc:: <error>" [NO_MEMORY]. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_changed_ranges(int bus, lensunit_byte_range *ranges,
                                                           uint32_t capacity);

/* Throws away the changes kept in the mirror of bus (the bus init used): the
 * mirror and its snapshot are removed, the in-memory header and parameter
 * block are reloaded from the EEPROM and held block buffers are released.
 * The next call that writes the image makes the mirror afresh.  Returns 0,
 * or -1; an EEPROM that cannot be read leaves the mirror and the in-memory
 * copies as they were:
 *   "Failed to discard EEPROM changes: EEPROM not initialised"
 *     [NOT_INITIALISED];
 *   "Failed to discard EEPROM changes: bus <bus> is not the initialised bus
 *     <n>" [BAD_ARGUMENT];
 *   "Failed to discard EEPROM changes: path too long" [BAD_ARGUMENT];
 *   "Failed to discard EEPROM changes: a transaction is open; abort it
 *     instead" [BAD_ARGUMENT];
 *   "Failed to discard EEPROM changes: the image is open read-only"
 *     [READ_ONLY];
 *   "Failed to discard EEPROM changes: <node> is locked by another program
 *     (waited <n> ms)" [BUSY];
 *   "Failed to discard EEPROM changes: an interrupted commit left <node>
 *     partly written; commit to finish it" [INTERRUPTED_COMMIT], see below;
 *   "Failed to discard EEPROM changes: cannot reload from <device>" [IO];
 *   "Failed to remove <path>: <error>", "Failed to sync directory <dir>:
 *     <error>" [IO]. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_discard(int bus);
/* A commit records, in a small file beside the mirror (<mirror>.committing),
 * that the part is being changed, before its first write: the record names
 * the image being committed by the MD5 of its first 688 bytes and of each
 * present block, and the image the part held before it (the part holds that
 * one whole when the commit fails before any write lands; LENSUNIT_COMMIT_FULL
 * takes it from the mirror's snapshot, and names none without one).  While the record exists the part may be partly written:
 * lensunit_eeprom_commit_interrupted() says so, discard refuses ("Failed to
 * discard EEPROM changes: an interrupted commit left <node> partly written;
 * commit to finish it", LENSUNIT_ERROR_INTERRUPTED_COMMIT), and the next
 * commit reads the whole part (no snapshot), writes, and compares every byte
 * the image uses against it.  It keeps the record as it is and removes it
 * only when the image it wrote is one the record names: the one cut short,
 * or one that lensunit_eeprom_restore_image, lensunit_eeprom_format or
 * lensunit_eeprom_erase made whole since (each adds its image to the
 * record); else it fails with INTERRUPTED_COMMIT (see lensunit_eeprom_commit),
 * as a mirror made again from a torn part would be taken for whole.  A
 * record of an older build names no image: the commit compares what the
 * image uses and removes it, noticing "The interrupted commit's record of
 * <node> names no image (an older build made it): the cut-short image could
 * not be checked".  discard_forced discards all the same, with discard's
 * results and other messages, and keeps the record. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_discard_forced(int bus);
/* 1 when an interrupted commit's record exists beside the mirror of the bus
 * init used, else 0 (also before init).  No messages. */
LENSUNIT_EEPROM_API int lensunit_eeprom_commit_interrupted(void);
/* Releases the held block buffers and switches EIS back on (the result of
 * eeprom_eis_enable: 0, or -1 when the camera device does not close).  The
 * in-memory copies, the mirror and init's choice of image stay: getters,
 * setters and store go on working.  No messages.  The exit handler that init
 * registers calls it at exit while block buffers are held, in the process
 * that ran init only (not in a child forked without exec).
 * After fork() the child starts from none of its parent's state: its first
 * call that uses the session, the camera or the lock forgets what it
 * inherited (session, last seen, transaction, block buffers, lock), so it
 * must init before it stores or commits; its free, init and exit never
 * switch EIS through the parent's camera descriptor (its own init opens one
 * of its own), and its unlock gives back nothing of the parent's. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_free(void);
/* 1 when total_size selects the V2 header layout (exactly 0x20000 bytes),
 * else 0. */
LENSUNIT_EEPROM_API int get_eeprom_header_version(uint32_t total_size);
/* Opens the camera device (<root>/dev/cam0) and asks it to switch EIS off,
 * holding the device open until eeprom_eis_enable; a device held already is
 * closed and opened again.  0, or -1 when the device cannot be opened or
 * refuses the request.  No messages. */
LENSUNIT_EEPROM_API int eeprom_eis_disable(void);
/* Asks the held camera device to switch EIS on and closes it.  0 (also when
 * no device is held), or -1 when the close fails.  No messages. */
LENSUNIT_EEPROM_API int eeprom_eis_enable(void);

/* ---- Read-only sessions ------------------------------------------------- */

/* Starts like lensunit_eeprom_init (EIS off, layout by size, V1 fields
 * promoted in memory on a V2 part, the exit handler) but never creates,
 * replaces, moves or removes a file: no mirror, snapshot or journal is made,
 * replayed or dropped, no stale temporary swept.  With a mirror of the
 * EEPROM's size the session reads the mirror, pending changes included (and
 * where a complete journal of an interrupted store that belongs to the
 * mirror lies beside it, the image as that journal leaves it, applied in
 * memory only; a torn or foreign journal is ignored); otherwise, and once
 * another program's commit has deleted the mirror, it reads the EEPROM
 * itself.  Only the header and parameter block (688 bytes) are read at
 * start-up, under the shared EEPROM lock; a block's bytes are read when it
 * is exported, and the parameter block's export gives the block start-up
 * read, reading nothing more.  A mirror of another size is left as it is,
 * with the notice
 * "Mirror <mirror> holds <n> bytes, not the <total_size> of the EEPROM: not
 * used, reading the EEPROM itself".
 * Getters, exports, checksums, reports, MCU reads, changed ranges and a dry
 * run of a commit work.  Every call that would change the image, its
 * in-memory copies or the MCU (store, erase, format, the setters,
 * lensunit_eeprom_unset_field, lensunit_eeprom_set_mcu_layout, the imports,
 * read_file_to_block, remove and replace block, transaction_begin, commit
 * and writeback but for a dry run, discard, discard_forced,
 * lensunit_eeprom_write_mcu_eeprom) returns -1 with the line "Failed to
 * <what>: the image is open read-only" [READ_ONLY] and changes nothing;
 * <what> is the call's own ("store EEPROM", "set parameter", "import
 * block", "write back EEPROM", ...).  add_header_field (which has no
 * result) and the calls on a caller's record (write_mcu_eeprom,
 * set_mcu_led_offset) are not refused.  Another init (normal or read-only)
 * ends the session and starts the new one.  Returns 0, or -1 with EIS
 * switched back on and nothing initialised:
 *   init's size line [BAD_ARGUMENT];
 *   "Failed to initialise EEPROM read-only: path too long" [BAD_ARGUMENT];
 *   "Failed to initialise EEPROM read-only: <node> is locked by another
 *     program (waited <n> ms)" [BUSY];
 *   "Failed to use mirror <mirror>: a symbolic link" or "...: not a regular
 *     file", the same for "snapshot" and "journal" [LINK_REFUSED];
 *   "Failed to use mirror <mirror>: <error>" [IO];
 *   "Failed to open device <path>: <error>", "Failed to lock device <path>:
 *     <error>", "Failed to read data from device <path>: <error>" for the
 *     mirror or the node [IO]; "Mirror buf alloc:: <error>" [NO_MEMORY]. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_init_read_only(uint32_t total_size, int bus);

/* ---- Transactions ------------------------------------------------------ */

/* After begin, format, erase and store change an image held in memory (the
 * mirror's, or the EEPROM's when there is no mirror, read whole at begin)
 * instead of the mirror, and exports read it; setters and imports still
 * change the in-memory copies until a store.  end writes the runs in which
 * the memory image differs from where it began to the mirror as one
 * journalled change (a crash leaves the mirror as before or as after, never
 * a mix), after checking, under the exclusive EEPROM lock, that no other
 * program changed the image since this one read it (a transaction with
 * changes, begun on an image that another program changed after this
 * process last saw it at init or its own last change, commit or discard,
 * ends in the conflict too, even where the image went back since: its runs
 * were made from that program's image, its stores from this process's
 * copies).  A failed end keeps the transaction open when nothing of it
 * became durable (the lock wait ran out, a conflict, no memory, a failure
 * before its journal was synced): end can be tried again, or abort drops
 * it.  A failure after its journal was
 * written leaves the change standing (whoever opens the mirror next,
 * this process too, finishes it) and the transaction over.  abort drops the
 * memory image, the held block
 * buffers and a pending erase of vacated bytes, and reloads the header and
 * parameter block from the mirror (or the EEPROM).  Commit (but for a dry
 * run) and discard are refused inside a transaction.  Outside one every
 * call behaves as without.  Each returns 0, or -1:
 *   begin: "Failed to begin transaction: EEPROM not initialised"
 *     [NOT_INITIALISED], "Failed to begin transaction: the image is open
 *     read-only" [READ_ONLY], "Failed to begin transaction: one is open
 *     already" [BAD_ARGUMENT], "Mirror buf alloc:: <error>" [NO_MEMORY],
 *     "Failed to begin transaction: <node> is locked by another program
 *     (waited <n> ms)" [BUSY], or the messages of a whole read;
 *   end, abort: "Failed to end transaction: none is open", "Failed to abort
 *     transaction: none is open" [BAD_ARGUMENT];
 *   end: store's messages, among them "Failed to store EEPROM: <mirror> was
 *     changed by another program since this one read it; start again with
 *     init" [CONFLICT] (nothing is written) and "Failed to store EEPROM:
 *     <node> is locked by another program (waited <n> ms)" [BUSY], then,
 *     with the kind of the failure before it, "Failed to end transaction:
 *     nothing was written; the transaction stays open (end it again or
 *     abort it)" or "Failed to end transaction: its change is in the journal
 *     of <mirror> and stands (the next opener finishes it); the transaction
 *     is over";
 *   abort: "Failed to abort transaction: <node> is locked by another
 *     program (waited <n> ms)" [BUSY], or the transfer messages of the
 *     reload and, without a mirror, "Failed to abort transaction: cannot
 *     reload from <node>" [IO]; either way nothing is dropped and the transaction stays
 *     open, to be aborted again. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_transaction_begin(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_transaction_end(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_transaction_abort(void);
/* 1 while a transaction is open in this process (from a successful begin to
 * the end or abort that closes it), else 0: after an end that failed, it
 * says whether the transaction is still there to end again or abort.  No
 * messages. */
LENSUNIT_EEPROM_API int lensunit_eeprom_transaction_open(void);

/* Removes the data block of kind (BLOCK_DPC, BLOCK_ACC_CAL, BLOCK_MISC) from
 * the in-memory copies: the other blocks move up to close the gap, keeping
 * their order, checksums and bytes; the count of bytes in use loses the
 * block's size; the bytes it vacates at the end of the data area are erased
 * (0xFF) by the next store, which carries the whole change; the removed
 * block's checksum becomes "".  Kept blocks not held yet are read into held
 * buffers, so that the store writes them where they now lie; blocks imported
 * and not yet stored keep their bytes.  Returns 0, or
 * -1 with nothing changed:
 *   "Failed to remove block: EEPROM not initialised" [NOT_INITIALISED];
 *   "Failed to remove block: the image is open read-only" [READ_ONLY];
 *   "Failed to remove block: <kind> is not a data block kind" [BAD_ARGUMENT];
 *   "Failed to remove block: there is no <dpc|acc-cal|misc> block"
 *     [NO_SUCH_BLOCK];
 *   "Failed to remove block: <n> bytes in use, fewer than the blocks' <m>",
 *     "Failed to rebuild the data area: the <kind> block's <n> bytes at
 *     <offset> lie outside it" [CORRUPT];
 *   "Failed to remove block: <mirror> was changed by another program since
 *     this one read it; start again with init" [CONFLICT] when kept blocks
 *     are to be read (outside a transaction), as store would refuse, and
 *     "Failed to remove block: <node> is locked by another program (waited
 *     <n> ms)" [BUSY];
 *   the export's lines for a kept block that cannot be read. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_remove_block(int kind);
/* Replaces the data block of kind with the contents of file: the block
 * keeps its place in the order of the blocks, those after it moving to
 * follow its new size, and gets the file's MD5; an absent block is imported
 * as by the imports (after the others).  Returns the bytes imported, or -1
 * with nothing changed: remove_block's lines with "replace block" for
 * <what>, "Failed to find file" for NULL [BAD_ARGUMENT], "Failed to replace
 * block: the file is empty" [BAD_ARGUMENT], and the imports' lines. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_replace_block(int kind, FILE *file);

/* Replaces the whole image with the EEPROM's size of bytes in file (a
 * backup): one journalled change of the mirror, or of the memory image in a
 * transaction, checked like a store against changes by other programs.  The
 * in-memory header and parameter block become the file's; held block
 * buffers are released.  Every byte of the mirror is then the image's: its
 * read ranges and its snapshot go (at the transaction's end in one), and
 * the next commit reads the part to compare.  Returns the bytes restored, or
 * -1 (a file of another size is refused, LENSUNIT_ERROR_BAD_ARGUMENT). */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_restore_image(FILE *file);

/* ---- The EEPROM lock ----------------------------------------------------- */

/* One lock protocol for every program on the camera: an open-file-description
 * record lock (fcntl F_OFD_SETLKW, l_whence SEEK_SET, l_start 0, l_len 0) on
 * the whole EEPROM node of the bus, shared (F_RDLCK) while a program reads
 * the image, exclusive (F_WRLCK, on a descriptor open for writing) while it
 * changes the mirror or commits it.  The rules:
 *  - No upgrades.  Such locks have no deadlock detection: two programs that
 *    hold the lock shared and both ask for it exclusive wait for each other
 *    for ever.  So no library call asks for the exclusive lock while this
 *    process holds the shared one.  A call that may create or change a file
 *    takes the lock exclusive from the start: store, erase, format,
 *    transaction end, restore, commit and discard, and init when there is no
 *    mirror of the EEPROM's size to load (one that goes between its look and
 *    its shared lock is looked for again under the exclusive lock, taken
 *    after the shared one was given back).  Init with a mirror in place, a
 *    read-only init, a dry run, transaction begin and abort and a read of
 *    the image (an export, a verify, the changed ranges) take it shared, so
 *    that no commit removes the mirror between their finding it and
 *    reading it; each for its own length.
 *  - A caller that makes several calls one change (read, decide, store,
 *    commit) holds the lock across them with lensunit_eeprom_lock and gives
 *    it back with lensunit_eeprom_unlock; calls made under it never wait for
 *    it.  Under the caller's shared lock, reads, a dry run and an init that
 *    finds its mirror work; a changing call fails at once, changing nothing,
 *    with "Failed to <what>: this process holds the EEPROM lock shared; take
 *    it exclusive" [BAD_ARGUMENT] (<what> as in its other lines: "store
 *    EEPROM", "write back EEPROM", "initialise EEPROM", ...).  Take the lock
 *    exclusive from the start for a change.
 *  - A caller holds the lock of one bus at a time: lensunit_eeprom_lock for
 *    another bus while it holds one fails with "Failed to lock EEPROM: this
 *    process holds the lock of bus <n>; unlock it first" [BAD_ARGUMENT] and
 *    keeps the first.  A call on another bus (or another root's node)
 *    locks that node for its own length, the caller's lock kept.
 *  - A child forked while the parent holds the lock holds none: it waits for
 *    its parent's lock like any other program, so a parent must not wait for
 *    a child while it holds the lock.
 * A node that does not exist, takes no record locks or (for the exclusive
 * lock) cannot be opened for writing is used without one. */
#define LENSUNIT_LOCK_SHARED 1
#define LENSUNIT_LOCK_EXCLUSIVE 2
/* Takes mode on the EEPROM node of bus, waiting as long as the lock timeout
 * allows, or changes the mode held down from exclusive to shared.  Up is not
 * a change it makes: unlock, then lock exclusive (and read again what was
 * read under the shared lock).  Returns 0 (also when there is no lock to be
 * had, see above), or -1 with the mode held before kept:
 *   "Failed to lock EEPROM: mode <n> is neither shared nor exclusive"
 *     [BAD_ARGUMENT];
 *   "Failed to lock EEPROM: this process holds the lock shared; unlock it
 *     first" for exclusive asked under shared [BAD_ARGUMENT];
 *   "Failed to lock EEPROM: this process holds the lock of bus <n>; unlock
 *     it first" [BAD_ARGUMENT];
 *   "Failed to lock EEPROM: <node> is locked by another program (waited <n>
 *     ms)" [BUSY];
 *   "Failed to lock EEPROM: cannot lock <node>: <error>" [IO]. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_lock(int bus, int mode);
/* Gives the caller's lock back (calls in progress in this process hold
 * none; in a forked child, nothing of the parent's).  Always 0; no
 * messages. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_unlock(void);
/* Bounds every lock wait of the library: on the EEPROM lock above and on the
 * whole-file flock(2) locks of its transfers and of a commit (another
 * program's flock on the node or the mirror), not on the locks of the
 * caller's streams that imports, exports and checksums take.  Negative waits without bound
 * (the default), 0 does not wait, else milliseconds.  A wait that runs out
 * fails the call with LENSUNIT_ERROR_BUSY: "Failed to <what>: <node> is
 * locked by another program (waited <n> ms)" for the EEPROM lock, "Failed to
 * lock device <path>: Resource temporarily unavailable" for a flock.  A
 * changing call takes every lock it needs before its first write, so a wait
 * that runs out leaves everything as it was.  One setting for the process;
 * no messages. */
LENSUNIT_EEPROM_API void lensunit_eeprom_set_lock_timeout(int32_t milliseconds);

/* ---- Progress ---------------------------------------------------------- */

/* Called during the long transfers (mirror creation, whole-part reads of a
 * commit, of changed ranges and of a transaction's begin, a full commit's
 * write, a commit's whole read-back) with the bytes done and the total:
 * (0, total) at the start of each, then at most every 250 ms as it goes,
 * and (total, total) once at its end; a transfer that fails stops without
 * the last call.  A commit may report several transfers, each from 0.  The
 * handler runs inside the library call, in its thread, and must not call
 * the library.  NULL (the default) turns it off; context is passed back as
 * it is.  One handler for the process. */
typedef void (*lensunit_progress_handler)(uint32_t done, uint32_t total, void *context);
LENSUNIT_EEPROM_API void lensunit_eeprom_set_progress_handler(lensunit_progress_handler handler,
                                                              void *context);

/* ---- Image maintenance and reports ------------------------------------- */

/* The three calls that write the image (store, erase, format) write it as
 * one change through a journal beside the mirror (<mirror>.journal), so that
 * a crash leaves the old image or the new one, never a mix.  A complete
 * journal of an earlier build's format 2 is replayed where its inode and
 * birth time name the mirror; on a file system without birth times it is
 * moved to <mirror>.journal.format2 instead, with the notice "Kept the
 * journal <path> of an older build aside as <path>.format2, not replayed:
 * this file system records no birth times, so nothing tells that it belongs
 * to <mirror>".  A mirror that a
 * commit deleted is first made afresh from the EEPROM.  Each fails with
 *   "Failed to <what>: EEPROM not initialised" [NOT_INITIALISED], <what>
 *     being "store EEPROM image", "erase EEPROM image" or "format EEPROM
 *     image";
 *   "Failed to <what>: cannot recreate the mirror" [IO];
 *   "Failed to <what2>: the image is open read-only" [READ_ONLY], <what2>
 *     being "store EEPROM", "erase EEPROM" or "format EEPROM";
 *   "Failed to <what2>: <node> is locked by another program (waited <n>
 *     ms)" [BUSY];
 *   "Failed to <what2>: <path> was changed by another program since this
 *     one read it; start again with init" [CONFLICT]: the mirror (or, when
 *     a commit deleted it, the EEPROM, then <path>) no longer holds the
 *     first 688 bytes this process last saw (at init or its own last
 *     change, commit or discard); nothing is written;
 *   "Failed to write journal <path>: <error>", "Failed to sync device
 *     <path>: <error>", "Failed to stat device <path>: <error>" [IO];
 *   "Not enough memory (<n> bytes) for the journal of <path>" [NO_MEMORY];
 *   and the transfer messages for the mirror. */

/* Writes the in-memory header and parameter block and the held block
 * buffers to the mirror.  Returns the byte count of the last part written
 * (524 for the parameter block when no block is held, else the recorded
 * size of the last held block in the order DPC, acc-cal, misc), or -1.  A held block
 * whose recorded place lies outside the data area is left out, the rest
 * written, and -1 returned: "Failed to store <kind> block: <n> bytes at
 * <offset> lie outside the data area" [CORRUPT]. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_store(void);
/* Sets every byte of the mirror to 0xFF, all of them the image's (the
 * mirror's read ranges and snapshot go, as after a restore).  The in-memory
 * copies are not changed.  Returns the bytes written (init's size), or -1; an allocation
 * failure has no line [NO_MEMORY]. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_erase(void);
/* Lays down an empty header (version 0x0102, sizes 0, every block offset and
 * reserved_offset 688, checksums zero bytes) and an erased parameter block
 * (0xFF), in memory and in the mirror; the rest of the mirror stays as it
 * was, read from the part or not.  Returns 524, or -1; after a failure
 * the image and the in-memory parameter block are as they were, the
 * in-memory header is formatted all the same. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_format(void);
/* The in-memory header's version field (0x0102 after format, 0xFFFF on an
 * erased part, 0 before init). */
LENSUNIT_EEPROM_API uint16_t lensunit_eeprom_get_version(void);
/* The header format version this library writes: 0x0102 (258), whatever
 * the library's own version. */
LENSUNIT_EEPROM_API uint16_t lensunit_eeprom_get_libversion(void);
/* print_header prints every field of the in-memory header, both layouts
 * whichever is live, to standard output ("EEPROM header:", then "  <field>:
 * <value>" lines; a checksum without its NUL stops at its width).
 * lensunit_eeprom_dump is print_header, followed while an interrupted
 * commit's record exists by "Interrupted commit: the EEPROM may be partly
 * written; a commit of the mirror finishes it" (without a mirror: "... partly
 * written and its blocks may not match their checksums").
 * lensunit_eeprom_stat prints the capacity: total, header, reserved, user,
 * parameter block, busy and free sizes.  No failures; before init they show
 * zeros. */
LENSUNIT_EEPROM_API void lensunit_eeprom_dump(void);
LENSUNIT_EEPROM_API void print_header(void);
LENSUNIT_EEPROM_API void lensunit_eeprom_stat(void);

/* ---- Parameter fields -------------------------------------------------- */

/* Getters and setters work on the in-memory parameter block only; nothing
 * reaches the mirror until lensunit_eeprom_store().  Each setter keeps the
 * header's bytes in use: a 16-bit field adds 2 when a value other than -1
 * is set while it holds -1, and setting -1 (the erased bytes, so unset)
 * takes its 2 bytes back out; a format byte adds 1 while it holds 255, a
 * string its length when it was unset or the change in its length.
 * On a header never formatted (version 0xFFFF) the bytes in use hold their
 * erased value (0xFFFF; on a V2 part start-up carries it into the 32-bit
 * field): nothing is counted yet, so the count starts from 0 there rather
 * than wrapping round, and a decrease leaves it as it is. */

/* The optics table: "qn214vx", "qn207v", "qn226vx", "qn223v", "qn229k",
 * "qm7_5y3_8tw2c", "qn231vx", "qn236v", "qn240v", "qp018v", "w8317", "h46",
 * "w8263", "zk03915ph_mux", indices 0 to 13.  get_optics_number gives the
 * index of an exact name, or -1 for NULL or any other text; get_optics_name
 * the name of the index's low 16 bits, or NULL past the table.  No
 * messages. */
LENSUNIT_EEPROM_API int32_t get_optics_number(const char *name);
LENSUNIT_EEPROM_API const char *get_optics_name(int index);
/* The stored optics as a name; NULL while unset (0xFFFF) or not in the
 * table. */
LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_optics(void);
/* Stores the index of name.  0, or -1 with nothing changed: "Failed to set
 * optics: <name> is not in the optics table" ("(no name)" for NULL)
 * [BAD_ARGUMENT]. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_optics(const char *name);

/* The 16-bit fields: getters return the stored value, -1 while unset;
 * setters store value and return 0 (no failures).  Setting focus_offset or
 * zoom_offset marks the MCU layout MCU_LAYOUT_BASIC where the marker is
 * unset, setting zoom1_offset or zoom2_offset marks it MCU_LAYOUT_EXTENDED. */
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
 * life of the process, showing later changes), or NULL while the field is
 * unset; a stored text without its NUL is returned as a terminated copy of
 * its first bytes.  Setters take serialnumber up to 9 characters,
 * front_serialnumber up to 11, site_id up to 5, and return 0; or -1 with
 * nothing changed: "Failed to set <field>: no text" for NULL, "Failed to set
 * <field>: longer than <n> characters" [BAD_ARGUMENT]. */
LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_serialnumber(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_serialnumber(const char *text);
LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_front_serialnumber(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_front_serialnumber(const char *text);
LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_site_id(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_site_id(const char *text);

/* Format bytes: getters return 255 while unset.  Setters use the low 8 bits
 * of value: 1 to 3 for DPC, 1 to 4 for misc, and return 0; another value
 * returns -1 with nothing changed and prints "Invalid dpc data format" or
 * "Invalid misc data format" to standard output without a line end
 * [BAD_ARGUMENT]. */
LENSUNIT_EEPROM_API uint8_t lensunit_eeprom_get_dpc_data_format(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_dpc_data_format(int value);
LENSUNIT_EEPROM_API uint8_t lensunit_eeprom_get_misc_data_format(void);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_misc_data_format(int value);

/* Makes the named field unset again (0xFF bytes), in memory like the
 * setters, taking the bytes it counted out of the bytes in use.  name is one
 * of optics, calib_temp, focus_offset, zoom_offset, zoom1_offset,
 * zoom2_offset, image_center_x, image_center_y, serialnumber,
 * front_serialnumber, site_id, dpc_data_format, misc_data_format (the MCU
 * layout marker is lensunit_eeprom_set_mcu_layout's).  Returns 0, also for a
 * field unset already, or -1 with nothing changed: "Failed to unset field:
 * <name> is not a field that can be unset" ("(no name)" for NULL)
 * [BAD_ARGUMENT], "Failed to unset field: the image is open read-only"
 * [READ_ONLY]. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_unset_field(const char *name);
/* Sets the MCU layout marker of the in-memory block to MCU_LAYOUT_BASIC,
 * MCU_LAYOUT_EXTENDED or 0xFFFF (unset), whatever it held: the way back from
 * a mistaken zoom1 or zoom2 offset.  Not counted in the bytes in use.
 * Returns 0, or -1 with nothing changed: "Failed to set MCU layout: 0x<hhhh>
 * is not a layout marker" [BAD_ARGUMENT], "Failed to set MCU layout: the
 * image is open read-only" [READ_ONLY]. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_mcu_layout(uint16_t marker);
/* The MCU layout marker of the in-memory block, low byte first: MCU_LAYOUT_*,
 * 0xFFFF while unset, or whatever else the block holds.  No messages. */
LENSUNIT_EEPROM_API uint16_t lensunit_eeprom_get_mcu_layout(void);

/* Marks the MCU layout of block: mode 0 MCU_LAYOUT_BASIC where the marker is
 * unset (0xFFFF), mode 1 MCU_LAYOUT_EXTENDED whatever it held; other modes
 * and a NULL block do nothing.  The bytes in use are not changed. */
LENSUNIT_EEPROM_API void set_mcu_led_offset(lensunit_param_block *block, unsigned int mode);

/* ---- Data blocks ------------------------------------------------------- */

/* Imports read the caller's whole file from its first byte, whatever the
 * stream's position (which they leave alone; output stdio still buffers is
 * flushed first), under a shared lock.  A data block import holds the bytes
 * for the next store, places the block after the blocks present (its
 * offset grows by the other two blocks' sizes), records its size, the bytes
 * in use and the file's MD5 in the in-memory header.  Imports return the
 * bytes imported; 0 for an empty file (the block stays absent, last error
 * NONE) and when the block exists already (nothing changes; last error
 * BLOCK_PRESENT); or -1:
 *   "Failed to find file" for NULL [BAD_ARGUMENT];
 *   "Failed to get fd from file: <error>" for a stream without a descriptor
 *     (fmemopen) [BAD_ARGUMENT];
 *   "Failed to place <kind> block: offset <n> lies before the data area
 *     (header not formatted)" for a header whose offsets are 0, as before
 *     init [NOT_FORMATTED];
 *   "File to large (<n> bytes). Free space: <m> bytes" when the file is
 *     larger than the free space (init's size - 640 - bytes in use), the room
 *     left before the end of the part, or (V1) the first 64 KiB [TOO_LARGE];
 *   "Not enough memory (<n> bytes) to read file" [NO_MEMORY];
 *   "Failed to flush file: <error>", "Failed to fstat fd: <error>", "Failed
 *     to lock file: <error>", "Failed to unlock file: <error>" [IO].
 * "Failed to read data from file" [IO] ends the read: the bytes read until
 * then are the result (0 for a directory).
 * lensunit_eeprom_set_param_data replaces the whole in-memory parameter
 * block with the file's first 524 bytes (zero-filled past its end) and makes
 * the bytes in use used plus the data blocks' sizes; it returns the bytes
 * read (0 to 524) or -1, with the same checks but no placement. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_dpc_data(FILE *file);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_acc_cal_data(FILE *file);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_misc_data(FILE *file);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_set_param_data(FILE *file, uint32_t used);

/* Exports read the block from the mirror (a store cut short by a crash is
 * finished first) and write it through the descriptor of *out at its
 * position, under an exclusive lock, then sync it; *out is a new temporary
 * file (then owned by the caller) when it is NULL.  The stream is left after
 * the data; rewind it to read the block back.  The held buffer of the kind
 * is replaced by the bytes read, so the next store writes them back; an
 * absent block writes nothing.  They return the bytes written: a write that
 * fails ("Failed to write data to file, offs <n>: <error>" [IO]) ends the
 * copy and the bytes written until then are the result.  Or -1:
 *   "Failed to find file" for a NULL out [BAD_ARGUMENT];
 *   "Failed to export <kind> block: EEPROM not initialised", <kind> being
 *     dpc, acc-cal, misc or parameter [NOT_INITIALISED];
 *   "Failed to export <kind> block: <n> bytes at <offset> lie outside the
 *     data area" [CORRUPT];
 *   "Failed to read <kind> block from <mirror>: <n> of <m> bytes" for a short
 *     mirror [IO], after the transfer's lock line when the lock wait ran out
 *     [BUSY]; "Not enough memory (<n> bytes) to read file" [NO_MEMORY];
 *   "Failed to create writable tmpfile" [IO];
 *   "Failed to get fd from file: <error>" [BAD_ARGUMENT], "Failed to lock
 *     file: <error>", "Failed to unlock file: <error>", "Failed to sync file:
 *     <error>" [IO]: these close the stream in *out, the caller's own too, and
 *     set *out to NULL.
 * lensunit_eeprom_get_param_data exports the 524-byte parameter block as the
 * mirror holds it, reloading the in-memory block from it (changes not yet
 * stored are lost), and first sets *used_out (when not NULL) to the
 * parameter bytes in use: bytes in use less the data blocks' sizes. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_get_dpc_data(FILE **out);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_get_acc_cal_data(FILE **out);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_get_misc_data(FILE **out);
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_get_param_data(FILE **out, uint32_t *used_out);

/* The MD5 of each block's source file as the header records it: 32 hex
 * digits; "" after format until a block is imported; NULL while the field's
 * first byte is 0xFF (an erased header). */
LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_dpc_checksum(void);
LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_acc_cal_checksum(void);
LENSUNIT_EEPROM_API const char *lensunit_eeprom_get_misc_checksum(void);

/* What lensunit_eeprom_verify_blocks found for one data block. */
#define LENSUNIT_BLOCK_ABSENT 0       /* the header records no such block */
#define LENSUNIT_BLOCK_MATCH 1        /* its bytes have the MD5 the header records */
#define LENSUNIT_BLOCK_MISMATCH 2     /* its bytes have another MD5 */
#define LENSUNIT_BLOCK_NO_CHECKSUM 3  /* the header records no MD5 for it ("" or erased) */
#define LENSUNIT_BLOCK_OUTSIDE 4      /* its recorded bytes lie outside the data area */
#define LENSUNIT_BLOCK_UNREADABLE 5   /* its bytes could not be read from the image */

typedef struct lensunit_block_verdict {
    int state;          /* LENSUNIT_BLOCK_* */
    uint32_t offset;    /* the header's offset and size of the block */
    uint32_t size;
    char recorded[33];  /* the header's MD5 text ("" when there is none) */
    char computed[33];  /* the MD5 of the bytes ("" when they were not read) */
} lensunit_block_verdict;

/* One verdict per data block, indexed by kind - BLOCK_DPC (DPC, acc-cal,
 * misc), and the counts over the blocks present. */
typedef struct lensunit_verify_report {
    lensunit_block_verdict blocks[3];
    uint32_t checked;    /* blocks present */
    uint32_t failed;     /* present blocks whose state is not MATCH */
    uint32_t unreadable; /* of those, blocks that could not be read (UNREADABLE) */
} lensunit_verify_report;

/* Checks each data block the in-memory header records (size not 0) against
 * the MD5 the header records for it: its bytes are read from the image (the
 * mirror, a transaction's image, or what a read-only session reads), not
 * from held buffers, and nothing is changed.  report (may be NULL) is
 * zeroed first and then filled.  Returns the number of blocks checked when
 * every one matches (0 when none is present), or -1:
 *   "Failed to verify blocks: EEPROM not initialised" [NOT_INITIALISED];
 *   "Failed to verify blocks: <n> of <m> cannot be read" when a block could
 *     not be read (its own read line first) [IO, NO_MEMORY];
 *   "Failed to verify blocks: <n> of <m> do not match their checksums"
 *     [VERIFY_MISMATCH], for MISMATCH, NO_CHECKSUM and OUTSIDE. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_verify_blocks(lensunit_verify_report *report);

/* The reading step of an import, by kind (BLOCK_*): a data block's bytes
 * become its held buffer, kind BLOCK_PARAM fills the in-memory parameter
 * block; no placement, header update or checksum.  Results and messages as
 * the imports, and "Failed to read file: unknown block kind <n>"
 * [BAD_ARGUMENT]. */
LENSUNIT_EEPROM_API int32_t read_file_to_block(int kind, FILE *file);
/* The export by kind (BLOCK_*); lensunit_eeprom_get_*_data are this call.
 * Results and messages as the exports, and "Failed to write file: unknown
 * block kind <n>" [BAD_ARGUMENT]. */
LENSUNIT_EEPROM_API int32_t write_block_to_file(int kind, FILE **out);
/* Writes the MD5 of the whole file, read from its first byte under a shared
 * lock (the stream's position is left alone), as 33 bytes (32 lowercase hex
 * digits and a NUL) to destination.  Returns 0, or -1 with destination
 * unchanged:
 *   "No file provided, can't create checksum" [BAD_ARGUMENT];
 *   "Failed to create checksum: no destination" [BAD_ARGUMENT];
 *   "Failed to read data from file", "Failed to start MD5 checksum", "Failed
 *     to update MD5 checksum", "Failed to finish MD5 checksum" [IO];
 *   and the descriptor and lock messages of the imports. */
LENSUNIT_EEPROM_API int32_t create_checksum(char *destination, FILE *file);

/* ---- Lens MCU ---------------------------------------------------------- */

/* dev selects the MCU; its low 8 bits go to every bus transfer.  Each call
 * opens the bus (liblensunit-comm), makes every transfer of its sequence
 * even after one failed, and closes it; nothing is retried.  A failed
 * transfer has no line of its own: the call returns -1 and leaves MCU. */

/* Reads the MCU's calibration temperature and, by the layout its marker
 * (registers 0 and 1) names, focus and zoom (registers 5 to 8), or focus,
 * zoom, zoom1 and zoom2 (registers 30 to 37, MCU_LAYOUT_EXTENDED) into
 * record; a basic MCU leaves record's zoom1 and zoom2 as they were.  0; the
 * bus open's non-zero result with record untouched; -1 when a transfer or
 * the close failed [MCU]; or -1 with "Failed to read MCU EEPROM: no record
 * given" [BAD_ARGUMENT]. */
LENSUNIT_EEPROM_API int32_t read_mcu_eeprom(lensunit_param_block *record, int16_t dev);
/* The MCU's marker, low byte from register 0, high from 1, into *marker_out
 * (0 when the bus does not open).  Results as read_mcu_eeprom; NULL gives
 * "Failed to read MCU EEPROM marker: nowhere to put it" [BAD_ARGUMENT]. */
LENSUNIT_EEPROM_API int32_t read_mcu_eeprom_magic(uint16_t *marker_out, int16_t dev);
/* Writes record's marker (made MCU_LAYOUT_BASIC in record first when it is
 * unset), focus and zoom to both layouts' registers, zoom1 and zoom2, the
 * control register and the calibration temperature.  0, or -1 when the bus
 * does not open (nothing written), a write or the close failed [MCU]; NULL
 * gives "Failed to write MCU EEPROM: no record given" [BAD_ARGUMENT]. */
LENSUNIT_EEPROM_API int32_t write_mcu_eeprom(lensunit_param_block *record, int16_t dev);

/* Brings MCU dev in step with the in-memory parameter block: reads the five
 * calibration values (zoom1 and zoom2 read as -1 from a basic MCU) and,
 * when one differs, writes the block with write_mcu_eeprom (which may mark
 * the in-memory block MCU_LAYOUT_BASIC).  0 also when nothing needed
 * writing, or -1: "Failed to read data from MCU eeprom" [MCU], or "Failed
 * to write data to MCU eeprom" [MCU].  Each MCU failure line of this call
 * and the two reads below is followed by one line on the first step that
 * failed: "MCU failure: adapter <n>, device <dev>, register <reg> of space
 * <space>: bb_i2c_read returned <result>" (or bb_i2c_write), "MCU failure:
 * adapter <n>, device <dev>, bus not opened: bb_i2c_init returned
 * <result>", or "MCU failure: adapter <n>, device <dev>, every transfer
 * answered: bb_i2c_close returned <result>" [MCU]. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_write_mcu_eeprom(int16_t dev);
/* The MCU's five calibration values into the outputs that are not NULL
 * (zoom1 and zoom2 are -1 from a basic MCU).  0, or read_mcu_eeprom's
 * failing result with the outputs untouched and "Failed to read data from
 * MCU eeprom" [MCU]. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_read_mcu_eeprom(int16_t *calib_temp, int16_t *focus,
                                                            int16_t *zoom, int16_t *zoom1,
                                                            int16_t *zoom2, int16_t dev);
/* The MCU's layout marker into *marker (when not NULL).  0, or
 * read_mcu_eeprom_magic's failing result with *marker untouched and "Failed
 * to read magic number from MCU eeprom" [MCU]. */
LENSUNIT_EEPROM_API int32_t lensunit_eeprom_read_mcu_eeprom_magic(uint16_t *marker, int16_t dev);

#ifdef __cplusplus
}
#endif

#endif /* LENSUNIT_EEPROM_H */
