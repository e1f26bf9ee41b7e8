#include "jobs/status_job.hpp"

#include "core/app.hpp"
#include "flow/check_flow.hpp"
#include "jobs/instance_list.hpp"
#include "jobs/check_report.hpp"
#include "gates/product_folders.hpp"
#include "net/manifest.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

nlohmann::json dir_value(const std::optional<fs::path>& folder) {
  if (!folder) return nullptr;
  return folder->string();
}

// The stored phase when the product is busy in one of the three running
// phases; nothing otherwise.
std::optional<std::string> busy_phase(AppSt& state, const std::string& product) {
  std::optional<Phase> phase;
  {
    auto phases = state.phases.lock();
    if (auto it = phases->find(product); it != phases->end()) phase = it->second;
  }
  bool running = state.jobs.lock()->running.contains(product);
  if (running && phase && is_working_phase(*phase)) return std::string(phase_text(*phase));
  return std::nullopt;
}

// No mirror publishes the product: "offline" when none answered at all,
// "unpublished" when some did (their rows then show them up: they are online).
nlohmann::json not_served_reply(const MirrorSet& mirrors, const CheckReport& report) {
  nlohmann::json rows = mirrors_json(mirrors);
  for (std::size_t i = 0; i < mirrors.size(); ++i) {
    if (mirrors[i]->answered.load()) {
      rows[i]["up"] = true;
      rows[i]["state"] = "up";
    }
  }
  nlohmann::json reply{{"mirrors", std::move(rows)}, {"state", verdict_word(*report.verdict)}};
  add_report(reply, report);
  return reply;
}

// A release the check may not take (a refused signature, an older
// release): an answer like any other, whose state and verdict say which.
nlohmann::json refused_reply(const std::optional<fs::path>& folder, const MirrorSet& mirrors,
                             const CheckReport& report) {
  nlohmann::json reply{
      {"dir", dir_value(folder)}, {"mirrors", mirrors_json(mirrors)}, {"state", verdict_word(*report.verdict)}};
  add_report(reply, report);
  return reply;
}

// The full reply: the release's fields, the state and, with a folder, the
// plan's bytes and the repair mark (this very release is held and has work:
// damage to mend, not a newer build).
nlohmann::json checked_reply(const std::optional<fs::path>& folder, const ProductCheck& check,
                             const MirrorSet& mirrors) {
  const CheckOutcome& outcome = *check.outcome;
  const ReleaseFigures& release = *outcome.release;
  nlohmann::json reply =
      status_fields(folder, release.version, release.title, release.files, release.bytes, mirrors);
  reply["state"] = verdict_state(outcome.verdict);
  if (folder && outcome.plan_bytes) {
    reply["plan_bytes"] = *outcome.plan_bytes;
    reply["repair"] = outcome.verdict == Verdict::Repair;
  }
  add_report(reply, check.report);
  return reply;
}

}  // namespace

nlohmann::json status_fields(const std::optional<fs::path>& folder, std::string_view version, std::string_view title,
                             std::uint64_t files, std::uint64_t bytes, const MirrorSet& mirrors) {
  return nlohmann::json{{"bytes", bytes},     {"dir", dir_value(folder)}, {"files", files},
                        {"mirrors", mirrors_json(mirrors)}, {"title", title},  {"version", version}};
}

Answer status_command(App& app, const StatusArgs& args, std::stop_token stop) {
  if (auto valid = check_product_key(args.product); !valid) return Refusal{valid.error().display()};
  AppSt& state = app.state();
  auto folder = product_folder(state, args.product);
  if (auto phase = busy_phase(state, args.product)) {
    return nlohmann::json{{"busy", true}, {"dir", dir_value(folder)}, {"state", *phase}};
  }
  const CheckRequest request = app_check_request(app, args.product, folder, std::move(stop));
  CommandCheckObserver observer(state);
  auto check = check_product(request, observer);
  if (!check) return Refusal{check.error().display()};
  if (check->outcome) return checked_reply(folder, *check, request.mirrors);
  const ReportVerdict verdict = *check->report.verdict;
  log_refusal(app, "status", args.product, check->report);
  if (verdict == ReportVerdict::Offline || verdict == ReportVerdict::Unpublished) {
    return not_served_reply(request.mirrors, check->report);
  }
  return refused_reply(folder, request.mirrors, check->report);
}

}  // namespace qx
