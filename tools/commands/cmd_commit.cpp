// SPDX-License-Identifier: MIT
// commit and diff: the mirror's pending changes onto the EEPROM, or shown.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "commands.h"
#include "lensunit_eeprom.h"
#include "mcu_check.h"
#include "output.h"
#include "pending_changes.h"
#include "progress.h"
#include "session.h"

namespace lensunit::tool {

namespace {

// Carries out the commit and diff commands on top of one Session. Both go through open_on_mirror
// first, which ends the command with success when an image file is in use or no mirror exists, so
// the code after it can count on an open session with a mirror. A commit then either describes a
// dry run or checks the MCU, lets the library write, and turns the library's report into text or
// JSON. diff and the dry run list their changes from the same find_pending_changes. Once the
// session is open, each way out passes its status through session.finish and returns what that
// gives back.
bool exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

// Without the mirror's snapshot the library reads the whole EEPROM first.
const char *whole_read_notice(const Session &session) {
    // Only the presence of the snapshot file is tested; whether the library really used it is
    // known afterwards, from the report's snapshot_used. The result may be null, and the callers
    // hand it to announce_whole_part untested.
    return exists(session.mirror() + ".snapshot") ? nullptr
                                                  : "reading the whole EEPROM to compare";
}

// A session on the mirror, or the status to exit with when there is none to
// work on (said as "<none> ...").
int open_on_mirror(Session &session, const Invocation &invocation, const char *none,
                   bool &have_mirror) {
    // Cleared first, so every early return below leaves it false. Success alone does not mean
    // there is work to do: callers have to test both the status and this flag.
    have_mirror = false;
    // Decided from the options alone, before prepare, so this return has no session to finish.
    if (!invocation.options.image.empty()) {
        if (invocation.options.json) {
            print_json({{"mirror", nullptr}, {"reason", "image file"}});
        } else {
            std::printf("%s: with --image each command writes into the file\n", none);
        }
        return kExitSuccess;
    }
    // diff has already called prepare on the same session when it gets here, so prepare has to
    // stand a second call.
    if (int status = session.prepare(); status != kExitSuccess) return status;
    // Starting up without a mirror would only make one.
    if (!exists(session.mirror())) {
        if (invocation.options.json) {
            print_json({{"mirror", nullptr}, {"reason", "no mirror"}});
        } else {
            std::printf("%s: no mirror at %s\n", none, session.mirror().c_str());
        }
        return session.finish(kExitSuccess);
    }
    if (int status = session.open(); status != kExitSuccess) return status;
    have_mirror = true;
    return kExitSuccess;
}

// The members a dry run and a real commit have in common; each caller adds its own to the returned
// object. The library's integer flags become JSON booleans through the comparisons with 0.
nlohmann::json report_json(const Session &session, const lensunit_commit_report &report) {
    return {{"mirror", session.mirror()},
            {"node", session.node()},
            {"total_size", report.total_size},
            {"bytes_written", report.bytes_written},
            {"runs", report.runs},
            {"bytes_read", report.bytes_read},
            {"snapshot_used", report.snapshot_used != 0},
            {"full_copy", report.full_copy != 0}};
}

// "1 byte in 1 run", "489 bytes in 4 runs"
std::string bytes_in_runs(uint32_t bytes, uint32_t runs) {
    return count_of(bytes, "byte") + " in " + count_of(runs, "run");
}

// Runs the library's own commit with the dry-run flag added to the caller's flags, so --full shows
// in the counts just as it would in a real commit. The list of changes comes from a second,
// separate comparison.
int dry_run(Session &session, const Invocation &invocation, uint32_t flags) {
    lensunit_commit_report report{};
    std::optional<PendingChanges> pending;
    announce_whole_part(whole_read_notice(session));
    // The || stops at the first step that fails, so the changes are looked up only after the dry
    // run succeeded, and from_library() is asked straight after the failing step. Past this test
    // pending holds a value and may be dereferenced.
    if (lensunit_eeprom_commit(session.bus(), flags | LENSUNIT_COMMIT_DRY_RUN, &report) != 0 ||
        !(pending = find_pending_changes(session.bus(), session.total_size()))) {
        return session.finish(
            failure(from_library(), "cannot compare the mirror with %s", session.node().c_str()));
    }
    if (invocation.options.json) {
        nlohmann::json document = report_json(session, report);
        document["dry_run"] = true;
        document["changes"] = pending_changes_json(*pending);
        document["commit_runs"] = commit_runs_json(*pending);
        print_json(document);
    } else {
        std::printf("would commit %s of %u%s; nothing written\n",
                    bytes_in_runs(report.bytes_written, report.runs).c_str(), report.total_size,
                    report.full_copy ? " (full copy)" : "");
        print_pending_changes(*pending);
    }
    return session.finish(kExitSuccess);
}

// A failed commit whose report shows the whole image written once more after
// the planned runs had a read-back that did not match: only that makes the
// commit write more than the part holds.
ErrorKind commit_failure_kind(const lensunit_commit_report &report) {
    // With a part of 32768 bytes, 489 planned bytes and then the whole image make 33257, more than
    // the part holds: a mismatch. A commit that stops after 200 bytes stays an Io error, and so
    // does a full copy that fails at exactly 32768, as the comparison is strict.
    return report.bytes_written > report.total_size ? ErrorKind::VerifyMismatch : ErrorKind::Io;
}

// commit --require-mcu: the MCU must hold the values being committed.
int require_mcu_in_step(const McuCheck &mcu) {
    // Tested before in_step(), so an MCU that gave no answer is reported under its own error kind
    // and not as one holding other values.
    if (!mcu.readable) {
        return failure(ErrorKind::Mcu,
                       "the MCU (dev %d) could not be read, so it cannot be compared with the "
                       "values to commit; nothing committed%s%s",
                       mcu.dev, mcu.cause.empty() ? "" : ": ", mcu.cause.c_str());
    }
    if (mcu.in_step()) return kExitSuccess;
    return failure(ErrorKind::McuOutOfStep,
                   "the MCU (dev %d) differs from the values to commit: %s; nothing committed "
                   "('%s mcu write' brings it in step)",
                   mcu.dev, mcu_differences(mcu).c_str(), kToolName);
}

void print_committed(const lensunit_commit_report &report) {
    // Nothing written means nothing was read back, so this case returns before the line that says
    // "read back and checked".
    if (report.bytes_written == 0) {
        std::printf("committed 0 bytes of %u: the EEPROM already held the mirror\n",
                    report.total_size);
        return;
    }
    std::printf("committed %s of %u, read back and checked%s\n",
                bytes_in_runs(report.bytes_written, report.runs).c_str(), report.total_size,
                report.full_copy ? " (full copy)" : "");
    // Only what was compared is claimed: with the snapshot standing in for
    // the part, the bytes not written were not read back.
    if (report.snapshot_used && !report.full_copy) {
        std::printf("what the EEPROM held was known from the mirror's snapshot, so only the bytes "
                    "written were compared; '%s commit --full' writes and compares everything, and "
                    "'%s verify' checks the blocks against the EEPROM itself\n",
                    kToolName, kToolName);
    }
}

}  // namespace

int run_commit(const Invocation &invocation) {
    if (!invocation.args.empty()) return usage_error("commit takes no arguments");
    const Options &options = invocation.options;
    Session session(options);
    bool have_mirror = false;
    // The success status with have_mirror still false also returns here; open_on_mirror has
    // already printed why there is nothing to do.
    if (int status = open_on_mirror(session, invocation, "nothing to commit", have_mirror);
        status != kExitSuccess || !have_mirror) {
        return status;
    }
    uint32_t flags = options.full ? LENSUNIT_COMMIT_FULL : 0;
    // Leaves before the MCU is looked at, so --require-mcu plays no part in a dry run.
    if (options.dry_run) return dry_run(session, invocation, flags);

    // The values committed are the in-memory ones; the MCU should hold them too.
    McuCheck mcu = check_mcu(options.dev);
    // The check has run either way; the option only decides whether a difference stops the commit
    // here or is merely warned about once the commit is done.
    if (options.command_options & kOptionRequireMcu) {
        if (int status = require_mcu_in_step(mcu); status != kExitSuccess)
            return session.finish(status);
    }
    // Zeroed because it is read even when the commit fails: left untouched, 0 bytes written is not
    // above a total of 0, which gives ErrorKind::Io.
    lensunit_commit_report report{};
    announce_whole_part(options.full ? "writing the whole EEPROM and reading it back"
                                     : whole_read_notice(session));
    // The result is kept instead of tested at once, so that verbose_commit sees the report of a
    // failed commit too.
    int committed = lensunit_eeprom_commit(session.bus(), flags, &report);
    verbose_commit(report);
    if (committed != 0) {
        return session.finish(failure(from_library(commit_failure_kind(report)),
                                      "cannot commit the mirror to %s", session.node().c_str()));
    }
    if (options.json) {
        nlohmann::json document = report_json(session, report);
        document["committed"] = true;
        document["verified"] = report.verified != 0;
        document["mcu"] = mcu_check_json(mcu);
        print_json(document);
    } else {
        print_committed(report);
    }
    // The EEPROM is already written by now, so trouble with the MCU is only told and leaves the
    // exit status a success.
    if (!mcu.readable) {
        note("warning: the commit is done, but the MCU (dev %d) could not be checked%s%s",
             mcu.dev, mcu.cause.empty() ? "" : ": ", mcu.cause.c_str());
    } else {
        warn_about_mcu(mcu, "the committed values");
    }
    return session.finish(kExitSuccess);
}

int run_diff(const Invocation &invocation) {
    if (!invocation.args.empty()) return usage_error("diff takes no arguments");
    Session session(invocation.options);
    // A mirror of another size holds changes no commit can write: no
    // difference to tell, and no "nothing pending" either.
    if (invocation.options.image.empty()) {
        // prepare has to come before the size question, and both before open_on_mirror, which
        // would go on to open the session.
        if (int status = session.prepare(); status != kExitSuccess) return status;
        if (session.unusable_mirror_size())
            return failure(ErrorKind::UnusableMirror, "%s", session.unusable_mirror_text().c_str());
    }
    bool have_mirror = false;
    if (int status = open_on_mirror(session, invocation, "no pending changes", have_mirror);
        status != kExitSuccess || !have_mirror) {
        return status;
    }
    announce_whole_part(whole_read_notice(session));
    std::optional<PendingChanges> pending =
        find_pending_changes(session.bus(), session.total_size());
    // An empty optional means the comparison failed; a value with an empty change list means
    // nothing is pending. The two must not be mixed up, or a read error would pass for a clean
    // result.
    if (!pending) {
        return session.finish(
            failure(from_library(), "cannot compare the mirror with %s", session.node().c_str()));
    }
    auto runs = static_cast<uint32_t>(pending->runs.size());
    if (invocation.options.json) {
        print_json({{"mirror", session.mirror()},
                    {"node", session.node()},
                    {"total_size", session.total_size()},
                    {"pending", !pending->changes.empty()},
                    {"runs", runs},
                    {"bytes", pending->bytes},
                    {"differing", pending->differing},
                    {"changes", pending_changes_json(*pending)},
                    {"commit_runs", commit_runs_json(*pending)},
                    {"interrupted_commit", session.commit_interrupted()}});
    } else if (pending->changes.empty()) {
        std::printf("no pending changes: the EEPROM holds the mirror\n");
    } else {
        // Two counts are given: differing is the number of bytes that are not the same, while
        // bytes and runs describe what a commit would write.
        std::printf("the mirror differs from %s in %s; a commit writes %s:\n",
                    session.node().c_str(), count_of(pending->differing, "byte").c_str(),
                    bytes_in_runs(pending->bytes, runs).c_str());
        print_pending_changes(*pending);
    }
    // The JSON document already carries interrupted_commit, and a line of text after it would
    // spoil the output for a parser.
    if (!invocation.options.json) session.print_commit_interrupted("");
    // Comes last, so the differences are printed in full before --exit-code turns them into a
    // failing status. Without the option pending changes still end in success.
    if (!pending->changes.empty() && (invocation.options.command_options & kOptionExitCode)) {
        return session.finish(failure(ErrorKind::ChangesPending,
                                      "changes are pending in %s (--exit-code)",
                                      session.mirror().c_str()));
    }
    return session.finish(kExitSuccess);
}

}  // namespace lensunit::tool
