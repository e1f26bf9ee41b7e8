// The English translation's two eras, named once for every part that tells
// them apart: the mirror channel (also the product key of a job and the
// gate's state subfolder under ".quillarc"), the short word a command accepts
// besides the channel, and the era's title as a gate row shows it.
//
// The eras write the same game files: a gate holds one of them at a time, and
// a switch removes what the other left.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qx {

struct TranslationEra {
  std::string_view channel;  // mirror channel, job product, state subfolder
  std::string_view word;     // the variant a command accepts besides the channel; empty for none
  std::string_view title;    // shown beside a gate
};

inline constexpr TranslationEra kRenewal{.channel = "translation", .word = "", .title = "Renewal"};
inline constexpr TranslationEra kPreRenewal{.channel = "translation-prere", .word = "prere", .title = "Pre-Renewal"};

inline constexpr std::array<std::string_view, 2> kTranslationChannels{kRenewal.channel, kPreRenewal.channel};

// The era a command's variant names: its channel or its word, exactly;
// anything else, or no variant, is Renewal.
constexpr TranslationEra era_of_variant(const std::optional<std::string_view>& variant) {
  if (variant && (*variant == kPreRenewal.channel || *variant == kPreRenewal.word)) return kPreRenewal;
  return kRenewal;
}

// The channel of the era other than `channel`'s, or nothing when `channel`
// is no era's.
constexpr std::optional<std::string_view> other_era_channel(std::string_view channel) {
  if (channel == kRenewal.channel) return kPreRenewal.channel;
  if (channel == kPreRenewal.channel) return kRenewal.channel;
  return std::nullopt;
}

}  // namespace qx
