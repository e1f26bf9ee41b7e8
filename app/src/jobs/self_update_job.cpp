#include "jobs/self_update_job.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "base/threads.hpp"
#include "base/util.hpp"
#include "core/app.hpp"
#include "core/internal_error.hpp"
#include "jobs/progress_ticker.hpp"
#include "net/http_client.hpp"
#include "net/mirror_list.hpp"
#include "net/mirrors.hpp"
#include "net/selfupdate.hpp"
#include "platform/detached_process.hpp"
#include "records/version.hpp"

namespace qx {
namespace {

// One mirror's attempt: streams the build into `target`, hashing as it
// goes, and holds it to the record. The caller deletes `target` on failure.
Status download_build(const HttpClient& client, const std::string& url, const std::filesystem::path& target,
                      const LauncherInfo& info, std::atomic<std::uint64_t>& done, const RequestOptions& options) {
  Result<HttpStream> stream = client.get(url, options);
  if (!stream) return fail(stream.error());
  if (stream->status() < 200 || stream->status() > 299) {
    return fail(EngineError::http(fmt::format("{}: HTTP status {}", stream->url(), stream->status_text())));
  }
  // A leftover "<exe>.new" (a link, say) is removed, never written through.
  Result<UniqueFd> file = create_fresh(target);
  if (!file) return fail(file.error());
  Sha256 digest;
  std::uint64_t count = 0;
  for (;;) {
    Result<std::string_view> chunk = stream->next_chunk();
    if (!chunk) return fail(chunk.error());
    if (chunk->empty()) break;
    digest.update(*chunk);
    if (Status written = write_all_at(*file, *chunk, count, target); !written) return written;
    count += chunk->size();
    done.store(count);
    // A body longer than the signed size can only fail; stop taking it now.
    if (count > info.size) return check_downloaded_exe(count, "", info);
  }
  if (Status closed = close_checked(*file, target); !closed) return closed;
  return check_downloaded_exe(count, digest.finish_hex(), info);
}

Status judge_release(const UpdateCheck& check, const std::string& channel, bool switching) {
  if (!switching) {
    if (!check.available) return fail(EngineError::other("already up to date"));
    return {};
  }
  if (check.channel != channel) {
    return fail(EngineError::other(
        fmt::format("the {} channel has nothing published yet, so nothing changed", channel)));
  }
  if (compare_versions(check.info.version, kAppVersion) == 0) {
    return fail(EngineError::other(fmt::format("already on the {} build (v{})", channel, check.info.version)));
  }
  return {};
}

// Stores `channel` as the update channel and names it to the engine.
void store_channel(App& app, const std::string& channel) {
  {
    auto cfg = app.state().settings.lock();
    cfg->update_channel = channel;
    save_settings(*cfg, app.paths().config);
  }
  set_client_identity(kAppVersion, channel);
}

bool busy(AppSt& state, const JobTable& jobs) {
  return !jobs.running.empty() || !jobs.deleting.empty() || state.quill_install_running.load();
}

// How long a build whose successor did not come up waits to take the
// settings folder back (that successor is ended by then).
constexpr std::chrono::milliseconds kLockRetakeWait{5'000};

// Swaps the new build in and ends this process once its core has started.
// The job lock is held from the last look at the job table to the end of
// the process, so no job can start and then be dropped by the exit; the
// patcher's install is kept off by holding its flag. The settings folder's
// lock is let go for the new build to take; when that build does not come
// up, all three are taken back and this build runs on.
Status hand_over(App& app, const std::filesystem::path& target, const std::filesystem::path& exe) {
  AppSt& state = app.state();
  auto jobs = state.jobs.lock();
  if (busy(state, *jobs) || !try_set_flag(state.quill_install_running)) {
    remove_file_quietly(target);
    return fail(EngineError::other(std::string(kSelfUpdateBusy)));
  }
  Platform& platform = app.platform();
  Status swapped = swap_and_relaunch(
      target, exe, running_image(),
      [&app, &platform](const std::filesystem::path& program, const std::vector<std::string>& args) {
        app.release_settings_lock();
        return platform.spawn_detached(program, args);
      });
  if (!swapped) {
    if (Status retaken = app.retake_settings_lock(kLockRetakeWait); !retaken) {
      app.log().append_line(fmt::format("self-update: {}", retaken.error().display()));
    }
    clear_flag(state.quill_install_running);
    remove_file_quietly(target);
    return swapped;
  }
  platform.exit_process(0);
  return {};  // not reached: the process has ended
}

Answer start_job(App& app, bool switching) {
  Status started = app.tasks().spawn(
      [&app, switching](std::stop_token stop) { self_update_job(app, switching, std::move(stop)); });
  if (!started) {
    clear_flag(app.state().self_update_running);
    return Refusal{started.error().display()};
  }
  return nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json self_update_downloading(std::uint64_t done, std::uint64_t total, std::string_view latest) {
  return {{"done", done}, {"latest", latest}, {"state", "downloading"}, {"total", total}};
}

nlohmann::json self_update_restarting(std::string_view latest) {
  return {{"latest", latest}, {"state", "restarting"}};
}

nlohmann::json self_update_error(std::string_view message) { return {{"message", message}, {"state", "error"}}; }

Status run_self_update(App& app, bool switching, std::stop_token stop) {
  HttpClient client = http_client().with_stop(stop);
  MirrorSet mirrors = make_mirrors(configured_mirrors());
  const std::string channel = update_channel(app.state());

  Result<UpdateCheck> check = check_update(kAppVersion, channel, client, mirrors, app.keys());
  if (!check) return fail(check.error());
  if (Status go = judge_release(*check, channel, switching); !go) return go;
  const LauncherInfo& info = check->info;

  auto done = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The first tick goes out on this thread, so it always comes before the
  // first byte, however late the ticker's thread gets to run.
  ProgressTicker ticker(
      [&app, done, total = info.size, latest = info.version] {
        app.emit(kSelfUpdateEvent, self_update_downloading(done->load(), total, latest));
      },
      kSelfUpdateTickPeriod, FirstTick::Now);

  // The build on disk, named as it was at start-up: after a rolled-back
  // update the process may run from a file that is no longer there.
  const std::optional<std::filesystem::path>& exe = app.executable_path();
  if (!exe) return fail(EngineError::other("the path of the running executable cannot be determined"));
  if (info.path.find_first_of("/\\") != std::string::npos) return fail(EngineError::other("unsafe launcher path"));
  const std::string_view folder = release_folder(check->channel);
  const std::filesystem::path target = new_exe_path(*exe);

  RequestOptions options;
  options.cancelled = [stop] { return stop.stop_requested(); };
  EngineError last = EngineError::other("no mirrors available");
  bool downloaded = false;
  for (const MirrorPtr& mirror : ordered_mirrors(mirrors)) {
    done->store(0);
    const std::string url = fmt::format("{}/{}/{}", mirror->base, folder, info.path);
    Status attempt = download_build(client, url, target, info, *done, options);
    if (attempt) {
      downloaded = true;
      break;
    }
    remove_file_quietly(target);
    last = attempt.error();
    if (last.is_cancelled()) break;
  }
  ticker.stop();
  if (!downloaded) return fail(std::move(last));

  app.emit(kSelfUpdateEvent, self_update_restarting(info.version));
  if (!sleep_unless_stopped(stop, kRestartPause)) {
    remove_file_quietly(target);
    return fail(EngineError::cancelled());
  }
  return hand_over(app, target, *exe);
}

void self_update_job(App& app, bool switching, std::stop_token stop) {
  Status outcome = guarded_run([&] { return run_self_update(app, switching, stop); });
  if (outcome) return;
  app.emit(kSelfUpdateEvent, self_update_error(outcome.error().display()));
  clear_flag(app.state().self_update_running);
}

Answer self_update_start_command(App& app, const NoArgs&) {
  AppSt& state = app.state();
  if (busy(state, *state.jobs.lock())) return Refusal{std::string(kSelfUpdateBusy)};
  if (!try_set_flag(app.state().self_update_running)) return Refusal{"update already in progress"};
  return start_job(app, false);
}

Answer switch_update_channel_command(App& app, const SwitchChannelArgs& args) {
  if (args.channel != "stable" && args.channel != "beta") return Refusal{"unknown update channel"};
  if (any_job_running(app.state())) return Refusal{"a download is running, cancel it before switching channels"};
  // Decided before anything is stored, so a refused switch changes nothing.
  if (!try_set_flag(app.state().self_update_running)) return Refusal{"an update is already running"};
  store_channel(app, args.channel);
  return start_job(app, true);
}

}  // namespace qx
