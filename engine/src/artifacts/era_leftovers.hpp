// What a translation era leaves in a gate once another release is in place:
// the working files of a run the process ended (entries being written,
// archives, their staging files and ledgers), and at a switch of eras the
// files of the old era that the new one does not ship. The translation job
// calls these after a run and when it finds an unfinished switch; an
// interrupted run of any product is swept at the start of the next one by
// begin_gate_run (records/gate_lock.hpp).
//
// Paths are gate-relative (overlay_key's form); files are removed without
// following links, and failures are ignored: the era in place is installed
// either way. Blocking; keeps no state; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/overlay.hpp"
#include "records/manifest_records.hpp"

namespace qx {

// The manifest copy in a channel's state folder; none when it is missing or
// unreadable.
std::optional<ManifestV2> era_copy(const std::filesystem::path& gate, std::string_view channel);

// Removes what runs of `release` and, when given, of `other` (the other
// era's last copy) ended by the end of the process left: "<file>.qxtmp"
// beside each file of either release, and each pack and patch archive of
// either with its download's staging file and ledger, unless a file of
// `release` or of `client_files` stands at that path.
void remove_era_run_leftovers(const std::filesystem::path& gate, const ManifestV2& release,
                              const std::optional<ManifestV2>& other, const ReleaseFiles& client_files);

// The old era's paths a switch to `release` removes: those of the
// `old_channel`'s copy that `release` does not ship (stale_paths), inside the
// translation's folders, and listed by none of `client_files` (the client's
// releases: removed, the client would run without them). With
// `client_files` none (the client's files are not known) none goes, and
// `held_back` says whether any would have.
struct EraRemovals {
  std::vector<std::string> paths;
  bool held_back = false;
};
EraRemovals era_switch_removals(const std::filesystem::path& gate, std::string_view old_channel,
                                const ManifestV2& release, const std::optional<ReleaseFiles>& client_files);

}  // namespace qx
