// SPDX-License-Identifier: MIT
// The fixed device paths, optionally under a root directory that stands in
// for the camera's file system.
#include "image/message.h"
#include "internal.h"
#include "lifecycle/storage/path_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

using namespace lensunit;

namespace {

char root_prefix[kPathCapacity] = "";

// Widest text a bus number formats to, sign included.
constexpr std::size_t kWidestBus = sizeof("-2147483648") - 1;
// The longest pattern is the device node; the mirror's temporary name is shorter.
constexpr std::size_t kLongestPath = sizeof("/sys/bus/i2c/devices/-0050/eeprom") - 1 + kWidestBus;

}  // namespace

namespace lensunit {

DecimalText::DecimalText(int value) noexcept {
    start_ = sizeof digits_ - 1;
    digits_[start_] = '\0';
    // The magnitude as unsigned, so that the most negative value has one too.
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        // magnitude / 10 as a multiplication, exact for every 32-bit value:
        // a 32-bit ARM has no divide instruction, and -Os would call one.
        auto tenth = static_cast<uint32_t>((uint64_t{magnitude} * 0xCCCCCCCDu) >> 35);
        digits_[--start_] = static_cast<char>('0' + (magnitude - tenth * 10));
        magnitude = tenth;
    } while (magnitude != 0);
    if (value < 0) digits_[--start_] = '-';
}

bool join_path(char *out, std::initializer_list<const char *> pieces) noexcept {
    std::size_t length = 0;
    for (const char *piece : pieces) {
        std::size_t n = std::strlen(piece);
        if (n >= kPathCapacity - length) return false;
        std::memcpy(out + length, piece, n);
        length += n;
    }
    out[length] = '\0';
    return true;
}

bool format_device_path(char *out, int bus) noexcept {
    return join_path(out,
                     {root_prefix, "/sys/bus/i2c/devices/", DecimalText(bus).text(), "-0050/eeprom"});
}

bool format_mirror_path(char *out, int bus) noexcept {
    return join_path(out, {root_prefix, "/lib/persistent/eeprom-", DecimalText(bus).text(), ".dat"});
}

bool format_camera_path(char *out) noexcept { return join_path(out, {root_prefix, "/dev/cam0"}); }

}  // namespace lensunit

extern "C" LENSUNIT_EEPROM_API int lensunit_eeprom_set_root(const char *root) {
    if (root == nullptr) root = "";
    std::size_t length = std::strlen(root);
    // Room for the longest path, the mirror's temporary suffix and the NUL.
    if (length + kLongestPath + 32 >= kPathCapacity) {
        fail_to(Error::bad_argument, "set root %s: path too long", root);
        return -1;
    }
    // A trailing slash would only double the one every pattern starts with.
    while (length > 1 && root[length - 1] == '/') --length;
    if (length == 1 && root[0] == '/') length = 0;
    std::memcpy(root_prefix, root, length);
    root_prefix[length] = '\0';
    return 0;
}
