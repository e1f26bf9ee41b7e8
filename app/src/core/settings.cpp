/*
 * Loads, salvages and saves the settings record. Loading first reads the whole text strictly; only
 * when that fails is it read again as a generic document, from which each field is taken on its
 * own. Saving applies the same strict test to the file already there before replacing it. Load and
 * save take no lock themselves, while the two getters at the end lock the shared record.
 */
#include "core/settings.hpp"

#include <set>
#include <system_error>
#include <tuple>

#include "core/managed_state.hpp"
#include "base/util.hpp"

namespace qx {

AppPaths app_paths(const std::optional<std::filesystem::path>& app_data_dir) {
  std::filesystem::path dir = app_data_dir.value_or(std::filesystem::path(".")) / "Quillarc";
  return AppPaths{dir, dir / "config.json", dir / "instances.json"};
}

std::string settings_text(const Cfg& cfg) { return json::write_pretty(cfg); }

namespace {

// The keys met more than once: at the top ("workers") and inside a top-level
// object ("install_dirs/ragexe").
std::set<std::string> repeated_keys(std::string_view text) {
  std::set<std::string> seen, repeated;
  std::string top;
  // Keys arrive in document order, so `top` still names the enclosing key when depth 2 is reached.
  // Returning true keeps the parse going. With "workers" given twice, the second insert fails and
  // "workers" lands in `repeated`.
  auto note = [&](int depth, json::Ordered::parse_event_t event, json::Ordered& parsed) {
    if (event != json::Ordered::parse_event_t::key || depth > 2 || !parsed.is_string()) return true;
    std::string key = parsed.get<std::string>();
    if (depth == 1) top = key;
    if (depth == 2) key = top + "/" + key;
    if (!seen.insert(key).second) repeated.insert(key);
    return true;
  };
  // Run for the callback alone: the parsed document holds one value per key, so repeats can't be
  // seen in it afterwards.
  [[maybe_unused]] const json::Ordered parsed = json::Ordered::parse(text.begin(), text.end(), note, false);
  return repeated;
}

// Writes the single value back to text and reads it as the field's type; a failed read leaves the
// default in place.
template <class M>
void salvage(M& member, const json::Ordered& value, const std::string&, const std::set<std::string>&) {
  if (auto read = json::read<M>(json::dump_compact(value))) member = std::move(*read);
}

// Chosen over the template for the two map fields, so one bad entry costs only itself: {"a": "x",
// "b": 5} keeps "a".
void salvage(std::map<std::string, std::string>& member, const json::Ordered& value, const std::string& key,
             const std::set<std::string>& repeated) {
  if (!value.is_object()) return;
  for (const auto& [name, entry] : value.items()) {
    if (entry.is_string() && !repeated.contains(key + "/" + name)) member[name] = entry.get<std::string>();
  }
}

// What a file that does not read as a whole still says, value by value.
Cfg salvage_settings(std::string_view text) {
  Cfg cfg;
  auto doc = json::read<json::Ordered>(text);  // the reading rules' depth limit first
  if (!doc || !doc->is_object()) return cfg;
  const std::set<std::string> repeated = repeated_keys(text);
  std::apply(
      [&](const auto&... field) {
        const auto one = [&](const auto& def) {
          const std::string key(def.key);
          auto found = doc->find(key);
          // A repeated key is dropped whole, since neither value can be preferred.
          if (found == doc->end() || repeated.contains(key)) return;
          salvage(cfg.*(def.member), *found, key, repeated);
        };
        (one(field), ...);
      },
      Cfg::json_fields());
  return cfg;
}

bool reads_strictly(std::string_view text) { return json::read<Cfg>(text).has_value(); }

}  // namespace

Cfg load_settings(const std::filesystem::path& config) {
  auto text = read_record_file(config, kConfigMaxBytes);
  if (!text) return Cfg{};
  auto cfg = json::read<Cfg>(*text);
  if (!cfg) return salvage_settings(*text);
  return std::move(*cfg);
}

void save_settings(const Cfg& cfg, const std::filesystem::path& config) {
  std::error_code ignored;
  std::filesystem::create_directories(config.parent_path(), ignored);
  // Kept aside once: the next save finds the file this one writes, which reads.
  if (!set_aside_unreadable(config, kConfigMaxBytes, reads_strictly)) return;
  (void)atomic_write(config, settings_text(cfg));
}

std::string update_channel(AppSt& state) {
  // The guard lives until the return value has been built, so the caller gets a copy that later
  // changes can't touch.
  auto cfg = state.settings.lock();
  return cfg->update_channel.value_or("stable");
}

std::optional<std::string> install_dir(AppSt& state, std::string_view product) {
  auto cfg = state.settings.lock();
  // find, not operator[], so asking about an unknown product adds no empty entry to the record.
  auto it = cfg->install_dirs.find(std::string(product));
  if (it == cfg->install_dirs.end()) return std::nullopt;
  return it->second;
}

}  // namespace qx
