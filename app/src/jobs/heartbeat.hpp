// The heartbeat: the one periodic task, running for the life of the process.
// Each cycle, unless a self-update runs: the release check on the configured
// mirrors ("qx://selfupdate" {"forced", "latest", "size", "state":
// "available"} when a newer build is published), "qx://refresh-status" (null
// payload), and, unless a patcher install runs, the patcher status as
// "qx://quill" {"dir", "installed", "kind": "status", "latest", "update"}.
// No failure ends it; a failed check only leaves out its event.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace qx {

class App;

struct HeartbeatTimes {
  std::chrono::milliseconds first_delay{3'000};  // from start to the first cycle
  std::chrono::milliseconds period{900'000};     // sleep after each cycle
};

// One cycle, as described above. Blocks for the cycle's requests.
void heartbeat_cycle(App& app, std::stop_token stop);

// Sleeps first_delay, then runs a cycle and sleeps the period, until `stop`
// is set; a stop ends every sleep at once and the patcher requests in flight
// (the release check ends by its own time-outs). The caller's thread.
void heartbeat_loop(App& app, HeartbeatTimes times, std::stop_token stop);

// The heartbeat period in seconds from QUILLARC_HEARTBEAT_SECS's value
// (nullptr = unset): an optional '+' and decimal digits that fit in 64 bits,
// at least 10; anything else (invalid UTF-8 included) gives 900.
std::uint64_t heartbeat_period_secs(const char* value);

// Reads QUILLARC_HEARTBEAT_SECS once (heartbeat_period_secs) and starts
// heartbeat_loop as a background task of app.tasks(), which stops it when
// the App goes away. A task that cannot start is ignored.
void start_heartbeat(App& app);

}  // namespace qx
