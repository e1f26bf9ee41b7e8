/*
 * Answers the page's calls about the QUILL tool: its status, the commit to skip and the start of
 * an install. Status and install both begin by resolving the tool's folder, while the skipped
 * commit passes from the skip call to the status call through the locked settings. An install is
 * guarded by a flag in the shared state, set before its task is spawned.
 */
#include "commands/commands_quill.hpp"

#include <algorithm>

#include "core/app.hpp"
#include "gates/product_folders.hpp"
#include "jobs/quill_job.hpp"
#include "jobs/quill_status.hpp"

namespace qx {

namespace {

// Returns a copy, so the settings lock is already released when the status lookup runs.
std::optional<std::string> skipped_commit(AppSt& state) {
  auto cfg = state.settings.lock();
  return cfg->quill_skip;
}

}  // namespace

bool is_commit_sha(std::string_view sha) {
  return sha.size() == kCommitShaLength &&
         std::all_of(sha.begin(), sha.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Answer quill_status_command(App& app, const QuillStatusArgs& args, std::stop_token stop) {
  std::optional<std::filesystem::path> folder = product_folder(app.state(), kQuillProduct);
  std::optional<std::string> skipped = skipped_commit(app.state());
  return quill_status_of(app.code_host(), app.quill_commits(), folder, skipped, args.force.value_or(false),
                         std::move(stop));
}

Answer quill_skip_command(App& app, const QuillSkipArgs& args) {
  // The empty text is stored as given (it never equals a commit).
  if (!args.sha.empty() && !is_commit_sha(args.sha)) {
    return Refusal{invalid_arg_text("quill_skip", "sha", "expected a commit id of 40 hexadecimal digits")};
  }
  // The lock is held until the save is done, so no other settings change can come between the two.
  auto cfg = app.state().settings.lock();
  cfg->quill_skip = args.sha;
  save_settings(*cfg, app.paths().config);
  return nlohmann::json(nullptr);
}

Answer quill_install_command(App& app, const NoArgs&) {
  std::optional<std::filesystem::path> folder = product_folder(app.state(), kQuillProduct);
  if (!folder) return Refusal{"choose a folder first"};
  // Set only once a folder is known, so the refusal above leaves no flag behind.
  if (!try_set_flag(app.state().quill_install_running)) return Refusal{"already updating QUILL"};
  Status started = app.tasks().spawn(
      [&app, folder = *folder](std::stop_token stop) { quill_install_job(app, folder, std::move(stop)); });
  if (!started) {
    // No job runs after a failed start, so the flag is cleared here; left set, it would block
    // later installs.
    clear_flag(app.state().quill_install_running);
    return Refusal{started.error().display()};
  }
  return nlohmann::json(nullptr);
}

}  // namespace qx
