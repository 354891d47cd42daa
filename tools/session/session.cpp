// SPDX-License-Identifier: MIT
#include "session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "atomic_file.h"
#include "camera_layout.h"
#include "image_read.h"
#include "lensunit_eeprom.h"
#include "output.h"
#include "progress.h"

namespace lensunit::tool {

namespace {

// Dumps larger than this are taken only when --size names their size.
constexpr long long kLargestUnnamedImage = 16LL << 20;

std::string without_trailing_slashes(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

// Read through the library's transfers, which take the file lock and read an
// EEPROM node only in pieces its kernel driver accepts.
bool same_contents(const std::string &a, const std::string &b) {
    constexpr int32_t kPiece = 4096;
    std::vector<uint8_t> first(kPiece), second(kPiece);
    for (int64_t offset = 0; offset <= INT32_MAX - kPiece; offset += kPiece) {
        auto at = static_cast<int32_t>(offset);
        int32_t n = read_eeprom(first.data(), at, kPiece, a.c_str());
        if (n < 0 || read_eeprom(second.data(), at, kPiece, b.c_str()) != n) return false;
        if (!std::equal(first.begin(), first.begin() + n, second.begin())) return false;
        if (n < kPiece) return true;
    }
    return false;
}

// True when the file at path (of the image's size) holds bytes.
bool file_holds(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> now(bytes.size());
    auto length = static_cast<int32_t>(bytes.size());
    return read_eeprom(now.data(), 0, length, path.c_str()) == length && now == bytes;
}

}  // namespace

std::string target_path(const Options &options) {
    if (!options.image.empty()) return options.image;
    return node_path(without_trailing_slashes(options.root), options.bus);
}

std::string describe_target(const Options &options) {
    return (options.image.empty() ? "the EEPROM " : "the image file ") + target_path(options);
}

namespace {
// The session that holds a batch's library start and transaction.
Session *batch_owner = nullptr;
}  // namespace

Session::~Session() {
    release();
    if (batch_owner == this) batch_owner = nullptr;
}

int Session::begin_batch() {
    if (int status = prepare(); status != kExitSuccess) return status;
    if (!image_mode()) {
        if (int status = check_mirror_size(); status != kExitSuccess) return status;
    }
    bool copies = !image_mode() && ::access(mirror().c_str(), F_OK) != 0;
    announce_whole_part(copies ? "copying the EEPROM into the mirror" : nullptr);
    if (lensunit_eeprom_init(total_size_, options_.bus) != 0)
        return failure(from_library(), "cannot start on %s (%u bytes)", target().c_str(), total_size_);
    started_ = true;
    if (lensunit_eeprom_transaction_begin() != 0)
        return failure(from_library(), "cannot begin the script's transaction");
    batch_owner = this;
    return kExitSuccess;
}

int Session::end_batch(bool keep) {
    batch_owner = nullptr;
    if (!keep) {
        lensunit_eeprom_transaction_abort();
        // A mirror the start made for a script that changes nothing goes.
        drop_own_mirror();
        return kExitSuccess;
    }
    if (lensunit_eeprom_transaction_end() != 0)
        return failure(from_library(), "cannot write the script's changes to %s", mirror().c_str());
    if (!image_mode() && mirror_matches_node()) drop_own_mirror();
    return kExitSuccess;
}

int Session::mcu_write_in_batch(int16_t dev) {
    if (lensunit_eeprom_write_mcu_eeprom(dev) != 0)
        return failure(ErrorKind::Mcu, "cannot bring the lens MCU %d in step; nothing was changed",
                       dev);
    if (lensunit_eeprom_store() < 0)
        return failure(from_library(), "cannot store the MCU layout marker; nothing was changed");
    return kExitSuccess;
}

int Session::image_after_batch() { return image_mode() ? commit_into_image() : kExitSuccess; }

nlohmann::json Session::with_change_place(nlohmann::json report, bool name_files) const {
    report["in"] = image_mode() ? "image" : "mirror";
    report["pending"] = !image_mode();
    if (name_files) {
        report["file"] = image_mode() ? path() : mirror();
        report["eeprom"] = path();
    }
    return report;
}

std::string Session::own_file(const std::string &path) const {
    // Compared by where the name leads as well as by inode: a file of the
    // library's that does not exist now (the commit record) must not be
    // made by a command's output either.
    std::error_code code;
    const std::filesystem::path wanted_path = std::filesystem::weakly_canonical(path, code);
    struct stat wanted {};
    bool exists = ::stat(path.c_str(), &wanted) == 0;
    auto is = [&](const std::string &candidate) {
        std::error_code ignored;
        if (!code && std::filesystem::weakly_canonical(candidate, ignored) == wanted_path)
            return true;
        struct stat info {};
        return exists && ::stat(candidate.c_str(), &info) == 0 && info.st_dev == wanted.st_dev &&
               info.st_ino == wanted.st_ino;
    };
    if (image_mode() && is(options_.image)) return "the image file " + options_.image;
    if (is(node())) return "the EEPROM " + node();
    if (is(mirror())) return "the mirror file " + mirror();
    for (const char *companion : {".snapshot", ".journal", ".committing", ".ranges"}) {
        if (is(mirror() + companion)) return "the library's file " + mirror() + companion;
    }
    return "";
}

std::string Session::node() const { return node_path(root_, options_.bus); }
std::string Session::mirror() const { return mirror_path(root_, options_.bus); }
bool Session::mirror_matches_node() const {
    // Once started, the library compares as a commit would: against the
    // mirror's snapshot where it may, without reading the whole part.
    if (started_ && !image_mode()) {
        return lensunit_eeprom_changed_ranges(options_.bus, nullptr, 0) == 0;
    }
    return same_contents(mirror(), node());
}

bool Session::changes_pending() const {
    if (image_mode() || ::access(mirror().c_str(), F_OK) != 0) return false;
    // A read-only session's image cannot change under it: one comparison,
    // which may read the part, answers every question.
    if (read_only_ && pending_) return *pending_;
    bool pending = !mirror_matches_node();
    if (read_only_) pending_ = pending;
    return pending;
}

std::string Session::target() const { return describe_target(options_); }
std::string Session::path() const { return target_path(options_); }

std::string Session::changed_place() const {
    return image_mode() ? options_.image : "the mirror of " + path();
}

std::string Session::commit_hint() const {
    // Inside a batch the script's own closing result says what to do next.
    if (image_mode() || !advice_wanted() || borrowed_) return "";
    return std::string("; run '") + kToolName + " commit' to write it";
}

bool Session::commit_interrupted() const {
    return started_ && !image_mode() && lensunit_eeprom_commit_interrupted() == 1;
}

void Session::print_commit_interrupted(const char *indent) const {
    if (!commit_interrupted()) return;
    // With the mirror, a commit writes what the record says may be missing;
    // without it (a forced discard) nothing knows what the part should hold.
    if (::access(mirror().c_str(), F_OK) == 0) {
        std::printf("%san interrupted commit may have left %s partly written\n", indent,
                    node().c_str());
        // The commit refuses a mirror that is not the image cut short.
        if (advice_wanted()) {
            std::printf("%s'%s commit' finishes it; should it refuse, '%s restore FILE' puts a "
                        "backup back first\n",
                        indent, kToolName, kToolName);
        }
        return;
    }
    std::printf("%san interrupted commit may have left %s torn: its blocks may not match their "
                "checksums\n",
                indent, node().c_str());
    if (advice_wanted()) {
        std::printf("%s'%s verify' checks them; '%s restore FILE' puts a backup back\n", indent,
                    kToolName, kToolName);
    }
}

std::string Session::source_text() const {
    if (image_mode()) return "the image file " + path();
    if (changes_pending()) return "the mirror of " + path() + " (changes not yet committed)";
    return "the EEPROM " + path();
}

std::string Session::source_path() const {
    return std::string(source_name()) == "mirror" ? mirror() : path();
}

std::optional<long long> Session::unusable_mirror_size() const {
    struct stat info {};
    if (image_mode() || total_size_ == 0 || ::stat(mirror().c_str(), &info) != 0) return std::nullopt;
    if (static_cast<long long>(info.st_size) == total_size_) return std::nullopt;
    return static_cast<long long>(info.st_size);
}

std::string Session::unusable_mirror_text() const {
    auto size = unusable_mirror_size();
    if (!size) return "";
    return "the mirror " + mirror() + " holds " + std::to_string(*size) + " bytes, not the " +
           std::to_string(total_size_) + " of " + path() +
           ": it was made with another --size and cannot be used; '" + kToolName +
           " discard --yes' removes it";
}

nlohmann::json Session::unusable_mirror_json() const {
    auto size = unusable_mirror_size();
    if (!size) return nullptr;
    return {{"path", mirror()}, {"size", *size}};
}

const char *Session::source_name() const {
    if (image_mode()) return "image";
    return changes_pending() ? "mirror" : "eeprom";
}

int Session::prepare() {
    if (prepared_) return kExitSuccess;
    if (batch_owner != nullptr && batch_owner != this) {
        // Inside a batch: the owner's root and size, nothing made anew.
        root_ = batch_owner->root_;
        total_size_ = batch_owner->total_size_;
        borrowed_ = true;
        prepared_ = true;
        return kExitSuccess;
    }
    if (image_mode()) {
        // The file is measured before anything is made for it.
        if (int status = find_size(); status != kExitSuccess) return status;
        std::string error;
        image_root_ = ImageRoot::create(options_.image, options_.bus, error);
        if (!image_root_)
            return failure("cannot work on %s: %s", options_.image.c_str(), error.c_str());
        root_ = image_root_->dir();
    } else {
        if (!options_.root.empty()) {
            root_ = without_trailing_slashes(options_.root);
            struct stat info {};
            if (::stat(options_.root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
                return failure("no camera tree at %s (make one with '%s sim create %s')",
                               options_.root.c_str(), kToolName, options_.root.c_str());
            }
            // The simulated MCU of this camera, unless the caller chose another.
            setenv(kSimStateVariable, sim_state_path(root_).c_str(), 0);
        }
        if (int status = find_size(); status != kExitSuccess) return status;
    }
    if (lensunit_eeprom_set_root(root_.c_str()) != 0) {
        return failure("cannot use %s as the camera root", root_.c_str());
    }
    start_progress_line(!options_.json && !options_.quiet);
    prepared_ = true;
    return kExitSuccess;
}

int Session::find_size() {
    // An image file is as large as the file; a device node as the kernel says.
    const std::string &sized = image_mode() ? options_.image : node();
    struct stat info {};
    int stat_error = ::stat(sized.c_str(), &info) == 0 ? 0 : errno;
    long long reported = stat_error == 0 ? static_cast<long long>(info.st_size) : 0;
    if (image_mode()) {
        if (stat_error != 0) {
            return failure("cannot work on %s: %s", sized.c_str(), std::strerror(stat_error));
        }
        // The type first: a directory's or a pipe's size says nothing of an image.
        if (!S_ISREG(info.st_mode)) {
            return failure("cannot work on %s: not a regular file", sized.c_str());
        }
        if (options_.size && *options_.size != reported) {
            return usage_error("--size %u does not match the image file's %lld bytes",
                               *options_.size, reported);
        }
        // Reading a file of any size whole would take as much memory.
        if (reported > kLargestUnnamedImage && !options_.size) {
            return failure(
                "%s holds %lld bytes, more than an EEPROM dump has; give --size %lld "
                "if it is one",
                sized.c_str(), reported, reported);
        }
        if (reported < DATA_AREA_START) {
            return failure("%s holds %lld bytes: an EEPROM image has at least %d", sized.c_str(),
                           reported, DATA_AREA_START);
        }
    } else if (options_.size && reported > 0 && *options_.size != reported &&
               !options_.force_size) {
        // A wrong size would leave a mirror of that size behind.
        return usage_error(
            "--size %u does not match the %lld bytes %s reports; give "
            "--force-size to use it anyway",
            *options_.size, reported, sized.c_str());
    }
    if (options_.size) {
        total_size_ = *options_.size;
        return kExitSuccess;
    }
    if (stat_error == ENOENT) return missing_node(sized);
    if (stat_error != 0) {
        return failure("cannot tell the EEPROM size: %s: %s; give it with --size BYTES",
                       sized.c_str(), std::strerror(stat_error));
    }
    if (reported == 0) {
        return failure("cannot tell the EEPROM size: %s reports no size; give it with --size BYTES",
                       sized.c_str());
    }
    if (reported > INT32_MAX) {
        return failure("%s is too large for an EEPROM image (%lld bytes)", sized.c_str(), reported);
    }
    total_size_ = static_cast<uint32_t>(reported);
    return kExitSuccess;
}

// No node at all: --size would not make one, so the hint is where else the
// tool can work.
int Session::missing_node(const std::string &node) const {
    if (!options_.root.empty()) {
        return failure(
            "no EEPROM node %s in the camera tree %s; '%s sim create DIR' lays out a "
            "camera tree with one",
            node.c_str(), options_.root.c_str(), kToolName);
    }
    return failure(
        "no EEPROM at %s: this is not the camera, or its EEPROM driver is not "
        "loaded; elsewhere give --root DIR for a simulated camera (made with '%s sim "
        "create DIR') or --image FILE for an EEPROM dump",
        node.c_str(), kToolName);
}

// The library never follows a link in the mirror's place, nor does any
// command remove one: the link itself is named, with its own size.
int Session::check_mirror_link() {
    struct stat info {};
    if (::lstat(mirror().c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return kExitSuccess;
    return failure(ErrorKind::LinkRefused,
                   "the mirror %s is a symbolic link (%lld bytes itself), which no command "
                   "follows or removes; remove the link with 'rm %s'",
                   mirror().c_str(), static_cast<long long>(info.st_size), mirror().c_str());
}

int Session::check_mirror_size() {
    struct stat info {};
    if (::stat(mirror().c_str(), &info) != 0) {
        mirror_existed_ = false;
        return kExitSuccess;
    }
    if (static_cast<long long>(info.st_size) == total_size_) return kExitSuccess;
    if (allow_odd_mirror_) {
        // Started at the mirror's own size, the library takes it as it is and
        // removes it, instead of setting it aside as a mirror of the wrong size.
        if (info.st_size >= DATA_AREA_START && info.st_size <= INT32_MAX) {
            total_size_ = static_cast<uint32_t>(info.st_size);
        }
        return kExitSuccess;
    }
    return failure("%s", unusable_mirror_text().c_str());
}

// A read-only session makes no mirror and reads only what the command needs.
bool only_reads(const std::vector<std::string> &words) {
    if (words.empty()) return false;
    const std::string &name = words[0];
    for (const char *reader : {"show", "get", "dump", "stat", "map", "verify", "export",
                               "checksum", "diff", "backup"}) {
        if (name == reader) return true;
    }
    return name == "mcu" && words.size() > 1 && words[1] != "write";
}

int Session::open() {
    if (int status = prepare(); status != kExitSuccess) return status;
    if (borrowed_) {
        started_ = true;
        return kExitSuccess;
    }
    bool read_only = only_reads(options_.words);
    if (!image_mode()) {
        if (int status = check_mirror_link(); status != kExitSuccess) return status;
    }
    if (!image_mode() && !read_only) {
        if (int status = check_mirror_size(); status != kExitSuccess) return status;
    }
    if (read_only) {
        if (lensunit_eeprom_init_read_only(total_size_, options_.bus) != 0)
            return failure(from_library(), "cannot start on %s (%u bytes)", target().c_str(), total_size_);
        started_ = true;
        read_only_ = true;
        verbose("start: %s, %u bytes on bus %d, read-only", target().c_str(), total_size_,
                options_.bus);
        return kExitSuccess;
    }
    // Without a mirror, start-up reads the whole EEPROM into a new one.
    bool copies = !image_mode() && ::access(mirror().c_str(), F_OK) != 0;
    announce_whole_part(copies ? "copying the EEPROM into the mirror" : nullptr);
    if (lensunit_eeprom_init(total_size_, options_.bus) != 0) {
        return failure(from_library(), "cannot start on %s (%u bytes)", target().c_str(), total_size_);
    }
    started_ = true;
    verbose("start: %s, %u bytes on bus %d, %s", target().c_str(), total_size_, options_.bus,
            image_mode() ? "image file" : copies ? "mirror made from the EEPROM" : "mirror kept");
    return kExitSuccess;
}

int Session::commit_into_image() {
    // A command that ends with the same bytes leaves the file as it was.
    if (same_contents(mirror(), options_.image)) return kExitSuccess;
    // The private node is a copy of the file: where the mirror was not read
    // from it, it holds 0xFF in place of the file's bytes.
    std::vector<uint8_t> bytes;
    if (!read_committed_image(options_.bus, mirror(), node(), total_size_, bytes)) {
        return failure("cannot read the result from %s", mirror().c_str());
    }
    if (file_holds(options_.image, bytes)) return kExitSuccess;
    // Replaced in one rename, beside the file a link points to: killed at
    // any point, the file holds the image from before or from after.
    std::error_code code;
    std::filesystem::path target = std::filesystem::canonical(options_.image, code);
    if (code) return failure("cannot write the result into %s: %s", options_.image.c_str(), code.message().c_str());
    // A dump its owner made read-only is read-only for every user, root too,
    // as a read-only file system would make it.
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0 && (info.st_mode & 0222) == 0) {
        return failure(ErrorKind::ReadOnly,
                       "%s is read-only (mode %04o): it takes no change; nothing was changed",
                       options_.image.c_str(), static_cast<unsigned>(info.st_mode & 07777));
    }
    std::string error;
    if (!write_file_atomically(target.string(), bytes, error)) {
        return failure("cannot write the result into %s: %s", options_.image.c_str(), error.c_str());
    }
    return kExitSuccess;
}

// A mirror made only to read from holds nothing the EEPROM lacks; left
// behind, it would hide later changes made to the EEPROM itself.
void Session::drop_own_mirror() {
    if (!started_ || image_mode() || mirror_existed_ || mirror_removed_) return;
    if (params_changed_ || image_changed_) return;
    if (::access(mirror().c_str(), F_OK) != 0) return;
    // Forced: it holds nothing the part lacks, whatever an interrupted
    // commit left.
    if (lensunit_eeprom_discard_forced(options_.bus) != 0) {
        note("cannot remove the mirror %s that this command made", mirror().c_str());
    }
}

int Session::finish(int status) {
    if (started_ && status == kExitSuccess && params_changed_) {
        if (lensunit_eeprom_store() < 0) {
            status = failure(from_library(), "cannot store the changes in %s", mirror().c_str());
        } else {
            verbose("store: the changed fields into %s", mirror().c_str());
        }
    }
    if (borrowed_) {
        // The batch's own session writes and releases at its end.
        started_ = false;
        return status;
    }
    if (started_ && status == kExitSuccess && image_mode() && (params_changed_ || image_changed_)) {
        status = commit_into_image();
    }
    drop_own_mirror();
    release();
    return status;
}

void Session::release() {
    if (borrowed_) {
        started_ = false;
        return;
    }
    if (started_) lensunit_eeprom_free();
    started_ = false;
    read_only_ = false;
    pending_.reset();
    // The private tree of an image file goes, with the mirror in it.
    image_root_.reset();
}

}  // namespace lensunit::tool
