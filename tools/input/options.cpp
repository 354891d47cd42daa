// SPDX-License-Identifier: MIT
#include "options.h"

#include <getopt.h>

#include <climits>
#include <cstring>
#include <string_view>

#include "commands/commands.h"
#include "lensunit_eeprom.h"
#include "numbers.h"
#include "output.h"

namespace lensunit::tool {

namespace {

// Largest EEPROM the library accepts.
constexpr int64_t kLargestSize = INT32_MAX;
// The named fields take the 48 bytes between the user area's base and the
// data area; an imported parameter block cannot have more of them in use.
constexpr int64_t kLargestUsed = DATA_AREA_START - USER_AREA_BASE;
// The MCU is named by one byte on the bus.
constexpr int64_t kLargestDev = 255;

// getopt_long's value for each option: the letter of those with a short form.
enum OptionId : int {
    kHelp = 'h',
    kVersion = 'V',
    kYes = 'y',
    kVerbose = 'v',
    kBus = 256,
    kSize,
    kRoot,
    kImage,
    kJson,
    kUsed,
    kDev,
    kForceSize,
    kReplace,
    kWait,
    kDryRun,
    kFull,
    kExitCode,
    kRequireMcu,
    kCommit,
    kMcuWrite,
    kForce,
    kQuiet,
    kFrom,
    kEnv,
    kLog,
};

// A word that is no option, in getopt_long's return-in-order mode.
constexpr int kWord = 1;

struct OptionRow {
    const char *name;
    int has_arg;
    int id;
    unsigned command_option;  // the CommandOption bit; 0 for a global option
};

// Every option.  A new one needs a row here, a case in apply_option and, when
// only some commands take it, a CommandOption bit named in their table rows.
constexpr OptionRow kOptionRows[] = {
    {"bus", required_argument, kBus, 0},
    {"size", required_argument, kSize, 0},
    {"force-size", no_argument, kForceSize, 0},
    {"root", required_argument, kRoot, 0},
    {"image", required_argument, kImage, 0},
    {"json", no_argument, kJson, 0},
    {"help", no_argument, kHelp, 0},
    {"version", no_argument, kVersion, 0},
    {"yes", no_argument, kYes, kOptionYes},
    {"used", required_argument, kUsed, kOptionUsed},
    {"dev", required_argument, kDev, kOptionDev},
    {"replace", no_argument, kReplace, kOptionReplace},
    {"wait", required_argument, kWait, 0},
    {"dry-run", no_argument, kDryRun, kOptionDryRun},
    {"full", no_argument, kFull, kOptionFull},
    {"exit-code", no_argument, kExitCode, kOptionExitCode},
    {"require-mcu", no_argument, kRequireMcu, kOptionRequireMcu},
    {"commit", no_argument, kCommit, kOptionCommit},
    {"mcu-write", required_argument, kMcuWrite, kOptionMcuWrite},
    {"force", no_argument, kForce, kOptionForce},
    {"quiet", no_argument, kQuiet, 0},
    {"from", required_argument, kFrom, kOptionFrom},
    {"env", no_argument, kEnv, kOptionEnv},
    {"verbose", no_argument, kVerbose, 0},
    {"log", required_argument, kLog, 0},
};

constexpr unsigned kEveryCommandOption = ~0u;

const OptionRow *row_by_id(int id) {
    for (const OptionRow &row : kOptionRows) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

const OptionRow *row_by_name(std::string_view name) {
    for (const OptionRow &row : kOptionRows) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

// The tables getopt_long takes for the global options and the command
// options in mask.
struct OptionTable {
    std::vector<option> longs;
    std::string shorts;
};

OptionTable option_table(const char *mode, unsigned mask) {
    OptionTable table;
    // A leading ':' makes a missing value ':' rather than '?'.
    table.shorts = std::string(mode) + ":";
    for (const OptionRow &row : kOptionRows) {
        if (row.command_option != 0 && !(row.command_option & mask)) continue;
        table.longs.push_back({row.name, row.has_arg, nullptr, row.id});
        if (row.id < kBus) table.shorts += static_cast<char>(row.id);
    }
    table.longs.push_back({nullptr, 0, nullptr, 0});
    return table;
}

std::optional<int64_t> number_value(const char *name, const char *text, int64_t min, int64_t max) {
    auto value = parse_integer(text, min, max);
    if (value) return value;
    if (std::string form = number_form_problem(text); !form.empty()) {
        usage_error("invalid value '%s' for --%s: %s", text, name, form.c_str());
    } else {
        usage_error("invalid value '%s' for --%s: expected a number from %lld to %lld", text, name,
                    static_cast<long long>(min), static_cast<long long>(max));
    }
    return value;
}

// Stores a number from min to max in out; false after a usage error.
template <typename T>
bool number_into(const char *name, const char *text, int64_t min, int64_t max, T &out) {
    auto number = number_value(name, text, min, max);
    if (number) out = static_cast<T>(*number);
    return number.has_value();
}

bool path_value(const char *name, const char *text, std::string &out) {
    if (text[0] == '\0') {
        usage_error("option '--%s' needs a non-empty path", name);
        return false;
    }
    out = text;
    return true;
}

// Stores one option's value; false after a usage error.
bool apply_option(const OptionRow &row, const char *value, Options &options) {
    options.command_options |= row.command_option;
    switch (row.id) {
        case kHelp: options.help = true; return true;
        case kVersion: options.version = true; return true;
        case kJson: options.json = true; return true;
        case kQuiet: options.quiet = true; return true;
        case kYes: options.yes = true; return true;
        case kForceSize: options.force_size = true; return true;
        case kReplace:
        case kExitCode:
        case kRequireMcu:
        case kCommit:
        case kForce: return true;  // the CommandOption bit says it all
        case kMcuWrite: return number_into(row.name, value, 0, kLargestDev, options.mcu_write_dev);
        case kDryRun: options.dry_run = true; return true;
        case kFull: options.full = true; return true;
        case kEnv: options.env = true; return true;
        case kVerbose: options.verbose = true; return true;
        case kLog: return path_value(row.name, value, options.log);
        case kRoot: return path_value(row.name, value, options.root);
        case kImage: return path_value(row.name, value, options.image);
        case kFrom: options.from = value; return true;
        case kBus: return number_into(row.name, value, 0, INT_MAX, options.bus);
        case kSize: {
            uint32_t size = 0;
            if (!number_into(row.name, value, DATA_AREA_START, kLargestSize, size)) return false;
            options.size = size;
            return true;
        }
        case kUsed: return number_into(row.name, value, 0, kLargestUsed, options.used);
        case kWait: return number_into(row.name, value, 0, 86400, options.wait);
        case kDev: return number_into(row.name, value, 0, kLargestDev, options.dev);
    }
    return false;
}

// The long option's name as typed: the word without "--" and "=value".
std::string_view typed_name(const char *word) {
    std::string_view name(word);
    if (name.starts_with("--")) name.remove_prefix(2);
    return name.substr(0, name.find('='));
}

int long_option_matches(std::string_view prefix, const OptionTable &table) {
    int matches = 0;
    for (const option &entry : table.longs) {
        if (entry.name != nullptr && std::string_view(entry.name).starts_with(prefix)) ++matches;
    }
    return matches;
}

// Says what was wrong with the option getopt_long refused ('?' or ':').
// command is the command whose words are being parsed, or null before it.
void refused_option(int result, const char *word, const OptionTable &table,
                    const Command *command) {
    bool long_form = std::string_view(word).starts_with("--");
    const OptionRow *row = row_by_id(optopt);
    if (result == ':') {
        usage_error("option '--%s' needs a value", row != nullptr ? row->name : "?");
        return;
    }
    if (!long_form && optopt != 0) {
        const OptionRow *other = row_by_id(optopt);
        if (command != nullptr && other != nullptr) {
            set_usage_command(command->name);
            usage_error("%s does not take --%s", command->name, other->name);
            return;
        }
        usage_error("unknown option '-%c'", optopt);
        return;
    }
    std::string name(typed_name(word));
    if (row != nullptr) {
        // A known option without a value of its own given "=value".
        usage_error("option '--%s' takes no value", row->name);
        return;
    }
    if (const OptionRow *other = row_by_name(name); other != nullptr && command != nullptr) {
        set_usage_command(command->name);
        usage_error("%s does not take --%s", command->name, other->name);
        return;
    }
    if (long_option_matches(name, table) > 1) {
        usage_error("option '--%s' is ambiguous", name.c_str());
        return;
    }
    usage_error("unknown option '--%s'", name.c_str());
}

// Runs getopt_long over argv from its start; each option goes to options,
// each word (in return-in-order mode) to words.  Returns the index of the
// first argument left unparsed, or -1 after a usage error.  dashes tells
// whether "--" ended the options.
int scan(std::vector<char *> &argv, const OptionTable &table, const Command *command,
         Options &options, bool &dashes) {
    optind = 0;  // a fresh scan
    opterr = 0;  // the tool says what is wrong itself
    int argc = static_cast<int>(argv.size()) - 1;
    dashes = false;
    for (;;) {
        int before = optind == 0 ? 1 : optind;
        int result =
            getopt_long(argc, argv.data(), table.shorts.c_str(), table.longs.data(), nullptr);
        if (result == -1) {
            dashes = optind == before + 1 && std::strcmp(argv[before], "--") == 0;
            return optind;
        }
        if (result == kWord) {
            options.words.emplace_back(optarg);
            continue;
        }
        if (result == '?' || result == ':') {
            refused_option(result, argv[optind - 1], table, command);
            return -1;
        }
        const OptionRow *row = row_by_id(result);
        if (row == nullptr || !apply_option(*row, optarg, options)) return -1;
    }
}

}  // namespace

const char *command_option_name(unsigned option) {
    for (const OptionRow &row : kOptionRows) {
        if (row.command_option == option) return row.name;
    }
    return "?";
}

std::optional<Options> parse_options(int argc, char **argv) {
    Options options;
    bool dashes = false;
    // The global options, up to the command.  A command's option before the
    // command is taken too; the command checks it later.
    std::vector<char *> all(argv, argv + argc);
    all.push_back(nullptr);
    OptionTable global = option_table("+", kEveryCommandOption);
    int next = scan(all, global, nullptr, options, dashes);
    if (next < 0) return std::nullopt;
    if (next < argc) {
        options.words.emplace_back(argv[next++]);
        // The command's words, its own options and the global ones among them.
        std::vector<char *> rest{argv[0]};
        rest.insert(rest.end(), argv + next, argv + argc);
        rest.push_back(nullptr);
        int left = 1;
        if (!dashes) {
            const Command *command = find_command(options.words[0]);
            unsigned mask = command != nullptr ? command->options : kEveryCommandOption;
            left = scan(rest, option_table("-", mask), command, options, dashes);
            if (left < 0) return std::nullopt;
        }
        for (int i = left; i + 1 < static_cast<int>(rest.size()); ++i)
            options.words.emplace_back(rest[i]);
    }
    if (!options.root.empty() && !options.image.empty()) {
        usage_error("--root and --image exclude each other");
        return std::nullopt;
    }
    return options;
}

}  // namespace lensunit::tool
