// The phase of a product's job, as the jobs report it and the status command
// reads it back. phase_text is the one place that names a phase for the page.
#pragma once

#include <string_view>

namespace qx {

enum class Phase {
  Checking,     // fetching and comparing the signed manifest
  Verifying,    // hashing local files
  Downloading,  // data is moving
  Complete,     // finished after changing files
  UpToDate,     // finished with nothing to change
  Error,        // failed; the message is the error text
};

// "checking", "verifying", "downloading", "complete", "uptodate", "error".
std::string_view phase_text(Phase phase);

// The three phases of a job still at work (checking, verifying,
// downloading): its ticker refreshes the taskbar meanwhile, and the status
// command answers busy.
bool is_working_phase(Phase phase);

}  // namespace qx
