#include "core/settings.hpp"

#include <system_error>

#include "core/managed_state.hpp"
#include "base/util.hpp"

namespace qx {

AppPaths app_paths(const std::optional<std::filesystem::path>& app_data_dir) {
  std::filesystem::path dir = app_data_dir.value_or(std::filesystem::path(".")) / "Quillarc";
  return AppPaths{dir, dir / "config.json", dir / "instances.json"};
}

std::string settings_text(const Cfg& cfg) { return json::write_pretty(cfg); }

Cfg load_settings(const std::filesystem::path& config) {
  auto text = read_file(config);
  if (!text) return Cfg{};
  auto cfg = json::read<Cfg>(*text);
  if (!cfg) return Cfg{};
  return std::move(*cfg);
}

void save_settings(const Cfg& cfg, const std::filesystem::path& config) {
  std::error_code ignored;
  std::filesystem::create_directories(config.parent_path(), ignored);
  (void)atomic_write(config, settings_text(cfg));
}

std::string update_channel(AppSt& state) {
  auto cfg = state.settings.lock();
  return cfg->update_channel.value_or("stable");
}

std::optional<std::string> install_dir(AppSt& state, std::string_view product) {
  auto cfg = state.settings.lock();
  auto it = cfg->install_dirs.find(std::string(product));
  if (it == cfg->install_dirs.end()) return std::nullopt;
  return it->second;
}

}  // namespace qx
