// Bodies of the patcher commands: quill_status, quill_skip, quill_install.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include "core/command_args.hpp"
#include "core/answer.hpp"

namespace qx {

class App;

struct QuillStatusArgs {
  std::optional<bool> force;
  static constexpr auto arg_fields() { return std::make_tuple(arg("force", &QuillStatusArgs::force)); }
};
// quill_status (async): the QuillStatusReply for the tool's folder and the
// stored skipped id; a fresh lookup when `force` is true. Never refuses.
Answer quill_status_command(App& app, const QuillStatusArgs& args, std::stop_token stop = {});

struct QuillSkipArgs {
  std::string sha;
  static constexpr auto arg_fields() { return std::make_tuple(arg("sha", &QuillSkipArgs::sha)); }
};
// A commit id in the code host's form: 40 lower-case hexadecimal digits.
inline constexpr std::size_t kCommitShaLength = 40;
bool is_commit_sha(std::string_view sha);

// quill_skip (sync): stores `sha` as the skipped id and saves the settings;
// answers null. Anything but a commit id is refused as an invalid argument
// before anything is stored.
Answer quill_skip_command(App& app, const QuillSkipArgs& args);

// quill_install (async): refuses with "choose a folder first" without a
// folder for the tool, and with "already updating QUILL" while an install
// runs; otherwise starts the install job and answers null.
Answer quill_install_command(App& app, const NoArgs& args);

}  // namespace qx
