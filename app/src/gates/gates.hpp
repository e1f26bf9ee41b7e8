// Gates as the application sees them: the start-up seeding of the gate
// registry and the creation stamp of a new gate record.
#pragma once

#include <chrono>
#include <string>

namespace qx {

class App;

// Prunes the registry of gates whose folders are gone and, when it is then
// empty, makes the gate "Main" from the stored "client" folder when that
// folder holds an installed client without a gate record. Saves only what
// changed; every failure is swallowed. Holds the registry lock throughout
// and takes the settings lock inside it (the one permitted nesting).
void seed_registry(App& app);

// Whole seconds since the Unix epoch in decimal; empty before the epoch.
std::string created_stamp(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace qx
