/* SPDX-License-Identifier: MIT */
// The command line: global options, the options a command takes, and the
// command's words.  The global options come first; after the command, its own
// options and the global ones may stand among its words.  "--" ends the
// options.  A command's option given before the command is accepted too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lensunit::tool {

// Options that only some commands take.
enum CommandOption : unsigned {
    kOptionYes = 1u << 0,      // --yes
    kOptionUsed = 1u << 1,     // --used N
    kOptionDev = 1u << 2,      // --dev N
    kOptionDryRun = 1u << 3,   // --dry-run
    kOptionFull = 1u << 4,     // --full
    kOptionReplace = 1u << 5,  // --replace
    kOptionExitCode = 1u << 6,    // --exit-code
    kOptionRequireMcu = 1u << 7,  // --require-mcu
    kOptionCommit = 1u << 8,      // --commit (batch)
    kOptionMcuWrite = 1u << 9,    // --mcu-write N (batch)
    kOptionForce = 1u << 10,      // --force (discard)
    kOptionFrom = 1u << 11,       // --from eeprom|mirror (backup)
    kOptionEnv = 1u << 12,        // --env (get)
};

inline constexpr int kDefaultBus = 2;
inline constexpr int16_t kDefaultDev = 0;
inline constexpr unsigned kDefaultWait = 10;

struct Options {
    int bus = kDefaultBus;
    std::optional<uint32_t> size;
    bool force_size = false;  // --size may differ from the node's own size
    std::string root;         // empty: the camera's own paths
    std::string image;        // empty: not an image file
    bool json = false;
    bool quiet = false;  // no progress line, no advice lines
    bool help = false;
    bool version = false;
    bool yes = false;
    uint32_t used = 0;
    int16_t dev = kDefaultDev;
    int16_t mcu_write_dev = kDefaultDev;  // batch --mcu-write N
    unsigned wait = kDefaultWait;  // seconds to wait for another command's lock
    bool dry_run = false;
    bool full = false;
    bool env = false;      // get --env: NAME=VALUE lines for a POSIX shell
    bool verbose = false;  // -v: each step and its transfer counts
    std::string log;       // --log FILE: every line printed, timestamped, appended
    std::string from = "mirror";  // what backup copies
    unsigned command_options = 0;    // CommandOption bits given
    std::vector<std::string> words;  // the command and its arguments
};

// The long name of a CommandOption bit ("yes" for kOptionYes).
const char *command_option_name(unsigned option);

// Parses the arguments; on a usage error says what is wrong and returns nullopt.
std::optional<Options> parse_options(int argc, char **argv);

}  // namespace lensunit::tool
