/*
 * Carries out the player's requests that go through the platform: opening a folder or web page,
 * checking runtime libraries and choosing a folder. Keys and addresses are checked before the
 * platform is called. A chosen folder is written to the settings, while the other commands store
 * nothing.
 */
#include "commands/commands_system.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "commands/allowed_urls.hpp"
#include "commands/runtime_check.hpp"
#include "core/app.hpp"
#include "gates/product_folders.hpp"
#include "net/manifest.hpp"

namespace qx {

Answer open_folder_command(App& app, const ProductArgs& args) {
  if (!check_product_key(args.product)) return nlohmann::json(nullptr);
  if (auto folder = product_folder(app.state(), args.product)) (void)app.platform().open_folder(*folder);
  return nlohmann::json(nullptr);
}

Answer open_url_command(App& app, const OpenUrlArgs& args) {
  if (!is_allowed_url(args.url)) return Refusal{"url not allowed"};
  // The platform's own error text becomes the refusal, unlike open_folder, which drops a failed
  // start.
  if (auto opened = app.platform().open_url(args.url); !opened) return Refusal{opened.error().display()};
  return nlohmann::json(nullptr);
}

Answer check_runtimes_command(App& app, const CheckRuntimesArgs& args) {
  std::optional<std::filesystem::path> client_dir;
  if (args.dir) client_dir = std::filesystem::path(*args.dir);
  return check_runtimes_in(app.platform().windows_folder(), client_dir);
}

std::string pick_dir_title(std::string_view product) {
  return fmt::format("QUILLARC · choose the {} folder", product);
}

Answer pick_dir_command(App& app, const ProductArgs& args) {
  AppSt& state = app.state();
  if (auto valid = check_product_key(args.product); !valid) return Refusal{valid.error().display()};
  // Only two products can get past this point: "ragexe" while no gate is open, and "velkor28" at
  // any time.
  if (args.product == "ragexe") {
    if (active_gate_folder(state)) return Refusal{"a gate is open, so the Ragexe installs into it"};
  } else if (args.product != "velkor28") {
    return Refusal{require_folder_error(state, args.product)};
  }
  // The settings lock is taken only after the dialog closes, so other commands can use the
  // settings while the player chooses.
  auto folder = app.platform().pick_folder(pick_dir_title(args.product));
  if (!folder) return nlohmann::json(nullptr);
  // The same converted text is stored and answered, so page and settings agree.
  std::string text = utf8_lossy(folder->string());
  {
    auto cfg = state.settings.lock();
    cfg->install_dirs[args.product] = text;
    save_settings(*cfg, app.paths().config);
  }
  return nlohmann::json(text);
}

}  // namespace qx
