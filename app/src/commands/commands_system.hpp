// Bodies of the commands that reach outside the program for the player:
// show a product's folder, open an allowed web page, check the runtime
// libraries, and choose the folder of a product that lives outside a gate.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/command_args.hpp"
#include "core/answer.hpp"

namespace qx {

class App;

// open_folder (sync): null, always. Hands the product's folder
// (product_folder) to the platform; a product without a folder, a key that
// check_product_key refuses, or a failed start do nothing.
Answer open_folder_command(App& app, const ProductArgs& args);

struct OpenUrlArgs {
  std::string url;
  static constexpr auto arg_fields() { return std::make_tuple(arg("url", &OpenUrlArgs::url)); }
};
// open_url (sync): null once the address is handed to the platform. Refuses
// with "url not allowed" for an address outside allowed_urls (nothing is
// started), and with the platform's error text when the hand-off fails.
Answer open_url_command(App& app, const OpenUrlArgs& args);

struct CheckRuntimesArgs {
  std::optional<std::string> dir;
  static constexpr auto arg_fields() { return std::make_tuple(arg("dir", &CheckRuntimesArgs::dir)); }
};
// check_runtimes (sync): check_runtimes_in over the platform's Windows
// folder and `dir` (a folder searched besides the system folder; ignored
// unless it is a directory). Never refuses.
Answer check_runtimes_command(App& app, const CheckRuntimesArgs& args);

// The title of the folder dialog of pick_dir for a product key.
std::string pick_dir_title(std::string_view product);

// pick_dir (async): the chosen folder as text (invalid UTF-8 replaced by
// U+FFFD), stored at once as install_dirs[product] and saved under the
// settings lock; null when the dialog is cancelled (nothing stored). Refused
// before any dialog: a key that check_product_key refuses ("invalid product
// key: {}"); "ragexe" while a gate is open ("a gate is open, so the Ragexe
// installs into it"); any key but "ragexe" and "velkor28" with
// require_folder_error's text. The dialog runs on the calling task's thread
// and no lock is held while it is open.
Answer pick_dir_command(App& app, const ProductArgs& args);

}  // namespace qx
