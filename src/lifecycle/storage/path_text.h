/* SPDX-License-Identifier: MIT */
// Building file names from pieces without printf's format machinery, which
// costs a start-up far more than the copying does.
#pragma once

#include <cstddef>
#include <initializer_list>

namespace lensunit {

// The decimal text of a number, such as a bus or a process id in a name.
class DecimalText {
  public:
    explicit DecimalText(int value) noexcept;
    const char *text() const noexcept { return digits_ + start_; }

  private:
    char digits_[12];  // a 32-bit value with its sign and the NUL
    std::size_t start_;
};

// Writes the pieces one after another into out (kPathCapacity bytes); false
// when they do not fit with the NUL.
bool join_path(char *out, std::initializer_list<const char *> pieces) noexcept;

}  // namespace lensunit
