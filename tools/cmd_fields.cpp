// show, get and set: the named fields, and the whole picture of the image.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "fields.h"
#include "image_facts.h"
#include "output.h"
#include "param_snapshot.h"
#include "session.h"

namespace lensunit::tool {

namespace {

// Prints the whole state of the image, prints chosen fields, or sets fields by name. Showing and
// getting both open a session, take a snapshot of the parameter block and then format values as
// text or JSON. Setting works in two passes: every assignment is parsed and checked before the
// session opens, and only then are they applied in order and the session told that parameters
// changed. After a successful open, each path leaves through session.finish.
constexpr uint16_t kUnsetOptics = 0xFFFF;
// The version of show --json's document; apply reads it.  Raised only when
// a member changes meaning or goes.
constexpr int kShowJsonFormat = 1;

// An empty text is printed as a pair of quotes, so that it can be told from a field that has no
// value.
std::string shown(const std::optional<std::string> &value, const Field &field) {
    if (!value) return "unset";
    if (value->empty() && field.kind == FieldKind::Text) return "\"\"";
    return printable(*value);
}

nlohmann::json fields_json(const ParamSnapshot &snapshot) {
    nlohmann::json fields = nlohmann::json::object();
    for (const Field &field : all_fields()) fields[field.name] = field_json(field);
    // The raw optics number stands beside the name in the optics field. A stored 3 gives 3, while
    // 0xFFFF gives null, the form apply compares against for optics without a name.
    fields["optics_index"] = snapshot.block.optics == kUnsetOptics
                                 ? nlohmann::json(nullptr)
                                 : nlohmann::json(snapshot.block.optics);
    return fields;
}

// Builds the document that apply can read back. A member added here must also go into apply's
// kShowMembers list, or apply rejects the document for an unknown key.
nlohmann::json show_json(const Session &session, const ImageFacts &facts,
                         const ParamSnapshot &snapshot) {
    nlohmann::json blocks = nlohmann::json::object();
    for (const BlockFacts &block : facts.blocks) {
        // The checksum is null both for an absent block and for a present one with no checksum
        // recorded; the present member tells the two apart.
        blocks[block.kind->name] = {
            {"present", block.present()},
            {"size", block.size},
            {"offset", block.offset},
            {"checksum", block.present() && block.checksum ? nlohmann::json(*block.checksum)
                                                           : nlohmann::json(nullptr)},
        };
    }
    return {
        {"format", kShowJsonFormat},
        {"bus", session.bus()},
        {"eeprom", session.path()},
        {"size", facts.total_size},
        {"header_version", version_text(facts.version)},
        {"layout", layout_name(facts.v2)},
        {"formatted", facts.formatted},
        {"fields", fields_json(snapshot)},
        {"mcu_layout", marker_name(snapshot.marker())},
        {"mcu_marker", snapshot.marker()},
        {"blocks", blocks},
        {"bytes_in_use", facts.used},
        {"parameter_bytes_in_use", snapshot.used},
        {"bytes_free", facts.free_bytes()},
        {"user_size", facts.user_size},
    };
}

void print_blocks(const ImageFacts &facts) {
    std::printf("\nData blocks\n");
    for (const BlockFacts &block : facts.blocks) {
        if (!block.present()) {
            std::printf("  %-8s absent\n", block.kind->name);
            continue;
        }
        std::printf("  %-8s %5u bytes at %-6u md5 %s\n", block.kind->name, block.size, block.offset,
                    block.checksum ? printable(*block.checksum).c_str() : "unset");
    }
}

// Prints the readable form of the picture. The parameter fields appear even for an unformatted
// image, but the blocks and the space figures do not.
void print_show(const Session &session, const ImageFacts &facts, const ParamSnapshot &snapshot) {
    std::printf("EEPROM %s\n", session.path().c_str());
    std::printf("  %u bytes on bus %d, header version %s, layout %s\n", facts.total_size,
                session.bus(), version_text(facts.version).c_str(), layout_name(facts.v2));
    // An image file is worked on without a mirror, so there is nothing to compare with the EEPROM.
    if (!session.image_mode()) {
        std::printf("  mirror %s: %s\n", session.mirror().c_str(),
                    session.mirror_matches_node() ? "in step with the EEPROM"
                                                  : "holds changes not yet committed");
    }
    if (!facts.formatted) std::printf("  not formatted (run '%s format')\n", kToolName);
    std::printf("\nParameter block\n");
    for (const Field &field : all_fields()) {
        std::printf("  %-20s %s\n", field.name,
                    shown(field_text(field, snapshot.block.optics), field).c_str());
    }
    std::printf("  %-20s %s\n", "mcu_layout", marker_name(snapshot.marker()).c_str());
    // Block sizes, offsets and space come from the image's facts, which describe a layout only
    // once the image is formatted.
    if (!facts.formatted) return;
    print_blocks(facts);
    std::printf("\nSpace\n");
    std::printf("  in use  %u bytes (blocks %u, parameters %u)\n", facts.used, facts.block_bytes(),
                snapshot.used);
    std::printf("  free    %lld of %u user bytes\n", static_cast<long long>(facts.free_bytes()),
                facts.user_size);
}

// Resolves FIELD names; a usage error for the first unknown one.
int resolve_fields(const std::vector<std::string> &names, std::vector<const Field *> &fields) {
    // Fields are added in the order asked for, and a name given twice is added twice.
    for (const std::string &name : names) {
        const Field *field = find_field(name);
        if (field == nullptr) return usage_error("unknown field '%s'", printable(name).c_str());
        fields.push_back(field);
    }
    return kExitSuccess;
}

}  // namespace

// Unlike the commands that change fields, show accepts an unformatted image and says so in its
// output.
int run_show(const Invocation &invocation) {
    if (!invocation.args.empty()) return usage_error("show takes no arguments");
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    auto snapshot = take_param_snapshot();
    if (!snapshot) return session.finish(failure("cannot read the parameter block"));
    ImageFacts facts = read_image_facts(session.total_size());
    if (invocation.options.json) {
        print_json(show_json(session, facts, *snapshot));
    } else {
        print_show(session, facts, *snapshot);
    }
    return session.finish(kExitSuccess);
}

int run_get(const Invocation &invocation) {
    if (invocation.args.empty()) return usage_error("get needs a FIELD");
    std::vector<const Field *> fields;
    // Names are resolved before the session opens, so a misspelt field is a usage error whatever
    // state the image is in.
    if (int status = resolve_fields(invocation.args, fields); status != kExitSuccess) return status;
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    auto snapshot = take_param_snapshot();
    if (!snapshot) return session.finish(failure("cannot read the parameter block"));
    if (invocation.options.json) {
        nlohmann::json values = nlohmann::json::object();
        // A JSON object holds one member per name, so a field asked for twice appears once here
        // but on two lines in the text form.
        for (const Field *field : fields) values[field->name] = field_json(*field);
        print_json(values);
    } else {
        // One bare value per line, in the order of the arguments. An empty text gives an empty
        // line here, where show prints quotes.
        for (const Field *field : fields) {
            auto value = field_text(*field, snapshot->block.optics);
            std::printf("%s\n", value ? printable(*value).c_str() : "unset");
        }
    }
    return session.finish(kExitSuccess);
}

// Sets fields all or nothing as far as checking goes: one bad word among the arguments returns
// before the session opens, so the good ones are not applied either.
int run_set(const Invocation &invocation) {
    if (invocation.args.empty()) return usage_error("set needs FIELD=VALUE");
    std::vector<Assignment> assignments;
    for (const std::string &word : invocation.args) {
        // The first equals sign splits the word, so a value may contain more of them: name=a=b
        // sets name to a=b.
        auto eq = word.find('=');
        if (eq == std::string::npos) {
            return usage_error("'%s' is not FIELD=VALUE", printable(word).c_str());
        }
        std::string name = word.substr(0, eq);
        const Field *field = find_field(name);
        if (field == nullptr) return usage_error("unknown field '%s'", printable(name).c_str());
        Assignment assignment;
        // With nothing after the equals sign, eq + 1 is the length of the word, which substr
        // allows; the check then receives an empty value and decides whether the field takes it.
        if (auto reason =
                check_assignment(*field, std::string_view(word).substr(eq + 1), assignment)) {
            return usage_error("invalid value '%s' for %s: %s",
                               printable(word.substr(eq + 1)).c_str(), field->name,
                               reason->c_str());
        }
        // Repeated fields are all kept and applied in turn, so of a=1 a=2 the second is applied
        // last.
        assignments.push_back(std::move(assignment));
    }
    Session session(invocation.options);
    if (int status = session.open(); status != kExitSuccess) return status;
    // This can be asked only of an open session, so it comes after the checks on the words but
    // before the first change.
    if (!read_image_facts(session.total_size()).formatted) {
        return session.finish(failure("%s is not formatted; run '%s format' first",
                                      session.target().c_str(), kToolName));
    }
    for (const Assignment &assignment : assignments) {
        // Checked above, so the library refuses nothing here.
        if (!apply_assignment(assignment)) {
            return session.finish(failure("the library refused %s", assignment.field->name));
        }
    }
    // Called once after the whole loop and before finish, so the session knows of the changes when
    // it closes.
    session.params_changed();
    return session.finish(kExitSuccess);
}

}  // namespace lensunit::tool
