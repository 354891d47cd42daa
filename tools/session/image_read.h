/* SPDX-License-Identifier: MIT */
// Reading a whole image: a file or the EEPROM node as it is, or the image a
// commit of the mirror would leave on the part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lensunit::tool {

// Reads exactly size bytes of path through the library's locked transfers,
// in pieces so that a long read of the part shows its progress; false after
// saying why.
bool read_image(const std::string &path, uint32_t size, std::vector<uint8_t> &bytes,
                bool show_progress = false);

// The image a commit of the mirror on bus would leave on the part at node:
// the part's bytes with the mirror's changes, found as a commit finds them,
// over them.  The mirror alone is not that image: where it was not read
// from the part it holds 0xFF in place of the part's bytes.  After init;
// false after saying why.
bool read_committed_image(int bus, const std::string &mirror, const std::string &node,
                          uint32_t size, std::vector<uint8_t> &bytes, bool show_progress = false);

}  // namespace lensunit::tool
