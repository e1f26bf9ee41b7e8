// A quick reader for the plain form of a schema 1 manifest, the form the
// publisher writes: objects with their keys, strings without escapes or
// non-ASCII bytes, unsigned integers. A manifest of 100,000 files reads in a
// fraction of the general reader's time, and its file list is sized once.
//
// It declines (none) whatever it does not read itself: escapes, other bytes,
// records in array form, the object form of a class, numbers that are not
// plain unsigned integers, nesting past 64, a known key twice, a missing key,
// a value of another type, malformed text. manifest_from_bytes then reads
// the text with the general reader, which gives the same record or its exact
// error; what this reader accepts, the general reader reads to an equal
// record.
//
// Pure; any thread may call it.
#pragma once

#include <optional>
#include <string_view>

#include "records/manifest_records.hpp"

namespace qx {

std::optional<Manifest> read_plain_manifest(std::string_view text);

}  // namespace qx
