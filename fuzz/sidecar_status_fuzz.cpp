// Any body of the sidecar's "status" answer through the one typed reader the
// offline start, replica_status, the supervisor and the update blockers share:
// no crash, and each member read only in its own JSON type.
#include "common/json_record.h"
#include "protocol/status.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void require(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "sidecar status: %s\n", what);
        std::abort();
    }
}

const tovek::json::Value* member(const tovek::json::Value& object, const char* name)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tovek;
    auto parsed = json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed.ok())
        return 0;
    const auto& answer = *parsed;
    auto status = protocol::read_sidecar_status(answer);

    auto pending = member(answer, protocol::status_pending_member);
    require(status.pending.has_value() == (pending && pending->is_number_unsigned()), "pending read outside its type");
    if (status.pending)
        require(*status.pending == pending->get<std::uint64_t>(), "pending is not the number written");

    for (auto [name, read] : {std::pair{protocol::status_prepared_member, status.prepared},
             std::pair{protocol::status_sync_enabled_member, status.sync_enabled}}) {
        auto found = member(answer, name);
        require(read.has_value() == (found && found->is_boolean()), "a switch read outside its type");
        if (read)
            require(*read == found->get<bool>(), "a switch is not the value written");
    }

    auto conflict = member(answer, protocol::status_conflict_member);
    auto expected = !conflict || conflict->is_null() ? protocol::ConflictMember::None
        : conflict->is_object()                      ? protocol::ConflictMember::Conflict
                                                     : protocol::ConflictMember::Malformed;
    require(status.conflict == expected, "the conflict read outside its type");

    // Reading is a pure function of the answer.
    require(protocol::read_sidecar_status(answer) == status, "a second read differs");
    return 0;
}
