// The one ordering of release version texts, used by the anti-rollback test
// and the self-update check. Pure functions; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

struct ParsedVersion {
  std::vector<std::uint64_t> numbers;
  std::optional<std::string> pre_release;  // none when every piece is a number

  bool operator==(const ParsedVersion&) const = default;
};

// Trims white space, drops every leading 'v', splits at '.' and '-', takes the
// leading pieces that are u64 numbers (an optional '+' allowed) and joins the
// rest with '.' as the pre-release text. Never fails.
ParsedVersion parse_version(std::string_view text);

// a compared with b: numbers position by position (a missing one counts as
// 0), then a release above a pre-release, then pre-release texts byte by byte.
// Never fails.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// The refusal of a release older than the last one seen: "mirror offered
// {offered} which is OLDER than the last seen release; refusing{suffix}".
std::string older_release_refusal(std::string_view offered, std::string_view suffix = {});

}  // namespace qx
