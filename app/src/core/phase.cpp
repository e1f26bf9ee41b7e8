/*
 * Maps a job phase to its fixed word and tells working phases from finished ones.
 */
#include "core/phase.hpp"

namespace qx {

std::string_view phase_text(Phase phase) {
  switch (phase) {
    case Phase::Checking: return "checking";
    case Phase::Verifying: return "verifying";
    case Phase::Downloading: return "downloading";
    case Phase::Complete: return "complete";
    case Phase::UpToDate: return "uptodate";
    case Phase::Error: return "error";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "error";
}

bool is_working_phase(Phase phase) {
  return phase == Phase::Checking || phase == Phase::Verifying || phase == Phase::Downloading;
}

}  // namespace qx
