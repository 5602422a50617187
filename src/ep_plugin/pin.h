// Keeping the plug-in library mapped for the life of the process.
//
// The host may unload the library when it is unregistered, while thread-local
// destructors and instrumentation callbacks of code inside it can still run
// later on the host's threads. Re-opening our own file with no-delete makes
// the loader keep it mapped until the process ends.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace tarnel_ep_plugin::pin {

enum class PinOutcome : uint8_t {
  Pinned = 0,                // re-opened with no-load and no-delete
  NotDynamicallyLoaded = 1,  // the library is the running executable itself
  Failed = 2,                // own path not found, or the re-open failed
  Unsupported = 3,           // the platform has no such mechanism (never on Linux)
};

std::string_view to_string(PinOutcome outcome);
std::ostream& operator<<(std::ostream& os, PinOutcome outcome);

// Its only use is that its address lies inside the library.
void address_anchor();

// Pins the library that holds address_anchor; prints the loader's reason when
// the re-open fails. Runs every time it is called.
PinOutcome pin_once();

// The process-wide pin: runs pin_once on the first call only (concurrent
// first callers wait for it) and warns on standard error when the library
// could not be pinned. Later calls return the first outcome.
PinOutcome pin();

}  // namespace tarnel_ep_plugin::pin
