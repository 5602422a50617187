/*
 * Sends diagnostic lines to descriptor 2, continuing after a partial write, and reads the debug
 * switch from the environment.
 */
#include "ep_cpu/scheduling/decode/diagnostics.h"

#include <unistd.h>

#include <string>

#include "ir/env_vars.h"

namespace tarnel_ep_cpu::diagnostics {

void write_line(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(2, s.data() + off, s.size() - off);
    // Gives up silently: the rest of the line is lost.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

bool calib_debug() { return tarnel_ir::env::on(tarnel_ir::env::kCalibDebug); }

}  // namespace tarnel_ep_cpu::diagnostics
