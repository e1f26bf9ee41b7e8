// The list of mirror base addresses a job starts from: the QUILLARC_MIRRORS
// environment value when it names any, else the five built-in bases. Health,
// ordering and picking of mirrors live in net/mirrors.hpp.
//
// Nothing is cached: every call computes the list afresh. Any thread may
// call; configured_mirrors reads the environment, so it must not race with a
// thread that changes it.
#pragma once

#include <string>
#include <vector>

namespace qx {

// The mirror base addresses: QUILLARC_MIRRORS (comma-separated, trimmed of
// Unicode white space, every trailing '/' removed, empty pieces dropped; order
// and duplicates kept, no scheme checked) or the built-in bases when it is
// unset, not valid UTF-8 or leaves no piece. Never an error.
std::vector<std::string> configured_mirrors();
// The same rule applied to a given value (nullptr = unset).
std::vector<std::string> mirrors_from_env_value(const char* value);
// The five built-in bases, mirror 1 first, without a trailing '/'.
std::vector<std::string> builtin_mirrors();

}  // namespace qx
