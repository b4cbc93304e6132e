// Raw JSON members: the members of a JSON object with their values kept as
// the exact bytes they were written with. The MCP server needs this because a
// request's "id" is echoed exactly as received (1, 1.0 and "1" all come back
// as they were) and a tool's input is passed on and hashed byte for byte.
//
//   if (auto m = rawObject(line)) { auto id = rawMember(*m, "id"); ... }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovrin::approve {

// Decoded key and raw value text of each member, in order of appearance.
using RawMembers = std::vector<std::pair<std::string, std::string_view>>;

// The members of text when it is one valid JSON object (white space around it
// allowed), else nothing. The views point into text. Nesting depth is not
// limited and costs no stack.
std::optional<RawMembers> rawObject(std::string_view text);

// The raw value of the last member named key (as a JSON decoder keeps the
// last of duplicates), or an empty view when there is none.
std::string_view rawMember(const RawMembers& members, std::string_view key);

// A member that should hold text: its decoded text (empty when absent or
// null), or nothing when it holds another kind of value.
std::optional<std::string> textMember(const RawMembers& members, std::string_view key);

}  // namespace ovrin::approve
