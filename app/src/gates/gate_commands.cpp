#include "gates/gate_commands.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/app.hpp"
#include "core/internal_error.hpp"
#include "gates/gate_deletion.hpp"
#include "gates/gates.hpp"
#include "gates/product_folders.hpp"
#include "records/gate_lock.hpp"
#include "records/gate_state.hpp"
#include "records/registry.hpp"
#include "base/file_meta.hpp"
#include "base/utf8.hpp"

namespace qx {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBusyRemove = "a download is running, cancel it first";

bool has_visible_text(const std::optional<std::string>& name) {
  return name && !trim_unicode_whitespace(*name).empty();
}

nlohmann::json instance_ref(const Instance& record) {
  return nlohmann::json{{"id", record.id}, {"name", record.name}};
}

// Fails with the system's reason when no file can be made in `folder`.
Status check_writable(const fs::path& folder) {
  if (std::optional<std::string> reason = cannot_create_file_in(folder)) {
    return fail(EngineError::other(fmt::format("can't write to {}: {}", folder.string(), *reason)));
  }
  return {};
}

// Why `folder` cannot become a new gate; nothing when it can. The registry
// is tested again when the gate is registered.
std::optional<std::string> folder_refusal(App& app, const fs::path& folder) {
  if (auto text = check_gate_folder_text(folder.string()); !text) return text.error().display();
  std::error_code error;
  if (!fs::is_directory(folder, error)) return fmt::format("that folder does not exist: {}", folder.string());
  {
    auto registry = app.state().registry.lock();
    if (auto entry = registered_gate_at(*registry, folder)) return already_a_gate_text(*entry);
  }
  if (auto writable = check_writable(folder); !writable) return writable.error().display();
  const fs::path state_folder = folder / ".quillarc";
  if (fs::is_directory(state_folder, error)) {
    if (auto writable = check_writable(state_folder); !writable) return writable.error().display();
  }
  return std::nullopt;
}

// The gate's lock for a command that writes into an existing folder. Gives
// the refusal (gate_in_use_text) while another program works there; any
// other failure to take it (a folder that is gone or cannot be opened) gives
// no lock and leaves the command to meet the folder as it is.
Result<std::optional<GateLock>> lock_for_writing(const fs::path& gate) {
  Result<GateLock> taken = GateLock::take_existing(gate);
  if (taken) return std::optional<GateLock>(std::move(*taken));
  if (taken.error().kind() == ErrorKind::Other) return fail(taken.error());
  return std::optional<GateLock>();
}

Answer refuse_gate(App& app, const fs::path& folder, std::string text) {
  app.log().append_line(fmt::format("gate: refused {}: {}", folder.string(), text));
  return Refusal{std::move(text)};
}

// The shared tail of create and adopt: checks, record, registration, answer
// (the id the registry holds for the gate).
Answer make_gate(App& app, const fs::path& folder, const std::string& name) {
  if (auto refusal = folder_refusal(app, folder)) return refuse_gate(app, folder, std::move(*refusal));
  // A folder without a readable record gets one written: not while another
  // program works there. One with a record is only read, so a second program
  // may register a gate the first is working in.
  auto gate_lock = lock_for_writing(folder);
  if (!gate_lock && !load_instance(folder)) return refuse_gate(app, folder, gate_lock.error().display());
  auto record = ensure_instance(folder, name, created_stamp());
  if (!record) return refuse_gate(app, folder, record.error().display());
  const fs::path& registry_file = app.paths().registry;
  Result<std::string> id = register_new_instance(app.state(), *record, folder.string(), registry_file);
  if (!id) return refuse_gate(app, folder, id.error().display());
  Instance registered = *record;
  registered.id = std::move(*id);
  return instance_ref(registered);
}

// The mark of a gate folder whose files are being deleted: set with the job
// lock held (whose table the caller passes), dropped by the destructor on
// every exit of the deletion. The state must outlive it.
class DeletionMark {
 public:
  DeletionMark(AppSt& state, std::string folder, JobTable& locked_jobs)
      : state_(state), folder_(std::move(folder)) {
    locked_jobs.deleting.insert(folder_);
  }
  DeletionMark(const DeletionMark&) = delete;
  DeletionMark& operator=(const DeletionMark&) = delete;
  ~DeletionMark() {
    auto jobs = state_.jobs.lock();
    // One entry only: another deletion of the same folder may still run.
    if (auto it = jobs->deleting.find(folder_); it != jobs->deleting.end()) jobs->deleting.erase(it);
  }

 private:
  AppSt& state_;
  const std::string folder_;
};

}  // namespace

std::string folder_gate_name(const fs::path& folder, std::string_view fallback) {
  std::string text = folder.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::string name = fs::path(text).filename().string();
  if (name.empty() || name == "/") return std::string(fallback);
  return name;
}

Answer create_instance_command(App& app, const CreateInstanceArgs& args) {
  auto folder = app.platform().pick_folder(kCreateDialogTitle);
  if (!folder) return nlohmann::json(nullptr);
  std::string name = has_visible_text(args.name) ? *args.name : folder_gate_name(*folder, "New gate");
  return make_gate(app, *folder, name);
}

Answer adopt_folder_command(App& app, const NoArgs&) {
  auto folder = app.platform().pick_folder(kAdoptDialogTitle);
  if (!folder) return nlohmann::json(nullptr);
  if (!is_managed_folder(*folder)) return Refusal{"That folder isn't a QUILLARC client (no .quillarc state found)."};
  return make_gate(app, *folder, folder_gate_name(*folder, "Gate"));
}

Answer set_active_instance_command(App& app, const GateIdArgs& args) {
  if (any_job_running(app.state())) {
    return Refusal{"a download is running, finish or cancel it before switching gates"};
  }
  auto registry = app.state().registry.lock();
  if (!find_instance(*registry, args.id)) return Refusal{"no such gate"};
  registry->active = args.id;
  if (auto saved = save_registry(*registry, app.paths().registry); !saved) return Refusal{saved.error().display()};
  return nlohmann::json(nullptr);
}

Answer remove_instance_command(App& app, const GateIdArgs& args) {
  if (any_job_running(app.state())) return Refusal{std::string(kBusyRemove)};
  auto registry = app.state().registry.lock();
  remove_registry_entry(*registry, args.id);
  if (auto saved = save_registry(*registry, app.paths().registry); !saved) return Refusal{saved.error().display()};
  return nlohmann::json(nullptr);
}

Status save_cache_unless_deleting(AppSt& state, const Cache& cache, const fs::path& folder) {
  auto jobs = state.jobs.lock();
  if (jobs->deleting.contains(folder.string())) return {};
  // A cache is only a head start: while another program works in the gate
  // it is left to that program rather than written beside its work.
  auto gate_lock = lock_for_writing(folder);
  if (!gate_lock) return {};
  return save_cache(cache, folder);
}

Answer delete_instance_files(App& app, const GateIdArgs& args, const DeleteFiles& delete_files) {
  AppSt& state = app.state();
  std::optional<std::string> path;
  {
    auto registry = state.registry.lock();
    if (auto entry = find_instance(*registry, args.id)) path = entry->path;
  }
  std::optional<DeletionMark> mark;  // outlives the job lock: it takes that lock to let go
  {
    // The busy test and the mark are one step, so no job can start on the
    // gate between them.
    auto jobs = state.jobs.lock();
    if (!jobs->running.empty()) return Refusal{std::string(kBusyRemove)};
    if (!path) return Refusal{"no such gate"};
    mark.emplace(state, *path, *jobs);
  }
  // The deletion writes into the gate like any job: while another program
  // works there it is refused. A folder that is gone has nothing to delete
  // and is not made again to be locked.
  Result<std::optional<GateLock>> gate_lock = lock_for_writing(fs::path(*path));
  if (!gate_lock) {
    app.log().append_line(fmt::format("gate: refused deleting {}: {}", *path, gate_lock.error().display()));
    return Refusal{gate_lock.error().display()};
  }
  Result<DeleteCounts> counts = guarded_run([&]() -> Result<DeleteCounts> { return delete_files(fs::path(*path)); });
  gate_lock->reset();
  mark.reset();
  if (!counts) return Refusal{counts.error().display()};
  {
    auto registry = state.registry.lock();
    remove_registry_entry(*registry, args.id);
    (void)save_registry(*registry, app.paths().registry);
  }
  return nlohmann::json{{"cleared_dirs", counts->cleared_dirs}, {"deleted_files", counts->deleted_files}};
}

Answer delete_instance_files_command(App& app, const GateIdArgs& args) {
  return delete_instance_files(app, args, delete_gate);
}

}  // namespace qx
