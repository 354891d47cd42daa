/* SPDX-License-Identifier: MIT */
// One invocation's use of the library: the root set when one is given (or a
// private one for an image file), start-up, a store only when something
// changed, the commit into an image file, and release.  A mirror that only
// this invocation made, to read, goes again when nothing changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "image_root.h"
#include "options.h"

namespace lensunit::tool {

class Session {
  public:
    explicit Session(const Options &options) : options_(options) {}
    ~Session();

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Sets the root and finds the EEPROM size; nothing is read or written yet.
    // Returns kExitSuccess or the status to exit with.
    int prepare();
    // Starts the library (prepares first if needed).  A mirror whose size
    // is not the EEPROM's is refused unless allow_odd_mirror() was called.
    int open();

    // The command is the way out of an odd mirror (discard).
    void allow_odd_mirror() { allow_odd_mirror_ = true; }

    // A script of commands in one process (batch): this session starts the
    // library once and opens a transaction; every other session made until
    // end_batch() works inside it, without starting or releasing anything,
    // and its store lands in the transaction.  Returns kExitSuccess or the
    // status to exit with.
    int begin_batch();
    // Ends the script's transaction: writes it to the mirror when keep, else
    // drops it.  Returns the final status.
    int end_batch(bool keep);
    // After end_batch: brings the MCU dev in step (storing the layout
    // marker it may set), or, with an image file, writes the result into it.
    int mcu_write_after_batch(int16_t dev);
    int image_after_batch();

    // True while this session works inside another one's batch.
    bool in_batch() const { return borrowed_; }

    // The in-memory copies changed: store them at the end.
    void params_changed() { params_changed_ = true; }
    // The image itself changed (format, erase): nothing to store, but an
    // image file takes the result.
    void image_changed() { image_changed_ = true; }
    // The command removed the mirror itself (discard).
    void mirror_removed() { mirror_removed_ = true; }

    // Ends the invocation: when status is success, stores and commits into an
    // image file what changed; always releases.  Returns the final status.
    int finish(int status);

    uint32_t total_size() const { return total_size_; }
    int bus() const { return options_.bus; }
    bool image_mode() const { return !options_.image.empty(); }
    // The EEPROM node the library reads, under the root in use.
    std::string node() const;
    // The mirror file of this bus, under the root in use.
    std::string mirror() const;
    // True when the mirror holds the same bytes as the EEPROM node.
    bool mirror_matches_node() const;
    // True when a mirror holds changes the EEPROM has not got (never with
    // --image, where every change goes into the file).
    bool changes_pending() const;
    // What a person would call the EEPROM being worked on.
    std::string target() const;
    // The file behind it: the EEPROM node (under --root) or the image file.
    std::string path() const;
    // Where a change made now lands: "the mirror of <node>" or the image file.
    std::string changed_place() const;
    // "; run 'lensunit-eeprom commit' to write it" after a change to a
    // mirror, "" for an image file.
    std::string commit_hint() const;
    // True when an interrupted commit's record lies beside the mirror: the
    // EEPROM may then be partly written (never with --image).
    bool commit_interrupted() const;
    // What a report says then, as indented lines on standard output: the
    // state, and (unless --quiet) the way out; nothing otherwise.
    void print_commit_interrupted(const char *indent) const;
    // What reports read from now: "mirror", "eeprom" or "image".
    const char *source_name() const;
    // A change's JSON report with where the change landed added: "in"
    // ("image" or "mirror") and "pending" (a commit is still needed); with
    // name_files, also the changed "file" and the "eeprom" behind it.
    nlohmann::json with_change_place(nlohmann::json report, bool name_files = false) const;
    // When path names one of the files holding the EEPROM's bytes (the image
    // file, the EEPROM node, the mirror or its companions), what a person
    // would call it; "" for any other path, and for one that does not exist.
    // Output of a command must never land on one of them.
    std::string own_file(const std::string &path) const;

  private:
    int find_size();
    int missing_node(const std::string &node) const;
    int check_mirror_link();
    int check_mirror_size();
    int commit_into_image();
    void drop_own_mirror();
    void release();

    const Options &options_;
    bool borrowed_ = false;  // works inside another session's batch
    std::unique_ptr<ImageRoot> image_root_;
    std::string root_;  // the root handed to the library; "" for the camera
    uint32_t total_size_ = 0;
    bool prepared_ = false;
    bool started_ = false;
    bool read_only_ = false;
    mutable std::optional<bool> pending_;  // changes_pending() of a read-only session
    bool mirror_existed_ = true;
    bool allow_odd_mirror_ = false;
    bool params_changed_ = false;
    bool image_changed_ = false;
    bool mirror_removed_ = false;
};

// What a person would call the EEPROM the options name, before any session:
// "the EEPROM <node>" or "the image file <file>".
std::string describe_target(const Options &options);
// The file behind it: the EEPROM node (under --root) or the image file.
std::string target_path(const Options &options);

}  // namespace lensunit::tool
