// Progress tests: a way to slow extraction down, so a test run through the
// driver lasts long enough for the progress beats to see its counts grow.
//
// Only test builds carry it (QX_PACE_POINTS, defined with QX_BUILD_TESTS); in
// a product build the call does nothing and reads nothing.
//
// With QX_PAUSE_AFTER_ENTRY_MS=N in the environment (read once, at the first
// call), each archive entry that extraction puts in place is followed by a
// pause of N milliseconds on the thread that put it there. Without the
// variable, or with a value that is not a positive number, nothing happens.
// Any thread may call.
#pragma once

namespace qx {

// Called by the extractor after each entry it has renamed into place.
void after_entry_extracted();

}  // namespace qx
