/*
 * Carries one command from its options to a running library and back. Opening settles the camera
 * root and the EEPROM size before the library starts on them; finishing stores changed parameters,
 * writes a changed image file back and releases everything. An image file is worked on through a
 * private camera tree, a device through the mirror under its root. When a command has failed,
 * finishing skips the store and the write-back and only releases.
 */
#include "session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "camera_layout.h"
#include "lensunit_eeprom.h"
#include "output.h"
#include "progress.h"

namespace lensunit::tool {

namespace {

std::string without_trailing_slashes(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

bool same_contents(const std::string &a, const std::string &b) {
    std::ifstream first(a, std::ios::binary);
    std::ifstream second(b, std::ios::binary);
    // A file that cannot be opened counts as different, so a missing mirror does not match the
    // node.
    if (!first || !second) return false;
    // With both ends given, the comparison also fails when one file is only the beginning of the
    // other.
    return std::equal(std::istreambuf_iterator<char>(first), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(second), std::istreambuf_iterator<char>());
}

}  // namespace

std::string target_path(const Options &options) {
    if (!options.image.empty()) return options.image;
    return node_path(without_trailing_slashes(options.root), options.bus);
}

std::string describe_target(const Options &options) {
    return (options.image.empty() ? "the EEPROM " : "the image file ") + target_path(options);
}

Session::~Session() { release(); }

std::string Session::node() const { return node_path(root_, options_.bus); }
std::string Session::mirror() const { return mirror_path(root_, options_.bus); }
bool Session::mirror_matches_node() const { return same_contents(mirror(), node()); }

std::string Session::target() const { return describe_target(options_); }
std::string Session::path() const { return target_path(options_); }

int Session::prepare() {
    // The flag is set after the last step has succeeded, so a failed call is tried again in full
    // and a repeated one does nothing.
    if (prepared_) return kExitSuccess;
    if (image_mode()) {
        std::string error;
        image_root_ = ImageRoot::create(options_.image, options_.bus, error);
        if (!image_root_)
            return failure("cannot work on %s: %s", options_.image.c_str(), error.c_str());
        root_ = image_root_->dir();
    } else if (!options_.root.empty()) {
        root_ = without_trailing_slashes(options_.root);
        struct stat info {};
        // Checks the path as it was given: "/" has become empty in root_, and stat fails on an
        // empty path.
        if (::stat(options_.root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            return failure("no camera tree at %s (make one with '%s sim create %s')",
                           options_.root.c_str(), kToolName, options_.root.c_str());
        }
        // The simulated MCU of this camera, unless the caller chose another.
        setenv(kSimStateVariable, sim_state_path(root_).c_str(), 0);
    }
    if (lensunit_eeprom_set_root(root_.c_str()) != 0) {
        return failure("cannot use %s as the camera root", root_.c_str());
    }
    if (int status = find_size(); status != kExitSuccess) return status;
    prepared_ = true;
    return kExitSuccess;
}

int Session::find_size() {
    // An image file is as large as the file; a device node as the kernel says.
    const std::string &sized = image_mode() ? options_.image : node();
    struct stat info {};
    // The error is kept rather than reported at once, because a device with --size given needs no
    // answer from stat; errno may have changed by the time the message is made.
    int stat_error = ::stat(sized.c_str(), &info) == 0 ? 0 : errno;
    long long reported = stat_error == 0 ? static_cast<long long>(info.st_size) : 0;
    // For an image file --size can only confirm the length: 2048 for a file of 4096 bytes is
    // refused.
    if (image_mode() && options_.size && *options_.size != reported) {
        return usage_error("--size %u does not match the image file's %lld bytes", *options_.size,
                           reported);
    }
    if (options_.size) {
        total_size_ = *options_.size;
        return kExitSuccess;
    }
    if (stat_error != 0) {
        return failure("cannot tell the EEPROM size: %s: %s; give it with --size BYTES",
                       sized.c_str(), std::strerror(stat_error));
    }
    if (reported == 0) {
        return failure("cannot tell the EEPROM size: %s reports no size; give it with --size BYTES",
                       sized.c_str());
    }
    // The tool's reads and writes pass lengths as int32_t, so the limit is checked here, before
    // the value is narrowed.
    if (reported > INT32_MAX) {
        return failure("%s is too large for an EEPROM image (%lld bytes)", sized.c_str(), reported);
    }
    total_size_ = static_cast<uint32_t>(reported);
    return kExitSuccess;
}

int Session::open() {
    if (int status = prepare(); status != kExitSuccess) return status;
    // Without a mirror, start-up reads the whole EEPROM into a new one.
    bool copies = !image_mode() && ::access(mirror().c_str(), F_OK) != 0;
    // The mirror is looked for before the library starts, since start-up creates it; null means
    // that no notice is printed.
    announce_whole_part(copies ? "copying the EEPROM into the mirror" : nullptr, total_size_);
    if (lensunit_eeprom_init(total_size_, options_.bus) != 0) {
        return failure("cannot start on %s (%u bytes)", target().c_str(), total_size_);
    }
    // Set only once the library has started, so that release does not free one that failed to
    // start.
    started_ = true;
    return kExitSuccess;
}

int Session::commit_into_image() {
    // A command that ends with the same bytes leaves the file as it was.
    if (same_contents(mirror(), options_.image)) return kExitSuccess;
    if (lensunit_eeprom_writeback(options_.bus) != 0) {
        return failure("cannot write the result into %s", options_.image.c_str());
    }
    return kExitSuccess;
}

int Session::finish(int status) {
    // Comes before the write-back, which compares and uses the mirror's bytes; a failure here
    // replaces status and so keeps the write-back from running.
    if (started_ && status == kExitSuccess && params_changed_ && lensunit_eeprom_store() < 0) {
        status = failure("cannot store the changes in %s", mirror().c_str());
    }
    if (started_ && status == kExitSuccess && image_mode() && (params_changed_ || image_changed_)) {
        status = commit_into_image();
    }
    // Runs on failure too, and last, because for an image file it removes the mirror that the
    // write-back needs.
    release();
    return status;
}

// Called by finish and again by the destructor; the cleared flag and the emptied pointer leave the
// second call nothing to do.
void Session::release() {
    if (started_) lensunit_eeprom_free();
    started_ = false;
    // The private tree of an image file goes, with the mirror in it.
    image_root_.reset();
}

}  // namespace lensunit::tool
