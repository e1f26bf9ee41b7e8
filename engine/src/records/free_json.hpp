// Free JSON documents from outside (a command line, a message of the page's
// bridge, a signed document passed on as it is): any JSON value, read by the
// one set of reading rules, so that nesting is bounded before anything is
// copied or walked.
//
// Rules: those of strict_json.hpp for any value: nesting at most 128 deep
// ("recursion limit exceeded"), a key repeated in one object is an error
// ("duplicate key `k`"), only white space may follow the value, no
// byte-order mark; nlohmann's syntax texts otherwise. Keys come out sorted
// (nlohmann::json). Errors are kind Json. Safe from any thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace qx::json {

Result<nlohmann::json> read_free(std::string_view text);

}  // namespace qx::json
