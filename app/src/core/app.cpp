#include "core/app.hpp"

#include <utility>
#include <vector>

namespace qx {

namespace {

// The executable's folder first, then the settings folder.
std::vector<std::filesystem::path> log_folders(Platform& platform, const AppPaths& paths) {
  std::vector<std::filesystem::path> folders;
  if (auto exe = platform.executable_path(); exe && exe->has_parent_path()) {
    folders.push_back(exe->parent_path());
  }
  folders.push_back(paths.config.parent_path());
  return folders;
}

}  // namespace

App::App(std::shared_ptr<AppSt> state, Platform& platform, EventSink& events, KeyRing keys, AppPaths paths,
         CodeHost code_host)
    : state_(std::move(state)),
      platform_(platform),
      events_(events),
      keys_(std::move(keys)),
      paths_(std::move(paths)),
      log_(log_folders(platform, paths_)),
      code_host_(std::move(code_host)) {}

}  // namespace qx
