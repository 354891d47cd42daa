// format and erase: whole-image operations.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "commands.h"
#include "lensunit_eeprom.h"
#include "output.h"
#include "session.h"

namespace lensunit::tool {

namespace {

// A destructive command goes ahead with --yes or a "y" typed at a terminal;
// anywhere else it is refused, as there is nobody to ask.
int confirm(const Invocation &invocation, const char *what, const char *consequence) {
    if (invocation.options.yes) return kExitSuccess;
    std::string target = describe_target(invocation.options);
    if (::isatty(STDIN_FILENO) != 1) {
        return usage_error("%s %s: %s; give --yes to go ahead", what, target.c_str(), consequence);
    }
    std::fprintf(stderr, "%s %s? %s. [y/N] ", what, target.c_str(), consequence);
    char answer[16] = {};
    if (std::fgets(answer, sizeof answer, stdin) == nullptr ||
        (answer[0] != 'y' && answer[0] != 'Y')) {
        return failure("%s cancelled", what);
    }
    return kExitSuccess;
}

}  // namespace

int run_format(const Invocation &invocation) {
    if (!invocation.args.empty()) return usage_error("format takes no arguments");
    if (int status = confirm(invocation, "format", "every field and data block is lost");
        status != kExitSuccess) {
        return status;
    }
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    // Format writes the header and parameter block itself.
    if (lensunit_eeprom_format() < 0) return session.finish(failure("format failed"));
    session.image_changed();
    uint16_t version = lensunit_eeprom_get_version();
    std::printf("formatted %s: header version %d.%d, no data blocks\n", session.path().c_str(),
                version >> 8, version & 0xFF);
    return session.finish(kExitSuccess);
}

int run_erase(const Invocation &invocation) {
    if (!invocation.args.empty()) return usage_error("erase takes no arguments");
    if (int status = confirm(invocation, "erase", "every byte becomes 0xFF");
        status != kExitSuccess) {
        return status;
    }
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    // No store afterwards: it would write the old header back.
    if (lensunit_eeprom_erase() < 0) return session.finish(failure("erase failed"));
    session.image_changed();
    std::printf("erased %s: %u bytes of 0xFF\n", session.path().c_str(), session.total_size());
    return session.finish(kExitSuccess);
}

}  // namespace lensunit::tool
