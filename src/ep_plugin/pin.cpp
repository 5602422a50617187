/*
 * Keeps the shared library holding this code mapped for the life of the process. pin_once finds
 * the library's path from the address of one of its own functions, rules out code linked into the
 * executable, and then reopens the library with RTLD_NODELETE. pin runs that attempt once and
 * hands the stored outcome to later callers.
 */
#include "ep_plugin/pin.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "ep_plugin/text.h"

namespace tarnel_ep_plugin::pin {

namespace fs = std::filesystem;

std::string_view to_string(PinOutcome outcome) {
  switch (outcome) {
    case PinOutcome::Pinned: return "Pinned";
    case PinOutcome::NotDynamicallyLoaded: return "NotDynamicallyLoaded";
    case PinOutcome::Failed: return "Failed";
    case PinOutcome::Unsupported: return "Unsupported";
  }
  return "Unsupported";
}

std::ostream& operator<<(std::ostream& os, PinOutcome outcome) { return os << to_string(outcome); }

// noinline + an asm barrier keep the function a distinct address of this
// library even under identical-code folding.
__attribute__((noinline)) void address_anchor() { asm volatile(""); }

namespace {

bool same_file_path(const fs::path& a, const fs::path& b) {
  // Canonical paths see through symlinks and relative parts. If either cannot be resolved, the
  // paths are compared as written.
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea);
  fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  return a == b;
}

}  // namespace

PinOutcome pin_once() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&address_anchor), &info) == 0 || !info.dli_fname || !*info.dli_fname)
    return PinOutcome::Failed;
  const fs::path library(info.dli_fname);

  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // If the executable's path cannot be read, the attempt to pin goes ahead.
  if (!ec && same_file_path(library, exe)) return PinOutcome::NotDynamicallyLoaded;

  // The handle is deliberately never closed: it is the pin.
  if (dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr) return PinOutcome::Pinned;
  // RTLD_NOLOAD may return null without leaving an error text; pin still prints its own warning
  // then.
  if (const char* err = dlerror()) {
    std::fprintf(stderr, "vorq ep plugin: dlopen(RTLD_NOLOAD) on %s failed: %s\n",
                 lossy_utf8(info.dli_fname).c_str(), lossy_utf8(err).c_str());
  }
  return PinOutcome::Failed;
}

PinOutcome pin() {
  // Concurrent first callers wait for this initialiser. A failure is stored too and never retried.
  static const PinOutcome outcome = [] {
    PinOutcome o = pin_once();
    if (o == PinOutcome::Failed || o == PinOutcome::Unsupported) {
      std::fprintf(stderr,
                   "vorq ep plugin: could not pin the plugin library into the process (%s). Unregistering the EP "
                   "library may unmap it while thread-local destructors and instrumentation callbacks still point "
                   "into it; see crates/tarnel-ep-plugin/src/pin.\n",
                   std::string(to_string(o)).c_str());
    }
    return o;
  }();
  return outcome;
}

}  // namespace tarnel_ep_plugin::pin
