// SPDX-License-Identifier: MIT
// The library's version, in the header, from the call and in the build's,
// the Debian packages' and the Python interface's versions, is one; the
// header format stays 258.
#include "lensunit_eeprom.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

std::string header_version() {
    return std::to_string(LENSUNIT_EEPROM_VERSION_MAJOR) + "." +
           std::to_string(LENSUNIT_EEPROM_VERSION_MINOR) + "." +
           std::to_string(LENSUNIT_EEPROM_VERSION_PATCH);
}

// The upstream part of the top entry of debian/changelog: "1.2.0" of
// "lensunit-eeprom (1.2.0-1) unstable; ...".
std::string package_version() {
    std::ifstream changelog(LENSUNIT_TEST_CHANGELOG);
    std::string line;
    std::getline(changelog, line);
    auto open = line.find('(');
    auto close = line.find(')');
    if (open == std::string::npos || close == std::string::npos) return "no version in " + line;
    std::string version = line.substr(open + 1, close - open - 1);
    return version.substr(0, version.find('-'));
}

// The version = "..." line of the Python interface's pyproject.toml.
std::string python_version() {
    std::ifstream pyproject(LENSUNIT_TEST_PYPROJECT);
    for (std::string line; std::getline(pyproject, line);) {
        if (line.rfind("version = \"", 0) == 0) return line.substr(11, line.size() - 12);
    }
    return "no version in " LENSUNIT_TEST_PYPROJECT;
}

TEST(Version, TheCallTheHeaderTheBuildAndThePackagesAgree) {
    EXPECT_EQ(std::string(lensunit_eeprom_version()), header_version());
    EXPECT_EQ(header_version(), LENSUNIT_TEST_PROJECT_VERSION);
    EXPECT_EQ(package_version(), LENSUNIT_TEST_PROJECT_VERSION);
    EXPECT_EQ(python_version(), LENSUNIT_TEST_PROJECT_VERSION);
}

TEST(Version, TheHeaderFormatIsStill258) {
    EXPECT_EQ(lensunit_eeprom_get_libversion(), 258);
}

}  // namespace
