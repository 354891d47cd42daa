// SPDX-License-Identifier: MIT
#include "commands.h"

#include "find_by_name.h"
#include "output.h"

namespace lensunit::tool {

namespace {

// The commands in the order the help lists them.  A new command needs a row
// here and its run_ function declared in commands.h.
const Command kCommands[] = {
    {"show", "", "every field, block and the space in use",
     "Shows the header version and layout, whether changes are pending in the\n"
     "mirror (the values shown are then the mirror's), every named field of the\n"
     "parameter block (optics by name, unset fields as unset), the MCU layout marker\n"
     "(basic, extended or unset), the DPC, acc-cal and misc blocks with size, offset\n"
     "and checksum, and the bytes in use and free.  A header whose sizes or offsets\n"
     "lie outside the part is shown as corrupt.  With --json, one JSON object.\n",
     0, true, run_show},
    {"get", "[--env] FIELD...", "print named fields",
     "Prints the value of each FIELD, one a line; an unset field prints unset, a text\n"
     "that is empty or reads \"unset\" is quoted.  With --json, one object of FIELD:\n"
     "value (null while unset).  mcu_layout prints basic, extended or unset.\n"
     "With --env, one FIELD=VALUE line each for a POSIX shell's eval: the value in\n"
     "single quotes (a quote written '\\'', other bytes escaped as show escapes them),\n"
     "'' while unset.\n",
     kOptionEnv, true, run_get},
    {"set", "FIELD=VALUE...", "change named fields (FIELD= unsets)",
     "Sets each FIELD to VALUE in the mirror; 'commit' writes it to the EEPROM (with\n"
     "--image, into the file).  Every assignment is checked before any is applied:\n"
     "one bad value changes nothing.  FIELD= (nothing after =) unsets the field.\n"
     "Values: serialnumber up to 9 bytes, front_serialnumber up to 11, site_id up to\n"
     "5, no control characters; optics a name from the optics table; calib_temp, the\n"
     "offsets and the image centre a whole number from -32768 to 32767, where -1\n"
     "unsets the field as FIELD= does (the part stores -1 as the bytes of an unset\n"
     "field, and it reads back as -1); dpc_data_format 1 to 3; misc_data_format 1 to\n"
     "4; mcu_layout basic or extended.  Numbers: decimal, or hexadecimal after 0x; a\n"
     "leading zero is refused as ambiguous.  Setting a focus or zoom offset marks the\n"
     "MCU layout basic, a zoom1 or zoom2 offset extended; mcu_layout=basic undoes\n"
     "that.\n",
     0, true, run_set},
    {"apply", "FILE|-", "set fields from a JSON object",
     "Sets the named fields from a JSON object in FILE (- for standard input) whose\n"
     "keys and values have the forms show --json prints: a plain object of fields\n"
     "(as get --json prints them or a calibration rig writes them), or a whole\n"
     "show --json document, whose \"fields\" are applied and whose other members,\n"
     "describing the image it came from, are not.  null (as show --json prints an\n"
     "unset field) unsets a field, and so does -1 for a 16-bit value; optics_index is\n"
     "taken only where it agrees with optics.  Unknown keys, read-only keys, keys\n"
     "given twice and bad values are all reported (with --json as one error whose\n"
     "\"problems\" list each {\"field\", \"code\", \"message\"}), and then nothing\n"
     "changes (exit status 2).  A file that is not JSON is told by line and column.\n"
     "The result goes to the mirror (or the image file).\n",
     0, true, run_apply},
    {"dump", "", "the library's header dump",
     "Prints the library's dump of the header, both layouts' size and offset fields.\n"
     "With --json, the live layout's fields as one object.\n",
     0, true, run_dump},
    {"stat", "", "the library's capacity statistics",
     "Prints the library's statistics: total, header, reserved, user, busy and free\n"
     "sizes, and after them the bytes a block can still take (as show, map and\n"
     "import give it: the free user size counts the named fields' bytes before the\n"
     "data area too).  With --json, the same figures as one object, free_user_size\n"
     "being the bytes a block can still take.\n",
     0, true, run_stat},
    {"map", "", "a picture of the image on the terminal",
     "Draws a proportional bar of the image (header, parameter block, DPC, acc-cal,\n"
     "misc and free space) with each region's offset and size, as wide as the\n"
     "terminal allows.  Colour only when standard output is a terminal (and NO_COLOR\n"
     "is not set).  With --json, the regions as a list.\n",
     0, true, run_map},
    {"format", "[--yes]", "an empty header and parameter block (destructive)",
     "Formats the mirror (with --image, the file): an empty header (version 1.2, no\n"
     "blocks) and an erased parameter block.  Every field and block is lost, so it\n"
     "asks for --yes, or for a confirmation when standard input is a terminal.\n"
     "'commit' writes the result to the EEPROM; 'discard' drops it instead.\n",
     kOptionYes, true, run_format},
    {"erase", "[--yes]", "every byte of the image 0xFF (destructive)",
     "Erases the mirror (with --image, the file): every byte becomes 0xFF.  Asks for\n"
     "--yes, or for a confirmation when standard input is a terminal.  'commit'\n"
     "writes the result to the EEPROM; 'discard' drops it instead.\n",
     kOptionYes, true, run_erase},
    {"commit", "[--dry-run] [--full] [--require-mcu] [--dev N]",
     "the mirror onto the EEPROM, then remove it",
     "Commits the changes kept in the mirror file to the EEPROM and deletes the\n"
     "mirror.  Only the runs of bytes that differ from what the EEPROM holds are\n"
     "written (the snapshot taken with the mirror tells, or a read of the whole\n"
     "EEPROM), then everything written is read back and compared; a mismatch\n"
     "writes the whole image once more, and if that does not take either the\n"
     "commit fails with the mirror kept.  --dry-run shows what would be written\n"
     "and the changes by name, changing nothing; --full writes the whole image (for\n"
     "a part known to be replaced).  With --image there is nothing to commit: every\n"
     "command that changes something writes into the file when it ends.  Warns when\n"
     "the MCU (--dev N, default 0) holds other calibration values than those\n"
     "committed; with --require-mcu it commits nothing then and exits 4.  A read-back\n"
     "that does not match exits 4 too.\n",
     kOptionDryRun | kOptionFull | kOptionDev | kOptionRequireMcu, true, run_commit},
    {"diff", "[--exit-code]", "the mirror's pending changes against the EEPROM",
     "Shows the runs of bytes a commit would write, as 'commit --dry-run' does, and\n"
     "inside each run what differs from the EEPROM, by name: header fields,\n"
     "parameter fields (with the value the mirror holds), data blocks, and raw byte\n"
     "ranges for anything else.  Changes nothing.  With --exit-code, exits 4 when\n"
     "changes are pending (not 1, which means a failure).  With --json, one object\n"
     "with the lists.\n",
     kOptionExitCode, true, run_diff},
    {"discard", "[--yes] [--force]", "throw the changes not yet committed away",
     "Removes the mirror file and with it every change not yet committed: the\n"
     "EEPROM stays as it is.  Asks for --yes, or for a confirmation at a terminal,\n"
     "when the mirror holds changes.  Also removes a mirror of the wrong size.\n"
     "While an interrupted commit has left the EEPROM partly written, the mirror\n"
     "may be the only whole image: discard refuses, and 'commit' finishes the\n"
     "commit; --force discards all the same (show then says the EEPROM may be\n"
     "torn; verify or a restore of a backup is the way out).\n",
     kOptionYes | kOptionForce, true, run_discard},
    {"backup", "[--from eeprom|mirror] FILE|-", "the raw image into FILE",
     "Writes the raw EEPROM image to FILE in one step (a temporary file renamed into\n"
     "place), or to standard output when FILE is -: with --from mirror (the\n"
     "default) the mirror while it holds changes not yet committed, else the EEPROM\n"
     "node; with --from eeprom the EEPROM node itself, whatever the mirror holds;\n"
     "with --image the image file.  The line printed names the source.  Makes no\n"
     "mirror.  FILE may not be the image file, the EEPROM node or the mirror.\n",
     kOptionFrom, true, run_backup},
    {"restore", "FILE [--yes]", "a raw image from FILE into the mirror",
     "Puts the raw image in FILE into the mirror (or the image file with --image),\n"
     "to be written to the EEPROM with 'commit'.  FILE must hold exactly the\n"
     "EEPROM's size; an image that is not formatted needs --yes, and so does one\n"
     "whose serialnumber or front_serialnumber differs from the part's (an image of\n"
     "another part would give this one that part's identity; a part with neither\n"
     "set takes any image).  Verify then runs on the result and prints its outcome;\n"
     "a block that does not match its checksum makes the exit status 4.\n",
     kOptionYes, true, run_restore},
    {"import", "[--replace] dpc|acc-cal|misc FILE | param FILE --used N",
     "a block or the whole parameter block into the image",
     "Imports FILE (- for standard input) as the DPC, acc-cal or misc block: it is\n"
     "placed after the blocks present and its MD5 recorded.  A block present already\n"
     "is replaced only with --replace: the data area is rebuilt, the other blocks and\n"
     "every field kept.  'import param FILE --used N' replaces the whole parameter\n"
     "block (at most 524 bytes, the rest zero) with N parameter bytes in use (0 to\n"
     "48).  Standard input is read only as far as the block can take: more is\n"
     "refused without reading the rest.  The change goes to the mirror; 'commit'\n"
     "writes it.\n",
     kOptionUsed | kOptionReplace, true, run_import},
    {"remove", "dpc|acc-cal|misc", "remove one block, keeping the rest",
     "Removes the block and rebuilds the data area: the other blocks move up, every\n"
     "field and the parameter block stay.  A kept block that no longer matches its\n"
     "checksum stops it.  The change goes to the mirror; 'commit' writes it.\n",
     0, true, run_remove},
    {"export", "dpc|acc-cal|misc|param [FILE|-]", "copy a block out of the image",
     "Writes the block's bytes to FILE, or to standard output when FILE is - or\n"
     "missing.  For param, the 524-byte parameter block, and the bytes in use are\n"
     "reported for a later 'import param --used N'.  FILE may not be the image\n"
     "file, the EEPROM node or the mirror.\n",
     0, true, run_export},
    {"checksum", "dpc|acc-cal|misc", "the MD5 the header records for a block",
     "Prints the checksum recorded when the block was imported: the MD5 of its\n"
     "file as 32 hex digits.\n",
     0, true, run_checksum},
    {"verify", "", "check every block against its recorded MD5",
     "Recomputes the MD5 of every present block from the image and compares it with\n"
     "the checksum in the header.  Prints one line per block; exits 4 when any block\n"
     "does not match.\n",
     0, true, run_verify},
    {"mcu", "read|magic|write [--dev N]", "the lens MCU's calibration registers",
     "read:  the MCU's calibration temperature and offsets, beside the values of the\n"
     "       mirror (changes pending) or of the EEPROM\n"
     "magic: the MCU's register-layout marker\n"
     "write: bring the MCU in step with those five calibration values (written\n"
     "       only when they differ)\n"
     "--dev N selects the MCU (0 to 255, default 0).  With --image, only a simulated\n"
     "MCU named by LENSUNIT_COMM_SIM_STATE=FILE is used.\n",
     kOptionDev, true, run_mcu},
    {"batch", "[--dry-run] [--commit] [--mcu-write N] FILE|-",
     "run a script of commands as one change",
     "Runs the commands in FILE (- for standard input), one a line, in this one\n"
     "process under one exclusive lock on the EEPROM, as one change: a line that\n"
     "fails stops the script (its number and text are named) and the mirror stays\n"
     "as it was before the script; otherwise every change reaches the mirror\n"
     "together at the end.  A line holds a command and its words as on the command\n"
     "line after the global options, which come from the batch command line only;\n"
     "words split as a shell splits them, with '...', \"...\" and backslash, but\n"
     "nothing is expanded; # starts a comment; blank lines are skipped.  Lines may\n"
     "be set, apply, import (--replace), remove, format, erase, restore and the\n"
     "reading commands (show, get, dump, stat, map, verify, export, checksum,\n"
     "mcu read, mcu magic), which see the script's changes so far; commit, discard\n"
     "and mcu write are not lines.  A script read from standard input may not read\n"
     "standard input itself (apply -, import KIND -).\n"
     "--dry-run checks every line against the image in memory and says what the\n"
     "script would change, writing nothing.  --mcu-write N then brings the lens MCU\n"
     "N in step (a failure keeps the mirror's changes and exits 1), and --commit\n"
     "commits the mirror to the EEPROM.\n",
     kOptionDryRun | kOptionCommit | kOptionMcuWrite, true, run_batch},
    {"sim", "create|fault|show|run DIR ...", "lay out a simulated camera and make it fail",
     "sim create DIR: creates under DIR an erased (0xFF) EEPROM node for --bus\n"
     "(default 2) of --size bytes (default 2048), the mirror directory lib/persistent,\n"
     "the camera device dev/cam0 and a fresh simulated MCU (sim/mcu.state).  Use it\n"
     "with --root DIR.\n"
     "sim fault DIR mcu=silent|nack|slow eeprom=readonly|short-read|fail-after=N:\n"
     "sets the faults the camera shows (one of each); sim fault DIR clear clears\n"
     "them.  The MCU's fault is in its state file, so every program that drives\n"
     "this MCU meets it; the EEPROM's only under sim run.\n"
     "sim run DIR -- PROGRAM [ARGS...]: runs PROGRAM (working on DIR, e.g.\n"
     "'lensunit-eeprom --root DIR ...') with the faults, and records each EIS switch.\n"
     "sim show DIR: the faults set and the EIS switches recorded.\n",
     0, false, run_sim},
    {"help", "[COMMAND]", "this help, or a command's", "Prints the help, or the help of COMMAND.\n",
     0, false, run_help},
};

}  // namespace

// Hands out a view of the table, not a copy. The array has static storage, so the span and any
// pointer or reference to one of its rows stay usable until the program ends, and nobody has to
// free them. print_global_help walks this span from front to back, so moving a row moves its entry
// in the printed help, and a row added to the table is listed without a change there.
std::span<const Command> all_commands() { return kCommands; }

// Compares two bit masks: the option bits given on the command line (options.command_options) and
// the bits that the command's table row allows (command.options). The option bits are tested first
// and the camera options after them, and the first misfit ends the check, so a command line with
// several mistakes has just one of them reported. A row whose mask is 0, such as the one for show,
// refuses each option bit that is set. Neither argument is changed, so the check can be repeated.
int check_command_options(const Command &command, const Options &options) {
    // Goes through the mask one bit at a time, although a single test of the given bits against
    // the inverted allowed bits would also find a misfit, because the message has to name one
    // option and so needs one bit by itself. The walk starts at the lowest bit: when two options
    // do not fit, the one with the lower bit is named, whatever their order on the command line. A
    // bit set by nobody costs one pass and is skipped.
    for (unsigned bit = 0; bit < 32; ++bit) {
        // The shifted 1 is unsigned so that the last pass, a shift by 31, gives an ordinary value
        // with the top bit set and does not run into the sign bit of an int. The shift count must
        // stay below the width of the type, which is why the loop stops before 32.
        unsigned option = 1u << bit;
        // Both halves are needed: a bit that is allowed but was not given is no error, since
        // options may be left out, and a bit that was given is an error only when the row lacks
        // it. For commit, whose row holds kOptionDryRun, kOptionFull, kOptionDev and
        // kOptionRequireMcu, a set kOptionDryRun makes the second half false and passes, while a
        // set kOptionYes makes both halves true and is refused. An option that a command newly
        // accepts must therefore be added to its row, or it is turned away here.
        if ((options.command_options & option) && !(command.options & option)) {
            // The format string supplies the two dashes, so command_option_name has to give the
            // bare word. For checksum, whose mask is 0, and an option named yes, the message reads
            // "checksum does not take --yes". What usage_error returns becomes the result of the
            // check, which ends at this point with the later bits untested.
            return usage_error("%s does not take --%s", command.name, command_option_name(option));
        }
    }
    // In the table, uses_camera is false for sim and help alone, so for the other rows this test
    // ends at its first operand. Only root and image are looked at: --bus and --size must get
    // through, because the help of sim create offers both. An option counts as given when its
    // string is not empty, so these two need no bit in the command mask and are not seen by the
    // loop above.
    if (!command.uses_camera && (!options.root.empty() || !options.image.empty())) {
        // One message covers both options and does not tell which of the two was present: help
        // with an image named gives "help does not take --root or --image", and with a root
        // directory it gives the same text.
        return usage_error("%s does not take --root or --image", command.name);
    }
    // Reached only when each option bit given is in the command's mask and the camera options suit
    // the command. Success here means that there is nothing to object to; command.run has not been
    // called, and the words after the command's name have not been looked at.
    return kExitSuccess;
}

// Searches the same table that all_commands exposes, so one row is enough to make a command both
// listed in the help and found by name. The table keeps ownership of the row behind the returned
// pointer, and the caller must not delete it. check_command_options and print_command_help take
// the row by reference, so a caller has to make sure the pointer is not null before passing the
// row on to them.
const Command *find_command(std::string_view name) { return find_by_name(kCommands, name); }

}  // namespace lensunit::tool
