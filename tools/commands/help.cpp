// SPDX-License-Identifier: MIT
#include "help.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fields.h"
#include "lensunit_eeprom.h"
#include "numbers.h"
#include "output.h"

#ifndef LENSUNIT_TOOL_VERSION
// Used only when the build defines no version itself. A definition from the build must be a string
// literal, because print_version passes it to a %s.
#define LENSUNIT_TOOL_VERSION "unknown"
#endif

namespace lensunit::tool {

namespace {

// Kept apart from kOtherOptions because it is printed in two places: in the global help and in the
// help of each command with uses_camera set.
constexpr const char *kCameraOptions =
    "  --bus N        I2C bus of the EEPROM (default 2)\n"
    "  --size BYTES   EEPROM size (default: the size the EEPROM node reports; a\n"
    "                 size the node contradicts needs --force-size; an image file\n"
    "                 over 16 MiB needs --size naming its size)\n"
    "  --force-size   use --size even where the EEPROM node reports another\n"
    "  --root DIR     work on the simulated camera under DIR (see 'sim create')\n"
    "  --image FILE   work on an EEPROM dump file: its size is the file's, and a\n"
    "                 command that changes something writes the result into it\n"
    "  --wait SECONDS how long to wait while another command works on the same\n"
    "                 EEPROM (default 10)\n";

constexpr const char *kOtherOptions =
    "  --json         print JSON wherever a command reports something, and each\n"
    "                 error as a JSON object on standard error\n"
    "  --quiet        no progress line (drawn on a terminal while a step reads or\n"
    "                 writes the whole of a large EEPROM) and no advice lines\n"
    "  -v, --verbose  say each step on standard error, with its transfer counts\n"
    "  --log FILE     append every line printed (tool and library, standard\n"
    "                 output and error) to FILE, each with its time\n"
    "  -h, --help     this help; after a command, the command's help\n"
    "  -V, --version  versions of the tool, the library and the header format\n";

// An empty synopsis adds nothing, not even a blank, so "stat" stays at 4 characters.
// print_global_help picks its layout by this length. The synopsis may be empty but not null, as
// its first character is read.
std::string command_line(const Command &command) {
    std::string line = command.name;
    if (command.synopsis[0] != '\0') line += std::string(" ") + command.synopsis;
    return line;
}

std::string field_names() {
    std::string names;
    for (const Field &field : all_fields()) {
        if (!names.empty()) names += ", ";
        names += field.name;
    }
    // The marker field is not a row of all_fields, so it has to be added by hand to appear in the
    // list.
    return names + ", " + marker_field().name;
}

// Wraps a comma-separated list at about 76 columns with an indent.
void print_list(const char *title, const std::string &list) {
    std::printf("%s\n ", title);
    std::size_t column = 1;
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find(", ", start);
        // The item keeps its comma and loses the blank after it. For "site_id, optics" the
        // separator is found at 7, the item is the 8 characters "site_id,", and the next search
        // starts at 9. The last item has no separator and runs to the end.
        std::string item = list.substr(start, end == std::string::npos ? end : end + 1 - start);
        // The width is tested before printing and counts the blank in front of the item, so an
        // item is moved to the next line whole and is not split, even if it is longer than a line.
        if (column + item.size() + 1 > 78) {
            std::printf("\n ");
            column = 1;
        }
        std::printf(" %s", item.c_str());
        column += item.size() + 1;
        // Without the test for npos, adding 2 would wrap round to 1 and the loop would print the
        // list again without end.
        start = end == std::string::npos ? list.size() : end + 2;
    }
    std::printf("\n");
}

// The version of the library actually loaded, which can differ from the
// tool's, and the file it was loaded from.
std::string loaded_library_version() {
    std::string version = lensunit_eeprom_version();
    Dl_info info{};
    // dladdr returns 0 when it cannot match the address to a loaded object. The version is then
    // reported without a path.
    if (dladdr(reinterpret_cast<void *>(&lensunit_eeprom_version), &info) == 0 ||
        info.dli_fname == nullptr) {
        return version;
    }
    // Follows symbolic links to the real file. Given a null buffer, realpath allocates the result,
    // so it must be freed, and only after path has copied it. When it fails, the name from dladdr
    // is used, and free accepts the null.
    char *real = realpath(info.dli_fname, nullptr);
    std::string path = real != nullptr ? real : info.dli_fname;
    std::free(real);
    return version + " (" + path + ")";
}

}  // namespace

// Commands and fields come from their tables, so new rows appear by themselves. The exit status
// list is fixed text and has to be kept in step by hand.
void print_global_help() {
    std::printf(
        "Usage: %s [OPTIONS] COMMAND [ARGS]\n"
        "\n"
        "Reads and changes the calibration EEPROM of the camera's lens unit: on the\n"
        "camera itself, on a simulated camera (--root) or on an EEPROM dump (--image).\n"
        "Changes go to the mirror file of the EEPROM and reach the EEPROM itself with\n"
        "'commit'; 'discard' throws them away.  A command that only reads leaves no\n"
        "mirror behind.\n"
        "\n"
        "Commands:\n",
        kToolName);
    for (const Command &command : all_commands()) {
        std::string line = command_line(command);
        // The left column is 26 wide. "checksum dpc|acc-cal|misc" has 25 characters and shares a
        // line with its summary; the longer export line stands alone, and an empty padded string
        // puts its summary below in the same column.
        if (line.size() <= 26) {
            std::printf("  %-26s %s\n", line.c_str(), command.summary);
        } else {
            std::printf("  %s\n  %-26s %s\n", line.c_str(), "", command.summary);
        }
    }
    std::printf("\nOptions:\n%s%s\n", kCameraOptions, kOtherOptions);
    print_list("Fields:", field_names());
    std::printf("\nNumbers: %s.\n", kNumberForms);
    std::printf(
        "\n"
        "Exit status, the same for every command:\n"
        "  0  success\n"
        "  1  the operation failed\n"
        "  2  a usage error, or an input file that cannot be used (nothing changed)\n"
        "  3  busy: another command held the EEPROM longer than --wait (nothing changed)\n"
        "  4  a check failed: verify or a commit's read-back found a mismatch, diff\n"
        "     --exit-code found pending changes, commit --require-mcu found the MCU\n"
        "     out of step\n"
        "With --json, each error on standard error carries a stable \"code\" (io, busy,\n"
        "not-formatted, verify-mismatch, ...; listed in the manual).\n"
        "Run '%s help COMMAND' for a command's details.\n",
        kToolName);
}

void print_command_help(const Command &command) {
    // The details are passed as an argument and not as the format, so a percent sign in them would
    // print as it is. They must end in a newline, because the next section starts right after
    // them.
    std::printf("Usage: %s [OPTIONS] %s\n\n%s", kToolName, command_line(command).c_str(),
                command.details);
    // The string_view makes this a comparison of the text; comparing the bare pointers would not
    // do that.
    if (std::string_view(command.name) == "get" || std::string_view(command.name) == "set") {
        std::printf("\n");
        print_list("Fields:", field_names());
        print_list("Optics:", optics_names());
    }
    if (command.uses_camera) {
        std::printf("\nOptions:\n%s", kCameraOptions);
        std::printf("  --json         print JSON where the command prints data\n");
    } else if (std::string_view(command.name) == "sim") {
        std::printf(
            "\nOptions:\n"
            "  --bus N        I2C bus of the EEPROM (default 2)\n"
            "  --size BYTES   EEPROM size (default 2048)\n");
    }
}

void print_version() {
    uint16_t format = lensunit_eeprom_get_libversion();
    std::printf("%s %s\n", kToolName, LENSUNIT_TOOL_VERSION);
    std::printf("library %s\n", loaded_library_version().c_str());
    // The high byte is the major number and the low byte the minor one: 0x0102 prints as 1.2.
    std::printf("header format %d.%d\n", format >> 8, format & 0xFF);
}

}  // namespace lensunit::tool
