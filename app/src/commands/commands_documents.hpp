// What the publisher lists beside the updates: the signed build catalog and
// the unsigned changelogs, fetched from the mirrors on every call and handed
// to the page as received. Nothing is kept.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include "core/command_args.hpp"
#include "core/answer.hpp"

namespace qx {

class App;

struct ChangelogArgs {
  std::optional<std::string> channel;
  static constexpr auto arg_fields() { return std::make_tuple(arg("channel", &ChangelogArgs::channel)); }
};

// Longest changelog taken; a longer body fails its mirror as soon as the cap
// is passed.
inline constexpr std::uint64_t kChangelogMaxBytes = 1ull << 20;

// "changelog-beta.json" for exactly "beta", else "changelog.json".
std::string_view changelog_file(const std::optional<std::string>& channel);

// fetch_catalog (async): "catalog.json" through fetch_signed_document with
// any JSON value accepted; answers the value (keys re-sorted, nothing else
// changed) or refuses with the last mirror's text.
Answer fetch_catalog_command(App& app, const NoArgs& args, std::stop_token stop = {});

// fetch_changelog (async): the first mirror in list order that answers the
// channel's file with a 2xx status and a body that is one JSON array (empty
// ones included); no signature. Refuses with "changelog not published" when
// every mirror answered HTTP 404, else with "changelog unavailable" when
// every mirror failed.
Answer fetch_changelog_command(App& app, const ChangelogArgs& args, std::stop_token stop = {});

}  // namespace qx
