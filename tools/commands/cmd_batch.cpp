// SPDX-License-Identifier: MIT
// batch: a script of tool commands run in one process, under one exclusive
// lock, as one change of the image.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "fields.h"
#include "image_facts.h"
#include "lensunit_eeprom.h"
#include "output.h"
#include "progress.h"
#include "param_snapshot.h"
#include "script_words.h"
#include "session.h"

namespace lensunit::tool {

namespace {

// A script larger than this is no script a factory line writes.
constexpr std::size_t kLargestScript = 1 << 20;

struct Line {
    int number;
    std::string text;
    std::vector<std::string> words;
    Options options;  // the line's own, with the batch's global options
    const Command *command = nullptr;
};

bool allowed(const std::vector<std::string> &words) {
    const std::string &name = words[0];
    for (const char *line_command : {"set", "apply", "import", "remove", "format", "erase", "restore",
                                     "show", "get", "dump", "stat", "map", "verify", "export",
                                     "checksum", "diff"}) {
        if (name == line_command) return true;
    }
    return name == "mcu" && words.size() > 1 && (words[1] == "read" || words[1] == "magic");
}

int line_error(const Line &line, const char *why) {
    return usage_error("line %d: %s: %s", line.number, printable(line.text).c_str(), why);
}

// Reads fd to its end, but no more than limit + 1 bytes; false with errno
// set when a read fails.
bool read_bounded(int fd, std::size_t limit, std::string &text) {
    char piece[4096];
    while (text.size() <= limit) {
        ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(piece, static_cast<std::size_t>(n));
    }
    return true;
}

// The script's text; a larger input than a script can be is not read whole.
std::optional<std::string> read_script(const std::string &name) {
    bool from_stdin = name == "-";
    std::string shown = from_stdin ? "standard input" : name;
    int fd = from_stdin ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failure("cannot read %s: %s", shown.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    std::string text;
    bool read = read_bounded(fd, kLargestScript, text);
    int error = errno;
    if (!from_stdin) ::close(fd);
    if (!read) {
        failure("cannot read %s: %s", shown.c_str(), std::strerror(error));
        return std::nullopt;
    }
    if (text.size() > kLargestScript) {
        failure(ErrorKind::TooLarge, "%s holds more than %zu bytes: not a script", shown.c_str(),
                kLargestScript);
        return std::nullopt;
    }
    return text;
}

// The line's options must name no global option: those come from the
// batch's own command line.
bool names_no_global_option(const Options &options) {
    Options plain;
    return options.bus == plain.bus && !options.size && !options.force_size &&
           options.root.empty() && options.image.empty() && !options.json && !options.help &&
           !options.version && options.wait == plain.wait;
}

void take_global_options(Options &line, const Options &batch) {
    line.bus = batch.bus;
    line.size = batch.size;
    line.force_size = batch.force_size;
    line.root = batch.root;
    line.image = batch.image;
    line.json = batch.json;
    line.wait = batch.wait;
}

// Checks one line before anything runs; kExitSuccess or a usage error.
int check_line(Line &line, const Options &batch, bool script_on_stdin) {
    const std::string &name = line.words[0];
    if (name == "commit") return line_error(line, "commit is not a line; give batch --commit");
    if (name == "mcu" && line.words.size() > 1 && line.words[1] == "write")
        return line_error(line, "mcu write is not a line; give batch --mcu-write N");
    if (!allowed(line.words)) return line_error(line, "not a command a script may run");
    std::vector<std::string> argv_words{kToolName};
    argv_words.insert(argv_words.end(), line.words.begin(), line.words.end());
    std::vector<char *> argv;
    for (std::string &word : argv_words) argv.push_back(word.data());
    auto parsed = parse_options(static_cast<int>(argv.size()), argv.data());
    if (!parsed) return line_error(line, "its options are wrong (see above)");
    if (!names_no_global_option(*parsed))
        return line_error(line, "global options come from the batch command line only");
    line.command = find_command(parsed->words[0]);
    if (line.command == nullptr) return line_error(line, "unknown command");
    if (check_command_options(*line.command, *parsed) != kExitSuccess)
        return line_error(line, "its options are wrong (see above)");
    if (script_on_stdin && (name == "apply" || name == "import")) {
        for (std::size_t i = 1; i < parsed->words.size(); ++i)
            if (parsed->words[i] == "-")
                return line_error(line, "the script comes from standard input, so no line may read it");
    }
    line.options = std::move(*parsed);
    take_global_options(line.options, batch);
    return kExitSuccess;
}

int parse_script(const std::string &text, const Options &batch, bool on_stdin,
                 std::vector<Line> &lines) {
    std::istringstream in(text);
    std::string raw;
    for (int number = 1; std::getline(in, raw); ++number) {
        std::string error;
        auto words = split_words(raw, error);
        Line line{number, raw, {}, {}, nullptr};
        // A word is handed on as a C string: a NUL would cut it short.
        if (raw.find('\0') != std::string::npos) return line_error(line, "a NUL byte is no text");
        if (!words) return line_error(line, error.c_str());
        if (words->empty()) continue;
        line.words = std::move(*words);
        if (int status = check_line(line, batch, on_stdin); status != kExitSuccess) return status;
        lines.push_back(std::move(line));
    }
    return kExitSuccess;
}

std::string block_text(const BlockFacts &block) {
    if (!block.present()) return "absent";
    return std::to_string(block.size) + " bytes at " + std::to_string(block.offset) + ", md5 " +
           (block.checksum ? *block.checksum : std::string("unset"));
}

// What the image says, by name, for the dry run's account of the script's
// changes; taken as text at once, as some values are read from the
// library's in-memory copies.
using Picture = std::vector<std::pair<std::string, std::string>>;

std::optional<Picture> picture(uint32_t total_size) {
    auto params = take_param_snapshot();
    if (!params) return std::nullopt;
    Picture shown;
    for (const Field &field : all_fields()) {
        shown.emplace_back(field.name, field.kind == FieldKind::Marker
                                           ? marker_name(params->marker())
                                           : shown_value(field, params->block));
    }
    ImageFacts facts = read_image_facts(total_size);
    for (const BlockFacts &block : facts.blocks) shown.emplace_back(block.kind->name, block_text(block));
    shown.emplace_back("bytes_in_use", std::to_string(facts.used));
    return shown;
}

nlohmann::json report_dry_run(const Picture &before, const Picture &after, bool json) {
    nlohmann::json changes = nlohmann::json::array();
    auto change = [&](const std::string &name, const std::string &from, const std::string &to) {
        if (from == to) return;
        changes.push_back({{"name", name}, {"from", from}, {"to", to}});
        if (!json) std::printf("  %-20s %s -> %s\n", name.c_str(), from.c_str(), to.c_str());
    };
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i)
        change(before[i].first, before[i].second, after[i].second);
    return changes;
}

// Names the line that failed under the kind of its own failure, so that the
// last error a script reads says what went wrong and where.
int stopped_at(const Line &line, int status) {
    ErrorKind kind = last_failure_kind();
    std::string text = "line " + std::to_string(line.number) + ": " + printable(line.text) +
                       ": failed; the script stopped and nothing was changed";
    failure_with(kind, text, {{"line", line.number}});
    return status;
}

// Runs the lines in order inside the session's transaction; the status of
// the first that fails, with its number and text named.
int run_lines(const std::vector<Line> &lines) {
    for (const Line &line : lines) {
        Invocation invocation{line.options, {line.options.words.begin() + 1, line.options.words.end()}};
        set_usage_command(line.command->name);
        int status = line.command->run(invocation);
        std::fflush(stdout);
        if (status != kExitSuccess) {
            set_usage_command("batch");
            return stopped_at(line, status);
        }
    }
    set_usage_command("batch");
    return kExitSuccess;
}

int commit_after_batch(const Session &session, bool json) {
    lensunit_commit_report report{};
    int committed = lensunit_eeprom_commit(session.bus(), 0, &report);
    verbose_commit(report);
    if (committed != 0) {
        ErrorKind kind = from_library();
        return failure(kind, "the script's changes are in %s but the commit failed",
                       session.mirror().c_str());
    }
    if (!json) {
        std::printf("committed %u byte%s in %u run%s to %s, read back and checked\n",
                    report.bytes_written, report.bytes_written == 1 ? "" : "s", report.runs,
                    report.runs == 1 ? "" : "s", session.node().c_str());
    }
    return kExitSuccess;
}

}  // namespace

int run_batch(const Invocation &invocation) {
    if (invocation.args.size() != 1) return usage_error("batch needs one FILE (or - for standard input)");
    const Options &options = invocation.options;
    unsigned given = options.command_options;
    bool dry_run = given & kOptionDryRun;
    bool commit = given & kOptionCommit;
    bool mcu_write = given & kOptionMcuWrite;
    if (dry_run && (commit || mcu_write))
        return usage_error("--dry-run writes nothing: it takes no --commit or --mcu-write");
    const std::string &file = invocation.args[0];
    auto text = read_script(file);
    if (!text) return kExitFailure;
    std::vector<Line> lines;
    if (int status = parse_script(*text, options, file == "-", lines); status != kExitSuccess)
        return status;

    Session session(options);
    if (int status = session.begin_batch(); status != kExitSuccess) return status;
    std::optional<Picture> before;
    if (dry_run) before = picture(session.total_size());
    if (int status = run_lines(lines); status != kExitSuccess) {
        session.end_batch(false);
        return status;
    }
    if (dry_run) {
        auto after = picture(session.total_size());
        if (!before || !after) {
            session.end_batch(false);
            return failure("cannot read the parameter block");
        }
        if (!options.json) std::printf("dry run of %zu line%s; the script would change:\n", lines.size(), lines.size() == 1 ? "" : "s");
        nlohmann::json changes = report_dry_run(*before, *after, options.json);
        session.end_batch(false);
        if (options.json) print_json({{"dry_run", true}, {"lines", lines.size()}, {"changes", changes}});
        else std::printf("nothing was written\n");
        return kExitSuccess;
    }
    if (int status = session.end_batch(true); status != kExitSuccess) return status;
    if (mcu_write) {
        if (int status = session.mcu_write_after_batch(options.mcu_write_dev); status != kExitSuccess)
            return status;
    }
    if (int status = session.image_after_batch(); status != kExitSuccess) return status;
    if (!options.json) {
        std::printf("batch: %zu line%s applied as one change to %s%s\n", lines.size(),
                    lines.size() == 1 ? "" : "s", session.changed_place().c_str(),
                    commit ? "" : session.commit_hint().c_str());
    }
    if (commit && !session.image_mode()) return commit_after_batch(session, options.json);
    return kExitSuccess;
}

}  // namespace lensunit::tool
