// Bodies of the commands that change the gate registry: create a gate in a
// picked folder, adopt a folder that already holds a client, switch the
// active gate, forget a gate, and delete what the program installed into a
// gate before forgetting it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/command_args.hpp"
#include "core/answer.hpp"
#include "base/error.hpp"
#include "gates/gate_deletion.hpp"

namespace qx {

class App;
class AppSt;
struct Cache;

inline constexpr std::string_view kCreateDialogTitle = "QUILLARC · choose a folder for the new gate";
inline constexpr std::string_view kAdoptDialogTitle = "QUILLARC · add an existing client folder";

// The name of a gate in `folder`: the last component of its path (trailing
// separators ignored), or `fallback` when there is none (the root).
std::string folder_gate_name(const std::filesystem::path& folder, std::string_view fallback);

// Writes a product folder's hash cache (save_cache, its result) unless
// delete_instance_files is deleting that folder's files: then nothing is
// written and the result is success, since the write would bring back the
// state folder the deletion removes; nor while another program holds the
// gate's lock (GateLock). Holds the job lock over the write (file work
// only), so a deletion cannot begin between the test and the write.
Status save_cache_unless_deleting(AppSt& state, const Cache& cache, const std::filesystem::path& folder);

struct CreateInstanceArgs {
  std::optional<std::string> name;
  static constexpr auto arg_fields() { return std::make_tuple(arg("name", &CreateInstanceArgs::name)); }
};
// create_instance (async): {"id", "name"} of the gate as registered (a
// copied gate's derived id), or null when the dialog is cancelled. Refuses,
// and logs the folder with the reason, a folder that does not exist, one
// another program works in (gate_in_use_text), one
// that is already a registered gate (links resolved) and one in which no
// file can be made; nothing is written or registered then.
Answer create_instance_command(App& app, const CreateInstanceArgs& args);
// adopt_folder (async): as create_instance for a folder whose state folder
// holds "installed.json" or "instance.json" (that state folder must take
// files too).
Answer adopt_folder_command(App& app, const NoArgs& args);

struct GateIdArgs {
  std::string id;
  static constexpr auto arg_fields() { return std::make_tuple(arg("id", &GateIdArgs::id)); }
};
// set_active_instance (sync): null; refused while a download runs or for an
// unknown id.
Answer set_active_instance_command(App& app, const GateIdArgs& args);
// remove_instance (sync): null; forgets the gate (an unknown id is not an
// error), files untouched; refused while a download runs.
Answer remove_instance_command(App& app, const GateIdArgs& args);
// delete_instance_files (async): {"cleared_dirs", "deleted_files"}; refused
// while a download runs, for an unknown id, with gate_in_use_text while
// another program works in the gate (the deletion holds the gate's lock
// throughout), and with "internal error: ..."
// when the deletion throws (the gate then stays registered). Jobs on that
// gate are refused, and its hash cache is not written, from the busy test
// until the deletion has ended, however it ends.
Answer delete_instance_files_command(App& app, const GateIdArgs& args);

// The command with its file work given (the command passes delete_gate).
using DeleteFiles = std::function<DeleteCounts(const std::filesystem::path& gate)>;
Answer delete_instance_files(App& app, const GateIdArgs& args, const DeleteFiles& delete_files);

}  // namespace qx
