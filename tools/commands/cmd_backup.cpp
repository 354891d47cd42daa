// SPDX-License-Identifier: MIT
// backup and restore: the raw image as one file, for a factory line's
// records and for putting a known-good image back.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "command_lock.h"
#include "commands.h"
#include "fields.h"
#include "image_facts.h"
#include "image_read.h"
#include "lensunit_eeprom.h"
#include "output.h"
#include "progress.h"
#include "session.h"
#include "verify_blocks.h"

namespace lensunit::tool {

namespace {

struct Source {
    const char *kind;  // "eeprom", "mirror" or "image"
    std::string path;
};

// What backup reads: the image file; with --from eeprom the EEPROM node;
// else the mirror while it holds changes not yet committed, found as a commit
// finds them (a read-only session, which reads the part's first 688 bytes or
// more), and the EEPROM node otherwise.
std::optional<Source> backup_source(Session &session, const std::string &from) {
    if (session.image_mode()) return Source{"image", session.path()};
    if (from == "eeprom" || ::access(session.mirror().c_str(), F_OK) != 0)
        return Source{"eeprom", session.node()};
    if (session.open() != kExitSuccess) return std::nullopt;
    if (session.changes_pending()) return Source{"mirror", session.mirror()};
    return Source{"eeprom", session.node()};
}

std::string describe_source(const Source &source) {
    std::string kind = source.kind;
    if (kind == "mirror") return "the mirror " + source.path + " (changes not yet committed)";
    if (kind == "image") return "the image file " + source.path;
    return "the EEPROM " + source.path;
}

// A file to restore must be a regular file of exactly the part's size;
// the failure's status after saying why it is not.
int check_restore_file(const std::string &file, uint32_t total_size) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return failure("cannot restore %s: %s", file.c_str(), std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) return failure("cannot restore %s: not a regular file", file.c_str());
    if (info.st_size != static_cast<off_t>(total_size)) {
        // A short file is no whole image; a long one does not fit the part.
        ErrorKind kind =
            info.st_size > static_cast<off_t>(total_size) ? ErrorKind::TooLarge : ErrorKind::Io;
        return failure(kind, "cannot restore %s: it holds %lld bytes, the EEPROM %u", file.c_str(),
                       static_cast<long long>(info.st_size), total_size);
    }
    return kExitSuccess;
}

// The fields that say which part an image belongs to.
constexpr const char *kIdentityFields[] = {"serialnumber", "front_serialnumber"};

struct ImageIdentity {
    std::optional<std::string> values[2];  // of kIdentityFields; nullopt while unset
};

// The identity of the image the library has loaded.
ImageIdentity loaded_identity() {
    ImageIdentity identity;
    for (std::size_t i = 0; i < std::size(kIdentityFields); ++i) {
        identity.values[i] = field_text(*find_field(kIdentityFields[i]), 0);
    }
    return identity;
}

std::string shown(const std::optional<std::string> &value) {
    return value ? "'" + printable(*value) + "'" : "unset";
}

// "serialnumber 'A' (the part: 'B')" for each identity field that the part
// holds and the image holds otherwise; "" when none does.  A part with no
// identity yet takes any image.
std::string identity_clash(const ImageIdentity &image, const ImageIdentity &part) {
    std::string clash;
    for (std::size_t i = 0; i < std::size(kIdentityFields); ++i) {
        if (!part.values[i] || image.values[i] == part.values[i]) continue;
        if (!clash.empty()) clash += ", ";
        clash += std::string(kIdentityFields[i]) + " " + shown(image.values[i]) +
                 " (the part: " + shown(part.values[i]) + ")";
    }
    return clash;
}

struct RestoreImage {
    bool formatted = false;
    ImageIdentity identity;
};

// What restore checks in the image in file, read as the library reads an
// image file; nullopt after a failure.
std::optional<RestoreImage> inspect_image(const Options &options, const std::string &file,
                                          uint32_t total_size) {
    Options inspect = options;
    inspect.root.clear();
    inspect.image = file;
    inspect.size = total_size;
    Session session(inspect);
    if (session.open() != kExitSuccess) {
        session.finish(kExitFailure);
        return std::nullopt;
    }
    RestoreImage image{read_image_facts(total_size).formatted, loaded_identity()};
    session.finish(kExitSuccess);
    return image;
}

int refuse_unformatted(const RestoreImage &image, const std::string &file, bool yes) {
    if (image.formatted || yes) return kExitSuccess;
    return usage_error("%s is not a formatted image; give --yes to restore it anyway", file.c_str());
}

// Another part's image would give this one that part's identity.
int refuse_other_part(const RestoreImage &image, const ImageIdentity &part, const std::string &file,
                      bool yes) {
    std::string clash = identity_clash(image.identity, part);
    if (clash.empty() || yes) return kExitSuccess;
    return failure(ErrorKind::OtherPart,
                   "%s belongs to another part: %s; give --yes to restore it anyway; nothing changed",
                   file.c_str(), clash.c_str());
}

// Verify on what the target now holds; prints the outcome (text only) and
// returns verify's JSON form, or null when the image is not formatted.
nlohmann::json verify_result(const Options &options, bool &all_match) {
    all_match = true;
    Session session(options);
    if (session.open() != kExitSuccess) {
        all_match = false;
        session.finish(kExitFailure);
        return nullptr;
    }
    ImageFacts facts = read_image_facts(session.total_size());
    nlohmann::json report = nullptr;
    if (!facts.formatted) {
        if (!options.json) std::printf("verify: not formatted, no blocks to verify\n");
    } else {
        if (!options.json) std::printf("verify:\n");
        VerifyResult result = verify_loaded_blocks(facts, !options.json);
        all_match = result.mismatches == 0;
        report = result.json;
    }
    session.finish(kExitSuccess);
    return report;
}

}  // namespace

int run_backup(const Invocation &invocation) {
    if (invocation.args.size() != 1) {
        return usage_error("backup needs one FILE (or - for standard output)");
    }
    const std::string &file = invocation.args[0];
    const std::string &from = invocation.options.from;
    if (from != "mirror" && from != "eeprom")
        return usage_error("invalid value '%s' for --from: expected eeprom or mirror",
                           printable(from).c_str());
    Session session(invocation.options);
    if (int status = session.prepare(); status != kExitSuccess) return status;
    if (std::string own = session.own_file(file); !own.empty()) {
        return usage_error("will not back up onto %s: give another FILE", own.c_str());
    }
    std::optional<Source> source = backup_source(session, from);
    if (!source) return session.finish(kExitFailure);
    std::vector<uint8_t> bytes;
    std::string kind = source->kind;
    // The mirror holds 0xFF where it was not read from the part: the part
    // fills those in.
    bool read = kind == "mirror" ? read_committed_image(invocation.options.bus, session.mirror(),
                                                        session.node(), session.total_size(),
                                                        bytes, true)
                                 : read_image(source->path, session.total_size(), bytes,
                                              kind == "eeprom");
    if (!read) return session.finish(kExitFailure);
    session.finish(kExitSuccess);
    // The bytes are in hand: a FIFO that waits for its reader keeps no
    // other command waiting.
    release_command_lock();
    if (file == "-") {
        // Standard output carries the image, so no report goes there.
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
            std::fflush(stdout) != 0) {
            return failure("cannot write to standard output: %s", std::strerror(errno));
        }
        return kExitSuccess;
    }
    std::string error;
    if (!write_output_file(file, bytes, error)) {
        return failure("cannot back up to %s: %s", file.c_str(), error.c_str());
    }
    if (invocation.options.json) {
        print_json({{"file", file},
                    {"source", source->kind},
                    {"path", source->path},
                    {"bytes", bytes.size()}});
    } else {
        std::printf("backed up %s to %s: %zu bytes\n", describe_source(*source).c_str(),
                    file.c_str(), bytes.size());
    }
    return kExitSuccess;
}

int run_restore(const Invocation &invocation) {
    if (invocation.args.size() != 1) return usage_error("restore needs one FILE");
    const Options &options = invocation.options;
    const std::string &file = invocation.args[0];
    uint32_t total_size = 0;
    bool in_batch = false;
    {
        // The part's size; the library's root is set again by each session.
        Session sizing(options);
        if (int status = sizing.prepare(); status != kExitSuccess) return status;
        total_size = sizing.total_size();
        in_batch = sizing.in_batch();
    }
    if (int status = check_restore_file(file, total_size); status != kExitSuccess) return status;
    // Inside a script the library holds the script's image and cannot read
    // the file on its own: the file is judged once restored into the
    // script's change, where a refusal stops the script with nothing changed.
    std::optional<RestoreImage> image;
    if (!in_batch) {
        image = inspect_image(options, file, total_size);
        if (!image) return failure("cannot read %s as an EEPROM image", file.c_str());
        if (int status = refuse_unformatted(*image, file, options.yes); status != kExitSuccess)
            return status;
    }
    std::vector<uint8_t> bytes;
    if (!read_image(file, total_size, bytes)) return kExitFailure;

    // Started so that the mirror exists as the library makes it; then its
    // content is replaced in one step.
    Session session(options);
    if (int status = session.open(); status != kExitSuccess) return status;
    ImageIdentity part = loaded_identity();
    if (image) {
        if (int status = refuse_other_part(*image, part, file, options.yes); status != kExitSuccess)
            return session.finish(status);
    }
    // One journalled change of the mirror, as every other change.
    FILE *source = std::fopen(file.c_str(), "rb");
    int32_t restored = source != nullptr ? lensunit_eeprom_restore_image(source) : -1;
    if (source != nullptr) std::fclose(source);
    if (restored < 0) {
        return session.finish(failure(from_library(), "cannot restore %s into %s", file.c_str(),
                                      session.mirror().c_str()));
    }
    if (!image) {
        image = RestoreImage{read_image_facts(total_size).formatted, loaded_identity()};
        int status = refuse_unformatted(*image, file, options.yes);
        if (status == kExitSuccess) status = refuse_other_part(*image, part, file, options.yes);
        if (status != kExitSuccess) return session.finish(status);
    }
    session.image_changed();
    if (int status = session.finish(kExitSuccess); status != kExitSuccess) return status;

    std::string into = session.image_mode() ? "the image file " + session.path()
                                            : "the mirror of " + session.node();
    if (!options.json) {
        std::printf("restored %s into %s: %u bytes%s\n", file.c_str(), into.c_str(), total_size,
                    session.commit_hint().c_str());
    }
    bool all_match = true;
    nlohmann::json verify = verify_result(options, all_match);
    if (options.json) {
        print_json({{"file", file},
                    {"into", session.image_mode() ? "image" : "mirror"},
                    {"path", session.image_mode() ? session.path() : session.mirror()},
                    {"bytes", total_size},
                    {"formatted", image->formatted},
                    {"verify", verify}});
    }
    if (!all_match) {
        return failure(ErrorKind::VerifyMismatch,
                       "restored %s, but its blocks do not all match their checksums",
                       file.c_str());
    }
    return kExitSuccess;
}

}  // namespace lensunit::tool
