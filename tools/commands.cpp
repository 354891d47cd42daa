/*
 * Holds the tool's command table and gives access to it in two ways: as the whole list, or as the
 * one row that carries a given name. A row ties a command's name to its help text, the option bits
 * particular to it and the run_ function that does the work, so text and code for a command are
 * kept in one entry. CommandLock::take works from such a row too, and picks a shared or an
 * exclusive lock by its name. The table is constant and private to this file, so other code
 * reaches it through the span or pointer handed out at the end.
 */
#include "commands.h"
#include "find_by_name.h"

#include <array>

namespace lensunit::tool {

namespace {

// Rows are filled by position: name, argument forms, summary, full help, option bits, camera flag,
// handler. Option bits are OR-ed, as in commit's kOptionDryRun | kOptionFull; 0 does not rule out
// general options, since stat has 0 and its help describes --json. The flag is false for sim and
// help, and CommandLock::take skips the lock where uses_camera is false. A new command that just
// reads also needs its name in only_reads, or it takes the exclusive lock. Adjacent string
// literals join into one, so each help line carries its own newline and a comma must end the text.
const Command kCommands[] = {
    {"show", "", "every field, block and the space in use",
     "Shows the header version and layout, every named field of the parameter block\n"
     "(optics by name, unset fields as unset), the MCU layout marker (basic, extended\n"
     "or unset), the DPC, acc-cal and misc blocks with size, offset and checksum, and\n"
     "the bytes in use and free.  With --json, one JSON object with the same content.\n",
     0, true, run_show},
    {"get", "FIELD...", "print named fields",
     "Prints the value of each FIELD, one a line; an unset field prints \"unset\".\n"
     "With --json, one object of FIELD: value (null while unset).\n",
     0, true, run_get},
    {"set", "FIELD=VALUE...", "change named fields",
     "Sets each FIELD to VALUE and stores the result in the mirror (or the image\n"
     "file).  Every assignment is checked before any is applied: one bad value\n"
     "changes nothing.  Values: serialnumber up to 9 characters, front_serialnumber\n"
     "up to 11, site_id up to 5; optics a name from the optics table; calib_temp,\n"
     "the offsets and the image centre a whole number from -32768 to 32767 (-1 reads\n"
     "as unset); dpc_data_format 1 to 3; misc_data_format 1 to 4.  Setting a focus or\n"
     "zoom offset marks the MCU layout basic, a zoom1 or zoom2 offset extended.\n",
     0, true, run_set},
    {"apply", "FILE|-", "set fields from a JSON object",
     "Sets the named fields from a JSON object in FILE (- for standard input) whose\n"
     "keys and values have the forms show --json prints: a plain object of fields\n"
     "(as get --json prints them or a calibration rig writes them), or a whole\n"
     "show --json document, whose \"fields\" are applied and whose other members,\n"
     "describing the image it came from, are not.  A null value is accepted for a\n"
     "field that is unset already; optics_index only where it agrees with optics.\n"
     "Unknown keys, read-only keys and bad values are all reported, and then\n"
     "nothing changes.  The result goes to the mirror (or the image file).\n",
     0, true, run_apply},
    {"dump", "", "the library's header dump",
     "Prints the library's dump of the header, both layouts' size and offset fields.\n", 0, true,
     run_dump},
    {"stat", "", "the library's capacity statistics",
     "Prints the library's statistics: total, header, reserved, user, busy and free\n"
     "sizes.  With --json, the same figures as one object.\n",
     0, true, run_stat},
    {"map", "", "a picture of the image on the terminal",
     "Draws a proportional bar of the image (header, parameter block, DPC, acc-cal,\n"
     "misc and free space) with each region's offset and size.  Colour only when\n"
     "standard output is a terminal (and NO_COLOR is not set).  With --json, the\n"
     "regions as a list.\n",
     0, true, run_map},
    {"format", "[--yes]", "an empty header and parameter block (destructive)",
     "Formats the image: an empty header (version 1.2, no blocks) and an erased\n"
     "parameter block.  Every field and block is lost, so it asks for --yes, or for\n"
     "a confirmation when standard input is a terminal.\n",
     kOptionYes, true, run_format},
    {"erase", "[--yes]", "every byte of the image 0xFF (destructive)",
     "Erases the image: every byte becomes 0xFF.  Asks for --yes, or for a\n"
     "confirmation when standard input is a terminal.\n",
     kOptionYes, true, run_erase},
    {"commit", "[--dry-run] [--full]", "the mirror onto the EEPROM, then remove it",
     "Commits the changes kept in the mirror file to the EEPROM and deletes the\n"
     "mirror.  Only the runs of bytes that differ from what the EEPROM holds are\n"
     "written (the snapshot taken with the mirror tells, or a read of the whole\n"
     "EEPROM), then everything written is read back and compared; a mismatch\n"
     "writes the whole image once more, and if that does not take either the\n"
     "commit fails with the mirror kept.  --dry-run shows what would be written\n"
     "and the changes by name, changing nothing; --full writes the whole image (for\n"
     "a part known to be replaced).  With --image there is nothing to commit: every\n"
     "command that changes something writes into the file when it ends.\n",
     kOptionDryRun | kOptionFull, true, run_commit},
    {"diff", "", "the mirror's pending changes against the EEPROM",
     "Shows the bytes in which the mirror differs from the EEPROM, by name: header\n"
     "fields, parameter fields (with the value the mirror holds), data blocks, and\n"
     "raw byte ranges for anything else.  Changes nothing.  With --json, one object\n"
     "with the list.\n",
     0, true, run_diff},
    {"backup", "FILE", "the raw image into FILE",
     "Writes the raw EEPROM image to FILE in one step (a temporary file renamed into\n"
     "place): the EEPROM node, or the mirror while it holds changes not yet\n"
     "committed (the line printed says which), or the image file with --image.\n"
     "Makes no mirror.\n",
     0, true, run_backup},
    {"restore", "FILE [--yes]", "a raw image from FILE into the mirror",
     "Puts the raw image in FILE into the mirror (or the image file with --image),\n"
     "to be written to the EEPROM with 'commit'.  FILE must hold exactly the\n"
     "EEPROM's size; an image that is not formatted needs --yes.  Verify then runs\n"
     "on the result and prints its outcome; a block that does not match its\n"
     "checksum makes the exit status 1.\n",
     kOptionYes, true, run_restore},
    {"import", "dpc|acc-cal|misc FILE | param FILE --used N",
     "a block or the whole parameter block into the image",
     "Imports FILE (- for standard input) as the DPC, acc-cal or misc block: it is\n"
     "placed after the blocks present and its MD5 recorded.  A block is imported\n"
     "once; format clears the blocks.  'import param FILE --used N' replaces the\n"
     "whole parameter block (at most 524 bytes, the rest zero) with N parameter\n"
     "bytes in use (0 to 48).\n",
     kOptionUsed, true, run_import},
    {"export", "dpc|acc-cal|misc|param [FILE|-]", "copy a block out of the image",
     "Writes the block's bytes to FILE, or to standard output when FILE is - or\n"
     "missing.  For param, the 524-byte parameter block, and the bytes in use are\n"
     "reported for a later 'import param --used N'.\n",
     0, true, run_export},
    {"checksum", "dpc|acc-cal|misc", "the MD5 the header records for a block",
     "Prints the checksum recorded when the block was imported: the MD5 of its\n"
     "file as 32 hex digits.\n",
     0, true, run_checksum},
    {"verify", "", "check every block against its recorded MD5",
     "Recomputes the MD5 of every present block from the image and compares it with\n"
     "the checksum in the header.  Prints one line per block; exits 1 when any block\n"
     "does not match.\n",
     0, true, run_verify},
    {"mcu", "read|magic|write [--dev N]", "the lens MCU's calibration registers",
     "read:  the MCU's calibration temperature and offsets, beside the EEPROM's\n"
     "magic: the MCU's register-layout marker\n"
     "write: bring the MCU in step with the EEPROM's five calibration values (written\n"
     "       only when they differ)\n"
     "--dev N selects the MCU (default 0).\n",
     kOptionDev, true, run_mcu},
    {"sim", "create DIR", "lay out a simulated camera under DIR",
     "Creates under DIR an erased (0xFF) EEPROM node for --bus (default 2) of --size\n"
     "bytes (default 2048), the mirror directory lib/persistent, the camera device\n"
     "dev/cam0 and a fresh simulated MCU (sim/mcu.state).  Use it with --root DIR.\n",
     0, false, run_sim},
    {"help", "[COMMAND]", "this help, or a command's", "Prints the help, or the help of COMMAND.\n",
     0, false, run_help},
};

}  // namespace

// The span takes its length from the array, so a new row shows up without a count to update.
// Nothing is copied: the rows have static storage, so the span and references to its elements stay
// valid while the program runs, and the const element type keeps callers from changing them.
// Iteration follows the order written above, from show to help, so moving a row changes the order
// that a caller listing the commands sees.
std::span<const Command> all_commands() { return kCommands; }

// Passes the table to the shared lookup and returns its result unchanged; a name without a row
// gets no message here, so reporting it is up to the caller. A row found this way still belongs to
// kCommands, so the caller must not free it. Names have to stay unique, because one lookup can
// return just one row. Subcommands are not resolved at this level: "mcu" leads to the row with
// run_mcu, which then checks for read, magic or write in its own arguments.
const Command *find_command(std::string_view name) { return find_by_name(kCommands, name); }

}  // namespace lensunit::tool
