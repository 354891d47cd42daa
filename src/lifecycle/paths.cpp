// The fixed device paths, optionally under a root directory that stands in
// for the camera's file system.
#include "internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

using namespace lensunit;

namespace {

char root_prefix[kPathCapacity] = "";

// Widest text a bus number formats to, sign included.
constexpr std::size_t kWidestBus = sizeof("-2147483648") - 1;
// The longest pattern is the device node; the mirror's temporary name is shorter.
constexpr std::size_t kLongestPath = sizeof("/sys/bus/i2c/devices/-0050/eeprom") - 1 + kWidestBus;

__attribute__((format(printf, 2, 3))) bool format_path(char *out, const char *pattern, ...) {
    char tail[kPathCapacity];
    std::va_list args;
    va_start(args, pattern);
    int n = std::vsnprintf(tail, sizeof tail, pattern, args);
    va_end(args);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof tail) return false;
    n = std::snprintf(out, kPathCapacity, "%s%s", root_prefix, tail);
    return n >= 0 && static_cast<std::size_t>(n) < kPathCapacity;
}

}  // namespace

namespace lensunit {

bool format_device_path(char *out, int bus) noexcept {
    return format_path(out, "/sys/bus/i2c/devices/%d-0050/eeprom", bus);
}

bool format_mirror_path(char *out, int bus) noexcept {
    return format_path(out, "/lib/persistent/eeprom-%d.dat", bus);
}

bool format_camera_path(char *out) noexcept { return format_path(out, "/dev/cam0"); }

}  // namespace lensunit

extern "C" LENSUNIT_EEPROM_API int lensunit_eeprom_set_root(const char *root) {
    if (root == nullptr) root = "";
    std::size_t length = std::strlen(root);
    // Room for the longest path, the mirror's temporary suffix and the NUL.
    if (length + kLongestPath + 32 >= kPathCapacity) {
        std::fprintf(stderr, "Failed to set root %s: path too long\n", root);
        return -1;
    }
    // A trailing slash would only double the one every pattern starts with.
    while (length > 1 && root[length - 1] == '/') --length;
    if (length == 1 && root[0] == '/') length = 0;
    std::memcpy(root_prefix, root, length);
    root_prefix[length] = '\0';
    return 0;
}
