// The translation installer: the command lang_install and its job, which
// installs or updates one era of the English translation (Renewal on the
// channel "translation", Pre-Renewal on "translation-prere") into the active
// gate through the artifact pipeline, and then removes what the other era
// left behind.
//
// The job reports only through the event "qx://lang" (lang_event's shapes);
// it sets no phase. The channel is its product key; the eras write the same
// folders, so one translation job runs at a time, whichever era.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/command_args.hpp"
#include "core/answer.hpp"
#include "jobs/job_frame.hpp"
#include "sync/progress.hpp"

namespace qx {

class App;

inline constexpr std::string_view kLangEvent = "qx://lang";

// The channel of a variant: exactly "translation-prere" or "prere" give
// "translation-prere"; anything else (letter case counts), or none, gives
// "translation".
std::string lang_channel(const std::optional<std::string>& variant);

// The other era's channel of a translation channel.
std::string other_era(std::string_view channel);

// The payloads of "qx://lang", keys in byte order:
//   {"kind": "phase", "phase": "downloading"}             at the download's start
//   {"done", "kind": "phase", "phase", "total"}          every ticker beat
//   {"conflicts": [...], "kind": "done", "version"}      success
//   {"kind": "error", "message"}                         failure
nlohmann::json lang_phase_event(std::string_view phase);
nlohmann::json lang_beat_event(std::string_view phase, std::uint64_t done, std::uint64_t total);
nlohmann::json lang_done_event(std::string_view version, const std::vector<std::string>& conflicts);
nlohmann::json lang_error_event(std::string_view message);
// One beat read from the job's live record: "extracting" with the extraction
// counts while its extracting flag is set, else "downloading" with the bytes.
nlohmann::json lang_beat(const JobProgress& progress);

// The beats of one install, in order. Every archive is fetched before the
// first is extracted, so once a beat has said "extracting" the later ones do
// too, even a tick that falls after the last entry has cleared the flag: the
// panel never steps back to "downloading". One per ticker.
class LangBeats {
 public:
  nlohmann::json next(const JobProgress& progress);

 private:
  bool extraction_begun_ = false;
};

struct LangInstallArgs {
  std::optional<std::string> variant;
  std::optional<bool> take_updates;
  static constexpr auto arg_fields() {
    return std::make_tuple(arg("variant", &LangInstallArgs::variant),
                           arg("takeUpdates", &LangInstallArgs::take_updates));
  }
};

// lang_install (async): resolves the client folder (the active gate), marks
// the variant's channel busy and starts the job; answers null. Refuses with
// "install the client first, then add the translation" without a gate,
// admit_job's texts ("a {product} download is already running" while a job
// of either era or of the client runs, the running one named, or the gate's
// files being deleted), or the task runtime's text when no thread can
// be started (the channel is then free again).
Answer lang_install_command(App& app, const LangInstallArgs& args);

// The job in its top frame: the install (run_lang_install), then the channel
// released, then "done" or "error" on "qx://lang" (a thrown exception becomes
// "internal error: ..."). A stop request (shut-down) cancels the plan or the
// transfer in hand. Blocks its thread until done.
void lang_install_job(App& app, BusyMark mark, const std::filesystem::path& folder, bool take_updates,
                      std::stop_token stop);

struct LangOutcome {
  std::string version;                 // the manifest's
  std::vector<std::string> conflicts;  // customised files the run kept
};

// The install itself: the engine's sync flow (run_sync_flow) for the
// channel, whose key and scope the manifest services pick from the channel.
// A schema 1 manifest fails with "translation manifest is not v2" right after
// the fetch. The job is registered under the channel from the plan on, so
// cancel_job and a stop request (shut-down) end the plan with "cancelled"
// before anything moves; a release older than the one recorded for the
// channel in the gate's "state.json" is refused (the flow's text). With
// work: the "downloading" phase event, the transfer's record registered under
// the channel, the ticker beating "downloading" or "extracting" with their
// counts every 400 ms, run_v2, the taskbar refreshed. Before the run the
// client's files are read from the gate's record of the client release it
// holds and fetched from the job's mirrors (the release they offer): a file
// holding either release's bytes for its path is the client's, not the
// player's, and is replaced without a conflict, and an archive entry the
// era's own list does not name never replaces a file either lists. A gate
// that records a client release but not its files (synced by an older
// build) is refused with "update the client first, then add the
// translation" before anything moves. With no record and no list from the
// mirrors (no client here), every file that differs is kept as the
// player's, with a log line. After a successful run every path of the other
// era's manifest copy that this release does not ship and the client does
// not list is removed from the gate (logged as "lang: removed {} file(s)
// left by the previous era" when any was; none when the client's files are
// not known, logged), what an ended run of either era left (entries'
// ".qxtmp" files, archives, their staging files and ledgers) is removed,
// and the other era's state folder is removed. When both eras have records
// in the gate (a switch ended part-way), this era's artifacts are first
// recorded as not applied, so the run lays them again over whatever the
// switch left. Without work and with take_updates: take_kept_updates,
// registered but without ticker or event. Without either: the channel's
// manifest copy refreshed. Without work, the other era's files and state
// folder are cleaned up as after a run when that era's state folder is
// still there (a switch that stopped before its clean-up). Every success
// records the release for the channel. Errors of
// the flow unchanged ("cancelled" after cancel_job or a stop). Emits only the
// phase and beat events; blocks its thread.
Result<LangOutcome> run_lang_install(App& app, const std::string& channel, const std::filesystem::path& folder,
                                     bool take_updates, std::stop_token stop);

}  // namespace qx
