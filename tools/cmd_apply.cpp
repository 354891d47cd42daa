// apply: named fields set from a JSON object in the forms show --json
// prints, so that a calibration rig's output or another camera's show --json
// goes onto a part in one step.  Every key is checked before anything
// changes; all problems are reported, not just the first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "commands.h"
#include "fields.h"
#include "image_facts.h"
#include "lensunit_eeprom.h"
#include "output.h"
#include "session.h"

namespace lensunit::tool {

namespace {

using nlohmann::json;

constexpr int kShowFormat = 1;
constexpr const char *kOpticsIndex = "optics_index";

// show --json's members that describe the image and cannot be set.
constexpr std::array kShowMembers = {
    "format",      "bus",        "eeprom",       "size",   "header_version",
    "layout",      "formatted",  "mcu_layout",   "mcu_marker", "blocks",
    "bytes_in_use", "parameter_bytes_in_use", "bytes_free", "user_size", "fields",
    "source",      "pending",    "header",       "problems", "unterminated",
    "interrupted_commit",
};

bool is_show_member(const std::string &key) {
    for (const char *member : kShowMembers) {
        if (key == member) return true;
    }
    return false;
}

struct Problems {
    std::vector<std::string> lines;
    void add(const std::string &key, const std::string &reason) {
        lines.push_back(printable(key) + ": " + reason);
    }
};

std::optional<std::string> read_source(const std::string &name) {
    std::string text;
    if (name == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (std::cin.bad()) {
            failure("cannot read standard input: %s", std::strerror(errno));
            return std::nullopt;
        }
        return text;
    }
    // Only a regular file: a directory would make the stream throw, and a
    // pipe without a writer is opened without blocking and refused.
    int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failure("cannot open %s: %s", name.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        failure("%s is not a regular file", name.c_str());
        return std::nullopt;
    }
    char piece[4096];
    for (;;) {
        ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            failure("cannot read %s: %s", name.c_str(), std::strerror(error));
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(piece, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The fields object: a show --json document's "fields", or the object itself.
const json *fields_object(const json &document, Problems &problems) {
    if (!document.contains("fields")) {
        for (const auto &[key, value] : document.items()) {
            if (is_show_member(key)) problems.add(key, "read-only: it describes the image");
        }
        return &document;
    }
    const json &format = document.contains("format") ? document["format"] : json(kShowFormat);
    if (format != json(kShowFormat)) {
        problems.add("format", "unsupported: this tool reads show --json format " +
                                   std::to_string(kShowFormat));
    }
    for (const auto &[key, value] : document.items()) {
        if (!is_show_member(key)) problems.add(key, "unknown key in a show --json document");
    }
    const json &fields = document["fields"];
    if (!fields.is_object()) {
        problems.add("fields", "expected an object");
        return nullptr;
    }
    return &fields;
}

// The JSON value as the text set would take, when its type is the one show
// --json prints for the field.
std::optional<std::string> value_text(const Field &field, const json &value) {
    if (field.kind == FieldKind::Text || field.kind == FieldKind::Optics) {
        if (value.is_string()) return value.get<std::string>();
        return std::nullopt;
    }
    if (value.is_number_integer()) return value.dump();
    return std::nullopt;
}

const char *expected_form(const Field &field) {
    return field.kind == FieldKind::Text || field.kind == FieldKind::Optics
               ? "expected a string or null"
               : "expected a whole number or null";
}

// optics_index is derived from optics: accepted only where it agrees.
void check_optics_index(const json &fields, Problems &problems) {
    const json &index = fields[kOpticsIndex];
    if (!fields.contains("optics")) {
        problems.add(kOpticsIndex, "read-only: set optics by name");
        return;
    }
    const json &optics = fields["optics"];
    json expected = nullptr;
    if (optics.is_string()) {
        int32_t number = get_optics_number(optics.get<std::string>().c_str());
        if (number >= 0) expected = number;
    }
    if (index != expected) {
        problems.add(kOpticsIndex, "read-only, and " + index.dump() +
                                       " does not agree with optics " + optics.dump());
    }
}

// Checks every key against the fields and their current values; fills the
// assignments of the values that change.
void check_fields(const json &fields, bool plain, std::vector<Assignment> &assignments,
                  Problems &problems) {
    for (const auto &[key, value] : fields.items()) {
        if (plain && is_show_member(key)) continue;  // reported as read-only already
        if (key == kOpticsIndex) {
            check_optics_index(fields, problems);
            continue;
        }
        const Field *field = find_field(key);
        if (field == nullptr) {
            problems.add(key, "unknown field");
            continue;
        }
        if (value.is_null()) {
            // Only what is already unset can stay so: a set field is not
            // unset behind the user's back, nor left holding a value the
            // document says it lacks.
            if (!field_json(*field).is_null()) {
                problems.add(key, "null, but the field holds " + field_json(*field).dump() +
                                      ", which apply cannot unset; leave the key out");
            }
            continue;
        }
        auto text = value_text(*field, value);
        if (!text) {
            problems.add(key, std::string(expected_form(*field)) + ", not " + value.dump());
            continue;
        }
        Assignment assignment;
        if (auto reason = check_assignment(*field, *text, assignment)) {
            problems.add(key, "invalid value " + value.dump() + ": " + *reason);
            continue;
        }
        assignments.push_back(std::move(assignment));
    }
}

std::string source_name(const std::string &name) { return name == "-" ? "standard input" : name; }

}  // namespace

int run_apply(const Invocation &invocation) {
    if (invocation.args.size() != 1) return usage_error("apply needs one FILE (- for standard input)");
    const std::string &name = invocation.args[0];
    auto text = read_source(name);
    if (!text) return kExitFailure;
    json document = json::parse(*text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return usage_error("%s does not hold a JSON object", source_name(name).c_str());
    }

    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    if (!read_image_facts(session.total_size()).formatted) {
        return session.finish(failure("%s is not formatted; run '%s format' first",
                                      session.target().c_str(), kToolName));
    }
    Problems problems;
    std::vector<Assignment> assignments;
    if (const json *fields = fields_object(document, problems)) {
        check_fields(*fields, fields == &document, assignments, problems);
    }
    if (!problems.lines.empty()) {
        for (const std::string &line : problems.lines) note("%s", line.c_str());
        return session.finish(usage_error("%zu problem%s in %s: nothing changed",
                                          problems.lines.size(),
                                          problems.lines.size() == 1 ? "" : "s",
                                          source_name(name).c_str()));
    }
    for (const Assignment &assignment : assignments) {
        if (!apply_assignment(assignment)) {
            return session.finish(failure("the library refused %s", assignment.field->name));
        }
    }
    if (!assignments.empty()) session.params_changed();
    json applied = json::object();
    for (const Assignment &assignment : assignments) {
        applied[assignment.field->name] = field_json(*assignment.field);
    }
    int status = session.finish(kExitSuccess);
    if (status != kExitSuccess) return status;
    if (invocation.options.json) {
        print_json({{"file", name}, {"applied", applied}});
        return kExitSuccess;
    }
    std::string into = session.image_mode() ? "the image file " + session.path()
                                            : "the mirror of " + session.node();
    std::printf("applied %zu field%s from %s to %s", assignments.size(),
                assignments.size() == 1 ? "" : "s", source_name(name).c_str(), into.c_str());
    if (!session.image_mode() && !assignments.empty())
        std::printf("; run '%s commit' to write it", kToolName);
    std::printf("\n");
    for (const auto &[field, value] : applied.items()) {
        std::printf("  %-20s %s\n", field.c_str(),
                    value.is_string() ? printable(value.get<std::string>()).c_str()
                                      : value.dump().c_str());
    }
    return kExitSuccess;
}

}  // namespace lensunit::tool
