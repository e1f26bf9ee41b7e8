/*
 * Pins the text and kind of the engine's errors: most kinds put their name and a colon before the
 * message, and callers tell a cancel by its kind, not its words.
 */
#include "base/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(LibTest, ErrorsDisplayWithTheirKindPrefix) {
  EXPECT_EQ(EngineError::http("timed out").display(), "http: timed out");
  EXPECT_EQ(EngineError::io("a: No such file").display(), "io: a: No such file");
  EXPECT_EQ(EngineError::json("missing field `x`").display(), "json: missing field `x`");
  EXPECT_EQ(EngineError::signature("bad").display(), "signature: bad");
  EXPECT_EQ(EngineError::integrity("a: hash mismatch").display(), "integrity: a: hash mismatch");
  EXPECT_EQ(EngineError::stalled("slow").display(), "stalled: slow");
  // This kind shows its message alone, with no prefix.
  EXPECT_EQ(EngineError::other("unsupported manifest schema 5 (app too old?)").display(),
            "unsupported manifest schema 5 (app too old?)");
  EXPECT_TRUE(EngineError::cancelled().is_cancelled());
  // A cancel takes no message and has one fixed text.
  EXPECT_EQ(EngineError::cancelled().display(), "cancelled");
  EXPECT_EQ(EngineError::cancelled().kind(), ErrorKind::Cancelled);
  // A message that happens to read "cancelled" is not a cancel.
  EXPECT_FALSE(EngineError::signature("cancelled").is_cancelled());
  EXPECT_FALSE(EngineError::other("cancelled").is_cancelled());
  // Formatting an error through fmt gives the same text as display().
  EXPECT_EQ(fmt::format("{}", EngineError::io("x")), "io: x");
}

}  // namespace
}  // namespace qx
