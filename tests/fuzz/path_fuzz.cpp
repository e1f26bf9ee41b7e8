// Feeds arbitrary bytes to safe_relative_path and stops on any accepted path
// that a system call would see cut short, that could reach outside its folder,
// or that names one of the program's own working files. (zip_fuzz checks the
// names the extractor actually writes.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/util.hpp"

namespace {

bool ends_with_nocase(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  name = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

void check(std::string_view input) {
  auto rel = qx::safe_relative_path(input);
  if (!rel) return;
  const std::string text = rel->string();
  if (text.empty() || rel->is_absolute()) abort();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\' || c == ':') abort();
  }
  bool first = true;
  std::string last;
  for (const auto& part : *rel) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "..") abort();
    if (first && name.size() == 9 && ends_with_nocase(name, ".quillarc")) abort();
    first = false;
    last = name;
  }
  std::string_view base = last;
  if (ends_with_nocase(base, ".ledger")) base.remove_suffix(7);
  if (ends_with_nocase(base, ".qxpart") || ends_with_nocase(base, ".qxtmp")) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  check(raw);
  return 0;
}
