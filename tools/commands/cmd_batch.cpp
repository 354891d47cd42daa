// SPDX-License-Identifier: MIT
// batch: a script of tool commands run in one process, under one exclusive
// lock, as one change of the image.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "batch_dry_run.h"
#include "batch_result.h"
#include "command_input.h"
#include "commands.h"
#include "lensunit_eeprom.h"
#include "output.h"
#include "progress.h"
#include "script_words.h"
#include "session.h"

namespace lensunit::tool {

namespace {

// One script line that has words. parse_script fills the number, text and words, check_line adds
// the options and the command, and run_lines then works from those two alone, keeping the number
// and text for error messages.
struct Line {
    int number;
    std::string text;
    std::vector<std::string> words;
    Options options;  // the line's own, with the batch's global options
    // Null until check_line has found the command. run_lines calls through it without a test, so a
    // line may join the list only after check_line returned kExitSuccess.
    const Command *command = nullptr;
};

// Reads words[0] without a test, so the caller must skip blank lines first. A bare "mcu" is
// refused, since mcu passes only with read or magic after it.
bool allowed(const std::vector<std::string> &words) {
    const std::string &name = words[0];
    for (const char *line_command : {"set", "apply", "import", "remove", "format", "erase", "restore",
                                     "show", "get", "dump", "stat", "map", "verify", "export",
                                     "checksum", "diff"}) {
        if (name == line_command) return true;
    }
    return name == "mcu" && words.size() > 1 && (words[1] == "read" || words[1] == "magic");
}

// The reason and the line's text go in as %s arguments, so a percent sign in a script is never
// taken for a format.
int line_error(const Line &line, const char *why) {
    return usage_error("line %d: %s: %s", line.number, printable(line.text).c_str(), why);
}

// The line's options must name no global option: those come from the
// batch's own command line.
bool names_no_global_option(const Options &options) {
    // A freshly built Options supplies the defaults for bus and wait, so they need not be written
    // down a second time here.
    Options plain;
    return options.bus == plain.bus && !options.size && !options.force_size &&
           options.root.empty() && options.image.empty() && !options.json && !options.help &&
           !options.version && options.wait == plain.wait;
}

// Must run after names_no_global_option has looked at the line's options, because it overwrites
// the very fields that check reads. The line's words and command options stay its own. A new
// global option has to be added both here and in that check.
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
    // commit and mcu write are caught ahead of the general refusal, so that the message can name
    // the batch option that does the same work.
    if (name == "commit") return line_error(line, "commit is not a line; give batch --commit");
    if (name == "mcu" && line.words.size() > 1 && line.words[1] == "write")
        return line_error(line, "mcu write is not a line; give batch --mcu-write N");
    if (!allowed(line.words)) return line_error(line, "not a command a script may run");
    // parse_options takes an argument vector like main's, so the tool's name goes in front: the
    // line "get x" is parsed as three words, kToolName, "get" and "x".
    std::vector<std::string> argv_words{kToolName};
    argv_words.insert(argv_words.end(), line.words.begin(), line.words.end());
    std::vector<char *> argv;
    // These pointers lead into the strings of argv_words, which must not grow or shrink from here
    // until parsing is done.
    for (std::string &word : argv_words) argv.push_back(word.data());
    auto parsed = parse_options(static_cast<int>(argv.size()), argv.data());
    if (!parsed) return line_error(line, "its options are wrong (see above)");
    if (!names_no_global_option(*parsed))
        return line_error(line, "global options come from the batch command line only");
    line.command = find_command(parsed->words[0]);
    if (line.command == nullptr) return line_error(line, "unknown command");
    if (check_command_options(*line.command, *parsed) != kExitSuccess)
        return line_error(line, "its options are wrong (see above)");
    // The script has already been taken from standard input at this point, so "-" cannot serve as
    // a data file as well. The search starts at 1 to pass over the command's own name.
    if (script_on_stdin && (name == "apply" || name == "import")) {
        for (std::size_t i = 1; i < parsed->words.size(); ++i)
            if (parsed->words[i] == "-")
                return line_error(line, "the script comes from standard input, so no line may read it");
    }
    // Moved only once the last check has passed; parsed must not be read below this.
    line.options = std::move(*parsed);
    take_global_options(line.options, batch);
    return kExitSuccess;
}

// Checks the whole script and runs none of it. The first bad line ends the work with its status,
// and lines may then hold the good ones before it, so the caller must drop the list on failure.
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
        // Skipped before check_line, which reads the first word without asking whether there is
        // one.
        if (words->empty()) continue;
        line.words = std::move(*words);
        if (int status = check_line(line, batch, on_stdin); status != kExitSuccess) return status;
        lines.push_back(std::move(line));
    }
    return kExitSuccess;
}

// Names the line that failed under the kind of its own failure, so that the
// last error a script reads says what went wrong and where.
int stopped_at(const Line &line, int status) {
    ErrorKind kind = last_failure_kind();
    std::string text = "line " + std::to_string(line.number) + ": " + printable(line.text) +
                       ": failed; the script stopped and nothing was changed";
    failure_with(kind, text, {{"line", line.number}});
    // The failed command's own status is handed back, so batch exits as that command would have.
    return status;
}

// Runs the lines in order inside the session's transaction, counting those
// that ran; the status of the first that fails, with its number and text
// named.
int run_lines(const std::vector<Line> &lines, BatchResult &result) {
    for (const Line &line : lines) {
        // The arguments are the parsed words after the command's name: "set", "a", "b" gives "a"
        // and "b". check_line found the command by the first word, so begin() + 1 is valid.
        Invocation invocation{line.options, {line.options.words.begin() + 1, line.options.words.end()}};
        // Usage messages belong to the line's command while it runs. Both ways out of this
        // function set the name back to "batch", so that later messages are not put down to the
        // last line.
        set_usage_command(line.command->name);
        int status = line.command->run(invocation);
        // Empties the stdio buffer, so that this line's output is out before the next line runs or
        // stopped_at reports.
        std::fflush(stdout);
        if (status != kExitSuccess) {
            set_usage_command("batch");
            result.failed = BatchStep::Line;
            result.failed_line = line.number;
            // Saved before stopped_at reports a further failure.
            result.kind = last_failure_kind();
            return stopped_at(line, status);
        }
        // Counts successes only: when the third line fails, run is 2.
        ++result.run;
    }
    set_usage_command("batch");
    return kExitSuccess;
}

// The bytes of a file, empty when there is none.
std::vector<uint8_t> file_bytes(const std::string &path) {
    // A stream that failed to open yields no characters, so the two iterators meet at once and the
    // vector is empty.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A failure of a step after the lines; the result says what it left.
int step_failed(BatchResult &result, BatchStep step, int status) {
    result.failed = step;
    result.kind = last_failure_kind();
    return status;
}

int commit_after_batch(const Session &session, BatchResult &result, bool json) {
    lensunit_commit_report report{};
    int committed = lensunit_eeprom_commit(session.bus(), 0, &report);
    // Called before the result is tested, so a failed commit gives its details as well.
    verbose_commit(report);
    if (committed != 0) {
        int status = failure(from_library(), "the script's changes are in %s but the commit failed",
                             session.mirror().c_str());
        // Tells a commit that broke off midway from other failures; close_batch gets this through
        // the result.
        result.partly_written = session.commit_interrupted();
        return step_failed(result, BatchStep::Commit, status);
    }
    result.committed = true;
    if (!json) {
        std::printf("committed %u byte%s in %u run%s to %s, read back and checked\n",
                    report.bytes_written, report.bytes_written == 1 ? "" : "s", report.runs,
                    report.runs == 1 ? "" : "s", session.node().c_str());
    }
    return kExitSuccess;
}

// The lines, and what follows them inside the transaction: the dry run's
// account or the MCU write.  The transaction is still open on return.
int run_script(Session &session, const std::vector<Line> &lines, const Options &options,
               BatchResult &result) {
    // The state before must be taken before run_lines, as the lines change what picture and
    // raw_image read. Other runs skip the cost.
    std::optional<Picture> before;
    if (result.dry_run) before = picture(session.total_size());
    RawImage raw_before = result.dry_run ? raw_image(session) : RawImage{};
    if (int status = run_lines(lines, result); status != kExitSuccess) return status;
    if (result.dry_run) {
        // The lines really ran inside the transaction, so a second picture shows their effect.
        // run_batch then ends the batch with false, whatever the status.
        auto after = picture(session.total_size());
        if (!before || !after) return step_failed(result, BatchStep::Store, failure("cannot read the parameter block"));
        if (!options.json)
            std::printf("dry run of %s; the script would change:\n",
                        count_of(lines.size(), "line").c_str());
        result.changes = report_dry_run(*before, *after, options.json);
        report_raw_changes(raw_before, raw_image(session), options.json, result.changes);
        return kExitSuccess;
    }
    if (options.command_options & kOptionMcuWrite) {
        // Set before the call, so that a write that fails partway is still reported as having
        // touched the MCU.
        result.mcu_written = true;  // from its first register on
        if (int status = session.mcu_write_in_batch(options.mcu_write_dev); status != kExitSuccess)
            return step_failed(result, BatchStep::McuWrite, status);
    }
    return kExitSuccess;
}

}  // namespace

// The order matters: options are checked first, then the whole script is read and checked, and
// only then does the batch begin. A mistake in the last line is thus found before the first one
// runs. After begin_batch, each way out goes through end_batch and close_batch.
int run_batch(const Invocation &invocation) {
    if (invocation.args.size() != 1) return usage_error("batch needs one FILE (or - for standard input)");
    const Options &options = invocation.options;
    unsigned given = options.command_options;
    bool dry_run = given & kOptionDryRun;
    bool commit = given & kOptionCommit;
    bool mcu_write = given & kOptionMcuWrite;
    if (dry_run && (commit || mcu_write))
        return usage_error("--dry-run writes nothing: it takes no --commit or --mcu-write");
    if (mcu_write) {
        if (int status = check_mcu_beside_image(options, "batch --mcu-write"); status != kExitSuccess)
            return status;
    }
    const std::string &file = invocation.args[0];
    auto text = take_input(file, InputSource::AnyFile, "a script");
    if (!text) return exit_status(last_failure_kind());
    std::vector<Line> lines;
    if (int status = parse_script(*text, options, file == "-", lines); status != kExitSuccess)
        return status;

    Session session(options);
    if (int status = session.begin_batch(); status != kExitSuccess) return status;
    BatchResult result;
    result.lines = lines.size();
    result.dry_run = dry_run;
    result.image = session.image_mode();
    result.place = session.changed_place();
    result.node = session.node();
    result.mcu_dev = options.mcu_write_dev;
    // Read inside the batch but before its first line, to be compared with the bytes after
    // end_batch.
    std::vector<uint8_t> start = file_bytes(session.mirror());
    // In a dry run, run_export asks output_files_held() and then only tells what it would write.
    // The hold is lifted straight after the lines, on success and failure alike.
    hold_output_files(dry_run);
    int status = run_script(session, lines, options, result);
    hold_output_files(false);
    // A dry run ends here even when every line succeeded, with the same end_batch(false) as a
    // failed script.
    if (status != kExitSuccess || dry_run) {
        session.end_batch(false);
        return close_batch(result, options.json, status);
    }
    if (status = session.end_batch(true); status != kExitSuccess)
        return close_batch(result, options.json, step_failed(result, BatchStep::Store, status));
    std::vector<uint8_t> end = file_bytes(session.mirror());
    // An empty end means the mirror is missing or has no bytes, and that does not count as a
    // change.
    result.mirror_changed = !end.empty() && end != start;
    if (status = session.image_after_batch(); status != kExitSuccess)
        return close_batch(result, options.json, step_failed(result, BatchStep::Store, status));
    // The commit writes what the mirror holds, changes from before the script too.
    if (commit && !session.image_mode() && ::access(session.mirror().c_str(), F_OK) == 0)
        status = commit_after_batch(session, result, options.json);
    return close_batch(result, options.json, status);
}

}  // namespace lensunit::tool
