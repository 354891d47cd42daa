/* SPDX-License-Identifier: MIT */
// A private camera tree for working on an EEPROM dump file: its EEPROM node
// is a link to the file, so the library's start-up copies the file into a
// mirror of its own and a write-back commits into the file.  The tree goes
// when the object does, mirror and all.  Its name carries the process id,
// so that a later start removes the trees of processes killed meanwhile.
#pragma once

#include <memory>
#include <string>

namespace lensunit::tool {

class ImageRoot {
  public:
    // Lays out the tree for file (which must exist) on bus; null with a
    // reason in error.
    static std::unique_ptr<ImageRoot> create(const std::string &file, int bus, std::string &error);
    ~ImageRoot();

    ImageRoot(const ImageRoot &) = delete;
    ImageRoot &operator=(const ImageRoot &) = delete;

    const std::string &dir() const { return dir_; }

  private:
    explicit ImageRoot(std::string dir) : dir_(std::move(dir)) {}
    std::string dir_;
};

}  // namespace lensunit::tool
