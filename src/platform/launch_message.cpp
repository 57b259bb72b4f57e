/*
 * Turns a Launch into one compact JSON object with the fields args and cwd, and reads such text
 * back. Reading refuses text that is not strict JSON, and fields that do not match the record.
 */
#include "platform/launch_message.h"

#include "common/json_record.h"

#include <array>

namespace tovek::platform {

std::string write_launch_message(const Launch& launch)
{
    nlohmann::json record = nlohmann::json::object();
    record["args"] = launch.args;
    record["cwd"] = launch.cwd;
    // Arguments are bytes, not necessarily UTF-8: replace what is not.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Launch> read_launch_message(std::string_view text)
{
    // Field indexes follow this order: 0 is args and 1 is cwd, as the get and string calls below
    // use them.
    static constexpr std::array<json::Field, 2> fields{{{"args"}, {"cwd"}}};
    ASSIGN_OR_RETURN(auto value, json::parse_strict(text));
    ASSIGN_OR_RETURN(auto record, json::RecordView::open(value, "Launch", fields));
    Launch launch;
    const auto& args = *record.get(0);
    if (!args.is_array())
        return make_error("invalid type: " + json::kind_name(args) + ", expected a sequence for field args of struct Launch");
    // The first element that is not a string fails the whole read, and no partial list is
    // returned.
    for (const auto& arg : args) {
        if (!arg.is_string())
            return make_error("invalid type: " + json::kind_name(arg) + ", expected a string in field args of struct Launch");
        launch.args.push_back(arg.get<std::string>());
    }
    ASSIGN_OR_RETURN(launch.cwd, record.string(1));
    return launch;
}

} // namespace tovek::platform
