// SPDX-License-Identifier: MIT
// import, export and checksum: the data blocks and the whole parameter block.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "command_lock.h"
#include "commands.h"
#include "image_facts.h"
#include "lensunit_eeprom.h"
#include "output.h"
#include "rebuild.h"
#include "session.h"

namespace lensunit::tool {

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so fclose is not handed a null here.
struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The parameter block has no BlockKind of its own in these commands: run_import and run_export
// compare their argument with this name and take a separate branch.
constexpr const char *kParam = "param";

// Copies the rest of from into to; false on a read or write error.
bool copy_stream(FILE *from, FILE *to) {
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, from)) > 0) {
        if (std::fwrite(chunk, 1, n, to) != n) return false;
    }
    // fread returns 0 both at the end and on an error, so the loop alone cannot tell them apart;
    // ferror can.
    return !std::ferror(from);
}

// Copies standard input into a temporary file, so that it can be measured
// and checksummed, but no more than limit + 1 bytes: input beyond the limit
// is refused, not copied.  Null after saying why; too_large tells that case.
File copy_of_stdin(long long limit, bool &too_large) {
    too_large = false;
    // tmpfile gives a file that vanishes when closed, so each early return cleans up through File
    // alone.
    File copy(std::tmpfile());
    if (!copy) {
        failure("cannot make a temporary file for standard input: %s", std::strerror(errno));
        return nullptr;
    }
    char chunk[4096];
    long long copied = 0;
    std::size_t n;
    // Reading goes by whole chunks and stops once the count has passed the limit. With a limit of
    // 100 and 5000 bytes waiting, the first read takes 4096 and the loop ends. Input of exactly
    // 100 bytes leaves copied equal to the limit, so one more read runs, finds the end, and the
    // input is accepted. A limit of 0 still reads once, which tells empty input from too much.
    while (copied <= limit && (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
        if (std::fwrite(chunk, 1, n, copy.get()) != n) {
            failure("cannot copy standard input: %s", std::strerror(errno));
            return nullptr;
        }
        copied += static_cast<long long>(n);
    }
    // The flush moves buffered bytes into the file itself, where the fstat in file_size can count
    // them, and brings a late write error to light here.
    if (std::ferror(stdin) || std::fflush(copy.get()) != 0) {
        failure("cannot read standard input: %s", std::strerror(errno));
        return nullptr;
    }
    if (copied > limit) {
        // The one null return that reports no failure: the caller must look at too_large first and
        // word the refusal itself, as it knows what the limit stands for.
        too_large = true;
        return nullptr;
    }
    // The copy is positioned at its end after writing; whoever imports it reads from the start.
    std::rewind(copy.get());
    return copy;
}

// Opens a file to import.  Opened without blocking, so that a pipe with no
// writer is refused rather than waited on for ever.  Null after saying why.
File open_file(const std::string &name) {
    int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failure("cannot open %s: %s", name.c_str(), std::strerror(errno));
        return nullptr;
    }
    struct stat info {};
    // The type is asked of the open descriptor and not of the name, so the file checked is the
    // very one that will be read, even if the name is given to another file meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        failure("%s is not a regular file", name.c_str());
        return nullptr;
    }
    // On success the stream owns the descriptor and fclose closes it. When fdopen fails the
    // descriptor is still ours and has to be closed by hand.
    File file(::fdopen(fd, "rb"));
    if (!file) {
        ::close(fd);
        failure("cannot open %s: %s", name.c_str(), std::strerror(errno));
        return nullptr;
    }
    return file;
}

bool is_stdin(const std::string &name) { return name == "-"; }

// Asks the descriptor, so bytes still in a stdio buffer are not counted; -1 when fstat fails. The
// read position plays no part and is not moved.
long long file_size(FILE *file) {
    struct stat info {};
    return ::fstat(fileno(file), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

std::string source_name(const std::string &name) { return name == "-" ? "standard input" : name; }

// Call it after session.finish has succeeded, since it states the import as done. A null checksum
// means there is none: JSON then carries null and the text says "unset".
void report_import(const Invocation &invocation, const Session &session, const char *block,
                   const std::string &name, int32_t bytes, uint32_t offset, const char *checksum) {
    if (invocation.options.json) {
        print_json(session.with_change_place(
            {{"block", block},
             {"file", source_name(name)},
             {"bytes", bytes},
             {"offset", offset},
             {"checksum", checksum != nullptr ? nlohmann::json(printable(checksum))
                                              : nlohmann::json(nullptr)}}));
        return;
    }
    std::printf("imported %s of %s as the %s block at offset %u of %s, md5 %s%s\n",
                count_of(static_cast<uint64_t>(bytes), "byte").c_str(), source_name(name).c_str(),
                block, offset, session.changed_place().c_str(),
                checksum != nullptr ? printable(checksum).c_str() : "unset",
                session.commit_hint().c_str());
}

// The block as the header records it.
const BlockFacts &facts_of(const ImageFacts &facts, const BlockKind &kind) {
    // Kinds are matched by address, not by name, so the caller must pass the object
    // find_block_kind gave and not a copy. The result refers into facts, which must outlive it.
    for (const BlockFacts &block : facts.blocks) {
        if (block.kind == &kind) return block;
    }
    return facts.blocks[0];
}

// Two routes lead to the same report: replacing a present block rebuilds the data area, while a
// new block goes through the kind's own import function. Once the session is open, each return
// passes its status through session.finish.
int import_block(const Invocation &invocation, const BlockKind &kind, const std::string &name) {
    bool replace = invocation.options.command_options & kOptionReplace;
    // A file is checked before anything starts; standard input is read only
    // once the free space is known.
    File file;
    if (!is_stdin(name)) {
        file = open_file(name);
        if (!file) return kExitFailure;
        // Refused before a Session exists, so an empty file never gets as far as opening the
        // image.
        if (file_size(file.get()) == 0)
            return failure("%s is empty: nothing to import", name.c_str());
    }
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    ImageFacts facts = read_image_facts(session.total_size());
    if (int status = require_formatted(facts, session.target(), "no block can be placed");
        status != kExitSuccess) {
        return session.finish(status);
    }
    const BlockFacts &present = facts_of(facts, kind);
    // Without --replace a present block is left alone. With --replace and no such block, the
    // command goes on as a plain import.
    if (present.present() && !replace) {
        return session.finish(
            failure(ErrorKind::BlockPresent,
                    "a %s block is present already (%u bytes at %u); 'import --replace %s FILE' "
                    "replaces it, 'remove %s' removes it",
                    kind.name, present.size, present.offset, kind.name, kind.name));
    }
    // The same figure show, stat and map give, the replaced block's bytes added.
    long long room = facts.free_bytes() + (replace ? present.size : 0);
    // Standard input waits until here because the free room is its copying limit, and that is
    // known only from the open image.
    if (is_stdin(name)) {
        bool too_large = false;
        file = copy_of_stdin(room, too_large);
        // Must come before the null test below: this case has not been reported yet, while the
        // other null returns of copy_of_stdin have.
        if (too_large) {
            return session.finish(failure(ErrorKind::TooLarge,
                                          "cannot import standard input as the %s block: it "
                                          "holds more than the %lld bytes free (read no further)",
                                          kind.name, room));
        }
        if (!file) return session.finish(kExitFailure);
        if (file_size(file.get()) == 0)
            return session.finish(failure("standard input is empty: nothing to import"));
    }
    long long size = file_size(file.get());
    // With 100 bytes free and a 50-byte block being replaced, room is 150: a file of 150 bytes
    // passes and one of 151 is refused. Copied standard input has met this limit already, so the
    // test matters for named files.
    if (size > room) {
        return session.finish(failure(ErrorKind::TooLarge,
                                      "cannot import %s as the %s block: it holds %lld bytes and "
                                      "%lld are free",
                                      source_name(name).c_str(), kind.name, size, room));
    }
    int32_t imported = 0;
    if (replace && present.present()) {
        // The first slot names a block to take out, as run_remove uses it; the second and third
        // give the block to put in and the file with its bytes.
        RebuildPlan plan{nullptr, &kind, file.get()};
        if (int status = rebuild_data_area(session, facts, plan); status != kExitSuccess)
            return session.finish(status);
        // The rebuild returns a status and not a byte count, so the imported size is read back
        // from the header.
        imported = get_header_field(kind.size_key);
    } else {
        imported = kind.import_file(file.get());
        // Zero counts as a failure too, since empty input was turned away earlier.
        if (imported <= 0) {
            return session.finish(failure(from_library(), "cannot import %s as the %s block",
                                          source_name(name).c_str(), kind.name));
        }
        // Tells the session about a change made by a direct library call; it has to come before
        // finish.
        session.params_changed();
    }
    const char *checksum = kind.checksum();
    // Takes a copy while the session is still open, to be printed after finish. strnlen stops at
    // 32 characters, so a checksum that fills its field with no NUL behind it is not read past its
    // end.
    std::string sum = checksum != nullptr ? std::string(checksum, strnlen(checksum, 32)) : "";
    uint32_t offset = get_header_field(kind.offset_key);
    int status = session.finish(kExitSuccess);
    // Success is reported only after finish has agreed, so a failure to store the change is not
    // followed by an "imported" message.
    if (status == kExitSuccess) {
        report_import(invocation, session, kind.name, name, imported, offset,
                      checksum != nullptr ? sum.c_str() : nullptr);
    }
    return status;
}

int import_param(const Invocation &invocation, const std::string &name) {
    // The file does not say how many of its bytes are in use, so there is no default and the user
    // must give the number.
    if (!(invocation.options.command_options & kOptionUsed)) {
        return usage_error("import param needs --used N, the parameter bytes in use");
    }
    bool too_large = false;
    // The limit is the fixed block size, so unlike in import_block standard input can be read
    // before the session opens, and a wrong input is refused without touching the image.
    File file = is_stdin(name) ? copy_of_stdin(PARAM_BLOCK_SIZE, too_large) : open_file(name);
    if (too_large) {
        return failure(ErrorKind::TooLarge,
                       "standard input holds more than the %d bytes of a parameter block (read "
                       "no further)",
                       PARAM_BLOCK_SIZE);
    }
    if (!file) return kExitFailure;
    long long size = file_size(file.get());
    // Catches named files, as standard input was limited while copying. A file shorter than the
    // block passes this test.
    if (size > PARAM_BLOCK_SIZE) {
        return failure(ErrorKind::TooLarge, "%s holds %lld bytes; a parameter block has %d",
                       source_name(name).c_str(), size, PARAM_BLOCK_SIZE);
    }
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    ImageFacts facts = read_image_facts(session.total_size());
    if (int status =
            require_formatted(facts, session.target(), "no parameter block can be imported");
        status != kExitSuccess) {
        return session.finish(status);
    }
    int32_t imported = lensunit_eeprom_set_param_data(file.get(), invocation.options.used);
    // Only a negative result is a failure here, whereas import_block refuses 0 as well.
    if (imported < 0) {
        return session.finish(failure(from_library(), "cannot import %s as the parameter block",
                                      source_name(name).c_str()));
    }
    // As in import_block, the library was called directly, so the session is told before it
    // finishes.
    session.params_changed();
    int status = session.finish(kExitSuccess);
    if (status != kExitSuccess) return status;
    if (invocation.options.json) {
        print_json(session.with_change_place({{"block", kParam},
                                              {"file", source_name(name)},
                                              {"bytes", size},
                                              {"used", invocation.options.used}}));
    } else {
        std::printf("imported %s of %s as the parameter block of %s, %s in use%s\n",
                    count_of(static_cast<uint64_t>(size), "byte").c_str(),
                    source_name(name).c_str(), session.changed_place().c_str(),
                    count_of(invocation.options.used, "byte").c_str(),
                    session.commit_hint().c_str());
    }
    return kExitSuccess;
}

// The refusal of an image with no header at all; a corrupt one passes.
int refuse_not_formatted(const Session &session, const char *refused) {
    ImageFacts facts = read_image_facts(session.total_size());
    // Only this one state is refused, so export and checksum can still work on a header that
    // require_formatted might turn down.
    if (facts.state != HeaderState::NotFormatted) return kExitSuccess;
    // Called for its message and status; the state is already known to be NotFormatted.
    return require_formatted(facts, session.target(), refused);
}

// Writes what the export left in a temporary file to the destination.
int deliver(FILE *exported, const std::string &destination) {
    // The stream may stand at the end of what was written, and reading from there would deliver
    // nothing.
    std::rewind(exported);
    if (destination == "-") {
        if (!copy_stream(exported, stdout)) return failure("cannot write to standard output");
        return kExitSuccess;
    }
    // The whole block is gathered first, so a read error is found before write_output_file is
    // given the destination.
    std::vector<uint8_t> bytes;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, exported)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    if (std::ferror(exported)) return failure("cannot read the exported block back");
    std::string error;
    if (!write_output_file(destination, bytes, error))
        return failure("cannot write %s: %s", destination.c_str(), error.c_str());
    return kExitSuccess;
}

void report_export(const Invocation &invocation, const char *block, const std::string &destination,
                   int32_t bytes, const uint32_t *used) {
    // The block itself went to standard output, so no report is printed behind it. For the
    // parameter block the used count still goes to note, because import param cannot do without
    // it.
    if (destination == "-") {
        if (used != nullptr)
            note("parameter block: %u bytes in use (import with --used %u)", *used, *used);
        return;
    }
    if (invocation.options.json) {
        nlohmann::json report = {{"block", block}, {"file", destination}, {"bytes", bytes}};
        // used is null for a data block, and the key is then absent from the JSON, not null.
        if (used != nullptr) report["used"] = *used;
        print_json(report);
    } else if (used != nullptr) {
        std::printf(
            "exported the %d-byte parameter block to %s, %u bytes in use (import with --used %u)\n",
            bytes, destination.c_str(), *used, *used);
    } else {
        std::printf("exported %d bytes of the %s block to %s\n", bytes, block, destination.c_str());
    }
}

// A dry run's export: what would be written, and that nothing was.
void report_held_export(const Invocation &invocation, const char *block,
                        const std::string &destination, int32_t bytes) {
    // Mirrors the JSON of report_export, with "written" set to false so that a script can tell the
    // two apart.
    if (invocation.options.json) {
        print_json({{"block", block}, {"file", destination}, {"bytes", bytes}, {"written", false}});
    } else {
        std::printf("would export %d bytes of the %s block to %s (dry run: not written)\n", bytes,
                    block, destination.c_str());
    }
}

}  // namespace

int run_import(const Invocation &invocation) {
    const auto &args = invocation.args;
    if (args.size() != 2)
        return usage_error("import needs a block (%s or param) and a FILE",
                           block_kind_names().c_str());
    // param is settled before find_block_kind is asked. Each branch refuses the option that
    // belongs to the other: --replace here, --used below.
    if (args[0] == kParam) {
        if (invocation.options.command_options & kOptionReplace)
            return usage_error("--replace goes with import dpc|acc-cal|misc only");
        return import_param(invocation, args[1]);
    }
    const BlockKind *kind = find_block_kind(args[0]);
    if (kind == nullptr) return usage_error("unknown block '%s'", printable(args[0]).c_str());
    if (invocation.options.command_options & kOptionUsed)
        return usage_error("--used goes with import param only");
    return import_block(invocation, *kind, args[1]);
}

// Takes one data block out by rebuilding the area without it. The block must be present, so
// removing it a second time fails with NoSuchBlock and is no silent success.
int run_remove(const Invocation &invocation) {
    const auto &args = invocation.args;
    if (args.size() != 1)
        return usage_error("remove needs one block: %s", block_kind_names().c_str());
    const BlockKind *kind = find_block_kind(args[0]);
    if (kind == nullptr) return usage_error("unknown block '%s'", printable(args[0]).c_str());
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    ImageFacts facts = read_image_facts(session.total_size());
    if (int status = require_formatted(facts, session.target(), "no block can be removed");
        status != kExitSuccess) {
        return session.finish(status);
    }
    // Refers into facts, which has to stay alive until the report below has used the size.
    const BlockFacts &present = facts_of(facts, *kind);
    if (!present.present())
        return session.finish(
            failure(ErrorKind::NoSuchBlock, "there is no %s block in the image", kind->name));
    // Only the first slot is filled: a block goes out and nothing comes in, so no file is needed.
    RebuildPlan plan{kind, nullptr, nullptr};
    if (int status = rebuild_data_area(session, facts, plan); status != kExitSuccess)
        return session.finish(status);
    int status = session.finish(kExitSuccess);
    // The removal is announced only once the session has finished without error.
    if (status != kExitSuccess) return status;
    if (invocation.options.json) {
        print_json(
            session.with_change_place({{"removed", kind->name}, {"bytes", present.size}}));
    } else {
        std::printf(
            "removed the %u-byte %s block from %s, the other blocks and every field "
            "kept%s\n",
            present.size, kind->name, session.changed_place().c_str(),
            session.commit_hint().c_str());
    }
    return kExitSuccess;
}

// The block is first exported to a stream of its own, then the session is finished, and only then
// are the bytes delivered. A slow or failing destination therefore does not hold the session open.
int run_export(const Invocation &invocation) {
    const auto &args = invocation.args;
    if (args.empty() || args.size() > 2) {
        return usage_error("export needs a block (%s or param) and at most one FILE",
                           block_kind_names().c_str());
    }
    bool param = args[0] == kParam;
    const BlockKind *kind = find_block_kind(args[0]);
    if (!param && kind == nullptr)
        return usage_error("unknown block '%s'", printable(args[0]).c_str());
    // Without a FILE the block goes to standard output, just as if "-" had been given.
    std::string destination = args.size() == 2 ? args[1] : "-";

    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    // own_file gives a name when the destination is one the session itself uses. This must be
    // asked before anything is written, or the export would overwrite its own source.
    if (std::string own = session.own_file(destination); !own.empty()) {
        return session.finish(
            usage_error("will not export onto %s: give another FILE", own.c_str()));
    }
    // A corrupt header still lets a block be saved; an erased part has none.
    if (int status = refuse_not_formatted(session, "nothing to export"); status != kExitSuccess)
        return session.finish(status);
    // A size of 0 in the header means the block is absent. The parameter block has no size key and
    // skips this test.
    if (kind != nullptr && get_header_field(kind->size_key) == 0) {
        return session.finish(
            failure(ErrorKind::NoSuchBlock, "there is no %s block in the image", kind->name));
    }
    FILE *exported = nullptr;
    uint32_t used = 0;
    // Both calls hand back an open stream through the pointer; used is filled for the parameter
    // block alone.
    int32_t bytes =
        param ? lensunit_eeprom_get_param_data(&exported, &used) : kind->export_file(&exported);
    // Takes ownership before the result is looked at, so the stream is closed on each return
    // below, failures included.
    File holder(exported);
    if (bytes < 0 || !holder)
        return session.finish(
            failure(from_library(), "cannot export the %s block", args[0].c_str()));
    // True during a batch dry run. The block has been exported by now, so a missing or unreadable
    // one fails the dry run too; only the file is left unwritten. Output to "-" is not held back.
    if (destination != "-" && output_files_held()) {
        report_held_export(invocation, param ? kParam : kind->name, destination, bytes);
        return session.finish(kExitSuccess);
    }
    // The bytes are in hand: a FIFO that waits for its reader keeps no
    // other command waiting (but inside a batch, whose lock is the script's).
    bool in_batch = session.in_batch();
    if (int status = session.finish(kExitSuccess); status != kExitSuccess) return status;
    // Comes after finish, so the session's work is complete while the lock is held, and before
    // deliver, which may block on a FIFO.
    if (!in_batch) release_command_lock();
    // A failure here leaves the image as it was finished, and no report of an export follows.
    if (int status = deliver(holder.get(), destination); status != kExitSuccess) return status;
    report_export(invocation, param ? kParam : kind->name, destination, bytes,
                  param ? &used : nullptr);
    return kExitSuccess;
}

int run_checksum(const Invocation &invocation) {
    const auto &args = invocation.args;
    if (args.size() != 1)
        return usage_error("checksum needs one block: %s", block_kind_names().c_str());
    const BlockKind *kind = find_block_kind(args[0]);
    if (kind == nullptr) return usage_error("unknown block '%s'", printable(args[0]).c_str());
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    if (int status = refuse_not_formatted(session, "no block has a checksum");
        status != kExitSuccess)
        return session.finish(status);
    // An absent block and a present block without a checksum get different messages, so the size
    // is looked at first.
    if (get_header_field(kind->size_key) == 0) {
        return session.finish(
            failure(ErrorKind::NoSuchBlock, "there is no %s block in the image", kind->name));
    }
    // Null is possible although the block is there, and it must be caught before strnlen reads the
    // pointer.
    const char *checksum = kind->checksum();
    if (checksum == nullptr)
        return session.finish(
            failure(ErrorKind::NoSuchBlock, "no checksum recorded for the %s block", kind->name));
    // Capped at 32 characters, as in import_block, because the field may have no NUL after a full
    // checksum. printable is applied since the bytes come from the image and may be anything.
    std::string text = printable(std::string(checksum, strnlen(checksum, 32)));
    if (invocation.options.json) {
        print_json({{"block", kind->name}, {"checksum", text}});
    } else {
        std::printf("%s\n", text.c_str());
    }
    return session.finish(kExitSuccess);
}

}  // namespace lensunit::tool
