// SPDX-License-Identifier: MIT
// format, erase and discard: whole-image operations.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "lensunit_eeprom.h"
#include "mcu_check.h"
#include "output.h"
#include "session.h"

namespace lensunit::tool {

namespace {

// A destructive command goes ahead with --yes or a "y" typed at a terminal;
// anywhere else it is refused, as there is nobody to ask.
int confirm(const Invocation &invocation, const char *what, const char *consequence) {
    if (invocation.options.yes) return kExitSuccess;
    std::string target = describe_target(invocation.options);
    // Asks about standard input, as that is where the answer would come from; output sent to a
    // file or pipe does not prevent the question.
    if (::isatty(STDIN_FILENO) != 1) {
        return usage_error("%s %s: %s; give --yes to go ahead", what, target.c_str(), consequence);
    }
    // The question goes to stderr, which keeps stdout free for the result, JSON included.
    std::fprintf(stderr, "%s %s? %s. [y/N] ", what, target.c_str(), consequence);
    char answer[16] = {};
    // Only the first character counts: "y", "Yes" and "yep" all agree. An empty line, a leading
    // space or the end of input cancels.
    if (std::fgets(answer, sizeof answer, stdin) == nullptr ||
        (answer[0] != 'y' && answer[0] != 'Y')) {
        return failure(ErrorKind::Cancelled, "%s %s: cancelled, nothing changed", what,
                       target.c_str());
    }
    return kExitSuccess;
}

// What a whole-image change did, where, and what makes it reach the EEPROM.
void report_change(const Invocation &invocation, const Session &session, const char *done,
                   const std::string &what) {
    if (invocation.options.json) {
        print_json(session.with_change_place({{"done", done}}, true));
        return;
    }
    std::printf("%s %s: %s%s\n", done, session.changed_place().c_str(), what.c_str(),
                session.commit_hint().c_str());
}

// Inside a script the later lines work on the same in-memory copies, which
// the library's erase leaves as they were: restoring an image of 0xFF bytes
// makes them the erased image's, as a new command would read them.
int erase_in_batch(uint32_t size) {
    // The library's restore reads from a stdio stream, so the erased image is handed over in an
    // anonymous memory file, which needs no path and is gone once closed.
    int fd = ::memfd_create("erased-image", MFD_CLOEXEC);
    if (fd < 0) return failure("cannot erase: no memory file: %s", std::strerror(errno));
    // From here on the stream owns the descriptor, and fclose below closes both. Only when fdopen
    // fails does the descriptor have to be closed by hand.
    std::FILE *file = ::fdopen(fd, "r+");
    if (file == nullptr) {
        ::close(fd);
        return failure("cannot erase: %s", std::strerror(errno));
    }
    std::vector<uint8_t> erased(size, 0xFF);
    // fwrite may leave bytes in the stream's buffer; the flush moves them into the memory file, so
    // a lack of memory shows up here and not as a short image in the restore.
    bool written = std::fwrite(erased.data(), 1, size, file) == size && std::fflush(file) == 0;
    int status = kExitSuccess;
    // The restore runs only on a completely written image. Its failure is described by the
    // library, a failed write by errno.
    if (!written) status = failure("cannot erase: %s", std::strerror(errno));
    else if (lensunit_eeprom_restore_image(file) < 0) status = failure(from_library(), "erase failed");
    // Closed on every path, after the messages above have read errno, which fclose could change.
    std::fclose(file);
    return status;
}

int erase_image(const Session &session) {
    // Outside a script the library's erase is enough, as no later line depends on the in-memory
    // copies.
    if (session.in_batch()) return erase_in_batch(session.total_size());
    // No store afterwards: it would write the old header back.
    if (lensunit_eeprom_erase() < 0) return failure(from_library(), "erase failed");
    return kExitSuccess;
}

}  // namespace

int run_format(const Invocation &invocation) {
    if (!invocation.args.empty()) return usage_error("format takes no arguments");
    // Asked before the session is opened, so a refusal leaves nothing to undo or finish.
    if (int status = confirm(invocation, "format", "every field and data block is lost");
        status != kExitSuccess) {
        return status;
    }
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    // Format writes the header and parameter block itself.
    if (lensunit_eeprom_format() < 0)
        return session.finish(failure(from_library(), "format failed"));
    // Told only after the library succeeded; a failed format has already returned without it.
    session.image_changed();
    // Read while the session is still open, for use in the report after finish.
    uint16_t version = lensunit_eeprom_get_version();
    int status = session.finish(kExitSuccess);
    if (status != kExitSuccess) return status;
    // The high byte is the major number and the low byte the minor one: 0x0201 is shown as "2.1".
    report_change(invocation, session, "formatted",
                  "header version " + std::to_string(version >> 8) + "." +
                      std::to_string(version & 0xFF) + ", no data blocks");
    return kExitSuccess;
}

int run_erase(const Invocation &invocation) {
    if (!invocation.args.empty()) return usage_error("erase takes no arguments");
    if (int status = confirm(invocation, "erase", "every byte becomes 0xFF");
        status != kExitSuccess) {
        return status;
    }
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    // A failed erase goes through finish as well, but without image_changed.
    if (int status = erase_image(session); status != kExitSuccess) return session.finish(status);
    session.image_changed();
    // The report waits for this status, so "erased" is not claimed when finishing fails.
    int status = session.finish(kExitSuccess);
    if (status != kExitSuccess) return status;
    report_change(invocation, session, "erased",
                  std::to_string(session.total_size()) + " bytes of 0xFF");
    return kExitSuccess;
}

int run_discard(const Invocation &invocation) {
    if (!invocation.args.empty()) return usage_error("discard takes no arguments");
    bool json = invocation.options.json;
    // In this mode there is no mirror to drop. It is no error, and it returns before a session is
    // made.
    if (!invocation.options.image.empty()) {
        if (json) {
            print_json({{"discarded", false},
                        {"reason", "with --image each command writes into the file"}});
        } else {
            std::printf("nothing to discard: with --image each command writes into the file\n");
        }
        return kExitSuccess;
    }
    Session session(invocation.options);
    if (int status = session.prepare(); status != kExitSuccess) return status;
    // Has to be tested between prepare and open: opening without a mirror would create one, and
    // there would then be something to remove.
    if (::access(session.mirror().c_str(), F_OK) != 0) {
        if (json) {
            print_json(
                {{"discarded", false}, {"reason", "no mirror"}, {"mirror", session.mirror()}});
        } else {
            std::printf("nothing to discard: no mirror at %s\n", session.mirror().c_str());
        }
        return session.finish(kExitSuccess);
    }
    // A mirror of the wrong size is the very thing to throw away.
    session.allow_odd_mirror();
    if (int status = session.open(); status != kExitSuccess) return status;
    // Kept from before the removal, because the question, the JSON and the final message all need
    // to know what the mirror held.
    bool pending = session.changes_pending();
    // Unlike format and erase, the question comes after open, since only an open session can tell
    // whether anything would be lost. A mirror without changes is removed without asking.
    if (pending) {
        if (int status = confirm(invocation, "discard the changes to",
                                 "the changes not yet committed are lost");
            status != kExitSuccess) {
            return session.finish(status);
        }
    }
    // While an interrupted commit's record says the part is partly written,
    // the mirror may be the only whole image: only --force drops it.
    bool forced = invocation.options.command_options & kOptionForce;
    // Both calls report failure as any nonzero value. Agreeing to the question or giving --yes
    // does not choose the forced one; only --force does.
    if ((forced ? lensunit_eeprom_discard_forced(session.bus()) : lensunit_eeprom_discard(session.bus())) != 0) {
        ErrorKind kind = from_library();
        // This refusal gets a message of its own, as the way on is to finish the commit or use
        // --force; other failures only name the mirror.
        if (kind == ErrorKind::InterruptedCommit) {
            return session.finish(failure(kind,
                                          "cannot discard the mirror %s: an interrupted commit left "
                                          "%s partly written; '%s commit' finishes it (should it "
                                          "refuse, '%s restore FILE' puts a backup back first), and "
                                          "'%s discard --force' drops the mirror all the same",
                                          session.mirror().c_str(), session.node().c_str(), kToolName,
                                          kToolName, kToolName));
        }
        return session.finish(
            failure(kind, "cannot discard the mirror %s", session.mirror().c_str()));
    }
    // Called only once the discard has succeeded, and before finish, so the session does not end
    // believing the mirror is still there.
    session.mirror_removed();
    if (json) {
        print_json({{"discarded", true},
                    {"pending", pending},
                    {"mirror", session.mirror()},
                    {"eeprom", session.node()}});
    } else if (lensunit_eeprom_commit_interrupted()) {
        // Comes before the pending case, whose "is as it was" would be wrong for a part that an
        // interrupted commit may have half written.
        std::printf("discarded the changes in %s: %s may be partly written by an interrupted "
                    "commit, and its blocks may not match their checksums; '%s verify' tells, "
                    "and a 'restore' of a backup is the way out\n",
                    session.mirror().c_str(), session.node().c_str(), kToolName);
    } else if (pending) {
        std::printf("discarded the changes in %s: %s is as it was\n", session.mirror().c_str(),
                    session.node().c_str());
    } else {
        std::printf("removed the mirror %s: it held no changes\n", session.mirror().c_str());
    }
    return session.finish(kExitSuccess);
}

}  // namespace lensunit::tool
