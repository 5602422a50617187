/*
 * Turns one timed weight build into updated process totals and a formatted report line. record
 * adds the build to three relaxed atomics and formats the line, and write_record_line hands that
 * line to the diagnostics writer. Concurrent builds lose no counts, but the three totals are not
 * read as one snapshot, so a line may pair a call count with bytes from another moment.
 */
#include "ep_cpu/kernels/matmul_nbits/mm_profile.h"

#include <cstdio>
#include <iomanip>
#include <sstream>

#include "ep_cpu/scheduling/decode/diagnostics.h"
#include "ir/env_vars.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits::mm_profile {

std::atomic<uint64_t> PREPACK_NS{0};
std::atomic<uint64_t> PREPACK_CALLS{0};
std::atomic<uint64_t> PREPACK_BYTES{0};

bool enabled_rule(std::optional<std::string_view> text) { return tarnel_ir::env::on_from(tarnel_ir::env::kProfileMm, text); }

bool enabled() {
  // The static initializer runs once, so later changes to the environment have no effect.
  static const bool v = [] {
    const auto text = tarnel_ir::env::text(tarnel_ir::env::kProfileMm);
    return enabled_rule(text ? std::optional<std::string_view>(*text) : std::nullopt);
  }();
  return v;
}

std::string record(std::string_view phase, uint64_t ns, uint64_t bytes) {
  // fetch_add returns the value before the addition.
  const uint64_t old = PREPACK_NS.fetch_add(ns, std::memory_order_relaxed);
  const uint64_t calls = PREPACK_CALLS.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t cum_bytes = PREPACK_BYTES.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::ostringstream os;
  os << "[mm_prepack] phase=" << phase << " calls=" << calls << " prepack_total=" << std::fixed
     << std::setprecision(1) << static_cast<double>(old + ns) / 1e6 << "ms cum_bytes=" << cum_bytes
     << " this=" << std::setprecision(2) << static_cast<double>(ns) / 1e6 << "ms this_bytes=" << bytes;
  return os.str();
}

void write_record_line(std::string_view phase, uint64_t ns, uint64_t bytes) {
  diagnostics::write_line(record(phase, ns, bytes));
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits::mm_profile
