// import, export and checksum: the data blocks and the whole parameter block.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "commands.h"
#include "image_facts.h"
#include "lensunit_eeprom.h"
#include "output.h"
#include "session.h"

namespace lensunit::tool {

namespace {

// Moves data blocks and the whole parameter block between files and the image, and prints a
// block's recorded checksum. An import opens and measures its source before the session starts,
// hands the open file to the library, then marks the parameters as changed. An export runs the
// other way: the library fills a temporary file, which is copied to the destination and then
// reported. Once a session has opened, every way out goes through session.finish, which supplies
// the exit status. The File pointer closes each stream on every return path.
struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

constexpr const char *kParam = "param";

// Copies the rest of from into to; false on a read or write error.
bool copy_stream(FILE *from, FILE *to) {
    // A 10000-byte source goes over as 4096, 4096 and 1808 bytes; the next read returns 0 and ends
    // the loop.
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, from)) > 0) {
        if (std::fwrite(chunk, 1, n, to) != n) return false;
    }
    // fread returns 0 both at the end of the file and on an error, so the error flag has to tell
    // them apart.
    return !std::ferror(from);
}

// Opens the file to import ("-": standard input, copied to a temporary file
// so that it can be measured and checksummed).  Null after saying why.
File open_source(const std::string &name) {
    if (name == "-") {
        File copy(std::tmpfile());
        // The flush matters because file_size asks the kernel through fstat, which does not see
        // bytes still held in the stream's buffer.
        if (!copy || !copy_stream(stdin, copy.get()) || std::fflush(copy.get()) != 0) {
            failure("cannot read standard input: %s", std::strerror(errno));
            return nullptr;
        }
        // Copying left the position at the end; without the rewind a reader would find nothing.
        std::rewind(copy.get());
        return copy;
    }
    // Opened without blocking, so that a pipe with no writer is refused
    // below rather than waited on for ever.
    int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failure("cannot open %s: %s", name.c_str(), std::strerror(errno));
        return nullptr;
    }
    struct stat info {};
    // Checked on the open descriptor rather than on the name, so the file tested is the very one
    // read later.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        failure("%s is not a regular file", name.c_str());
        return nullptr;
    }
    // From here the stream owns fd and closing it closes both. If fdopen fails, fd still belongs
    // to this function and is closed by hand below.
    File file(::fdopen(fd, "rb"));
    if (!file) {
        ::close(fd);
        failure("cannot open %s: %s", name.c_str(), std::strerror(errno));
        return nullptr;
    }
    return file;
}

// Size in bytes, or -1 when fstat fails, so that a failure is not mistaken for an empty file.
long long file_size(FILE *file) {
    struct stat info {};
    return ::fstat(fileno(file), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

std::string source_name(const std::string &name) { return name == "-" ? "standard input" : name; }

// Imports a data block that is not there yet. The source is opened and tested for emptiness first,
// so a bad file name fails before any session is opened. The image must then be formatted and must
// not hold a block of this kind.
int import_block(const Invocation &invocation, const BlockKind &kind, const std::string &name) {
    File file = open_source(name);
    if (!file) return kExitFailure;
    if (file_size(file.get()) == 0)
        return failure("%s is empty: nothing to import", source_name(name).c_str());
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    ImageFacts facts = read_image_facts(session.total_size());
    if (!facts.formatted) {
        return session.finish(failure("%s is not formatted; run '%s format' first",
                                      session.target().c_str(), kToolName));
    }
    for (const BlockFacts &block : facts.blocks) {
        // Kinds are compared by address, so kind must be a reference to the same object the facts
        // point to, not a copy of it.
        if (block.kind == &kind && block.present()) {
            return session.finish(
                failure("a %s block is present already (%u bytes at %u); format clears the blocks",
                        kind.name, block.size, block.offset));
        }
    }
    int32_t imported = kind.import_file(file.get());
    // Zero bytes imported counts as a failure here, unlike in import_param, which refuses only a
    // negative result.
    if (imported <= 0) {
        return session.finish(
            failure("cannot import %s as the %s block", source_name(name).c_str(), kind.name));
    }
    session.params_changed();
    const char *checksum = kind.checksum();
    // The offset and checksum are read back after the import, so the line reports what the library
    // recorded.
    std::printf("imported %d bytes of %s as the %s block at offset %u, md5 %s\n", imported,
                source_name(name).c_str(), kind.name, get_header_field(kind.offset_key),
                checksum != nullptr ? printable(checksum).c_str() : "unset");
    return session.finish(kExitSuccess);
}

// Replaces the whole parameter block. The file does not say how many of its bytes are in use, so
// the count must come from --used and is passed on to the library.
int import_param(const Invocation &invocation, const std::string &name) {
    // Tests the option's flag, not its value, so a count of 0 is told apart from an option that
    // was not given.
    if (!(invocation.options.command_options & kOptionUsed)) {
        return usage_error("import param needs --used N, the parameter bytes in use");
    }
    File file = open_source(name);
    if (!file) return kExitFailure;
    long long size = file_size(file.get());
    // A file of exactly PARAM_BLOCK_SIZE bytes passes; one byte more is refused before the session
    // opens.
    if (size > PARAM_BLOCK_SIZE) {
        return failure("%s holds %lld bytes; a parameter block has %d", source_name(name).c_str(),
                       size, PARAM_BLOCK_SIZE);
    }
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    if (!read_image_facts(session.total_size()).formatted) {
        return session.finish(failure("%s is not formatted; run '%s format' first",
                                      session.target().c_str(), kToolName));
    }
    int32_t imported = lensunit_eeprom_set_param_data(file.get(), invocation.options.used);
    if (imported < 0) {
        return session.finish(
            failure("cannot import %s as the parameter block", source_name(name).c_str()));
    }
    session.params_changed();
    std::printf("imported %lld bytes of %s as the parameter block, %u bytes in use\n", size,
                source_name(name).c_str(), invocation.options.used);
    return session.finish(kExitSuccess);
}

// Writes what the export left in a temporary file to the destination.
int deliver(FILE *exported, const std::string &destination) {
    // The stream may stand anywhere after the export, so the copy starts by going back to the
    // first byte.
    std::rewind(exported);
    if (destination == "-") {
        if (!copy_stream(exported, stdout)) return failure("cannot write to standard output");
        return kExitSuccess;
    }
    File out(std::fopen(destination.c_str(), "wb"));
    if (!out) return failure("cannot open %s: %s", destination.c_str(), std::strerror(errno));
    // fclose writes out what is still buffered, so a full disk may show up only there and its
    // result must be checked. release gives up ownership first, or the stream would be closed
    // twice.
    if (!copy_stream(exported, out.get()) || std::fclose(out.release()) != 0) {
        return failure("cannot write %s: %s", destination.c_str(), std::strerror(errno));
    }
    return kExitSuccess;
}

// used is null for a data block and points to the count for the parameter block; that alone
// selects the wording and the extra JSON member.
void report_export(const Invocation &invocation, const char *block, const std::string &destination,
                   int32_t bytes, const uint32_t *used) {
    // Standard output already carries the exported bytes, so no report is printed there, not even
    // with --json. The count in use still goes out as a note, because a later import needs it.
    if (destination == "-") {
        if (used != nullptr)
            note("parameter block: %u bytes in use (import with --used %u)", *used, *used);
        return;
    }
    if (invocation.options.json) {
        nlohmann::json report = {{"block", block}, {"file", destination}, {"bytes", bytes}};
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

}  // namespace

int run_import(const Invocation &invocation) {
    const auto &args = invocation.args;
    if (args.size() != 2)
        return usage_error("import needs a block (%s or param) and a FILE",
                           block_kind_names().c_str());
    // param is not a block kind, so it is split off before the lookup that would reject it.
    if (args[0] == kParam) return import_param(invocation, args[1]);
    const BlockKind *kind = find_block_kind(args[0]);
    if (kind == nullptr) return usage_error("unknown block '%s'", printable(args[0]).c_str());
    if (invocation.options.command_options & kOptionUsed)
        return usage_error("--used goes with import param only");
    return import_block(invocation, *kind, args[1]);
}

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
    // Without a FILE the block goes to standard output, the same as giving "-".
    std::string destination = args.size() == 2 ? args[1] : "-";

    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    // A size of 0 in the header means the block is absent. The parameter block has no kind and
    // skips this test.
    if (kind != nullptr && get_header_field(kind->size_key) == 0) {
        return session.finish(failure("there is no %s block in the image", kind->name));
    }
    FILE *exported = nullptr;
    uint32_t used = 0;
    int32_t bytes =
        param ? lensunit_eeprom_get_param_data(&exported, &used) : kind->export_file(&exported);
    // Takes ownership before the result is checked, so a file handed over along with an error is
    // closed too.
    File holder(exported);
    if (bytes < 0 || !holder)
        return session.finish(failure("cannot export the %s block", args[0].c_str()));
    if (int status = deliver(holder.get(), destination); status != kExitSuccess) {
        return session.finish(status);
    }
    report_export(invocation, param ? kParam : kind->name, destination, bytes,
                  param ? &used : nullptr);
    return session.finish(kExitSuccess);
}

// Prints the checksum the image records for a block; nothing is computed from the block's bytes
// here.
int run_checksum(const Invocation &invocation) {
    const auto &args = invocation.args;
    if (args.size() != 1)
        return usage_error("checksum needs one block: %s", block_kind_names().c_str());
    const BlockKind *kind = find_block_kind(args[0]);
    if (kind == nullptr) return usage_error("unknown block '%s'", printable(args[0]).c_str());
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    if (get_header_field(kind->size_key) == 0) {
        return session.finish(failure("there is no %s block in the image", kind->name));
    }
    const char *checksum = kind->checksum();
    if (checksum == nullptr)
        return session.finish(failure("no checksum recorded for the %s block", kind->name));
    // Reads at most 32 characters, the length of an MD5 in hex, so the text need not end in a null
    // byte.
    std::string text = printable(std::string(checksum, strnlen(checksum, 32)));
    if (invocation.options.json) {
        print_json({{"block", kind->name}, {"checksum", text}});
    } else {
        std::printf("%s\n", text.c_str());
    }
    return session.finish(kExitSuccess);
}

}  // namespace lensunit::tool
