/* SPDX-License-Identifier: MIT */
// One command at a time on an EEPROM: a command that changes it holds an
// exclusive lock for the whole of its work (start-up to store or commit), a
// command that only reads holds a shared one.  The lock is the tool's own, an
// open-file-description record lock on the EEPROM node or image file, which
// the library's whole-file locks do not see, so neither waits for the other.
#pragma once

#include <string>

#include "commands/commands.h"
#include "options.h"

namespace lensunit::tool {

class CommandLock {
  public:
    CommandLock() = default;
    CommandLock(const CommandLock &) = delete;
    CommandLock &operator=(const CommandLock &) = delete;
    ~CommandLock();

    // Takes the lock the command needs, waiting up to --wait seconds.
    // Returns kExitSuccess, or after saying why the failure's status (kExitBusy
    // when another command held the lock for longer than --wait).
    int take(const Command &command, const Options &options);

    // Gives the lock back before the command ends (its reading done).
    void release();

  private:
    int lock_image_file(const std::string &path, bool shared, unsigned wait);

    int fd_ = -1;
    bool library_lock_ = false;  // the EEPROM's own lock, taken through the library
};

// Gives back the lock the running command holds, if any: for a command
// whose reading is done and that only writes its output now.
void release_command_lock();

}  // namespace lensunit::tool
