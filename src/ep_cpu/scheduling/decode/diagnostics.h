// One-line diagnostics of the scheduler on standard error, and the once-per-
// process latches that keep each family to a single line.
#pragma once

#include <atomic>
#include <string_view>

namespace tarnel_ep_cpu::diagnostics {

// Writes `line` and a newline to standard error in one write.
void write_line(std::string_view line);

// A once-per-process latch: take() is true for exactly one caller.
class Latch {
 public:
  bool take() { return !taken_.exchange(true, std::memory_order_acq_rel); }
  bool taken() const { return taken_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> taken_{false};
};

// Whether VORQ_CALIB_DEBUG is set to any value (read on every call).
bool calib_debug();

}  // namespace tarnel_ep_cpu::diagnostics
