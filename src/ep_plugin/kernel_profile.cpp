#include "ep_plugin/kernel_profile.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "ir/env_vars.h"
#include "ir/text.h"

namespace tarnel_ep_plugin::kernel_profile {

namespace {

using tarnel_ir::DataType;

struct Stat {
  uint64_t calls = 0;
  std::chrono::nanoseconds total{0};
};

// The table lives until the library goes (process exit or unloading), and
// prints what is left then.
struct Table {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Stat> stats;
  ~Table() {
    if (!stats.empty()) report(stderr);
  }
};

Table& table() {
  static Table t;
  return t;
}

// Kernel time spent so far on this thread, with the profiler's own record
// of each kernel, so that a call scope can take both out of its own time;
// nested calls count once, in the outer.
thread_local std::chrono::nanoseconds t_kernel_time{0};
thread_local int t_call_depth = 0;

std::string_view short_name(DataType dt) {
  switch (dt) {
    case DataType::Float32: return "f32";
    case DataType::Float16: return "f16";
    case DataType::BFloat16: return "bf16";
    case DataType::Float64: return "f64";
    case DataType::Int64: return "i64";
    case DataType::Int32: return "i32";
    case DataType::Int8: return "i8";
    case DataType::Uint8: return "u8";
    case DataType::Bool: return "bool";
    default: return tarnel_ir::dtype_name(dt);
  }
}

}  // namespace

bool enabled() {
  static const bool on = tarnel_ir::env::on(tarnel_ir::env::kProfileKernels);
  return on;
}

std::string signature(std::span<const tarnel_ep_api::TensorView> inputs) {
  std::string s;
  for (const tarnel_ep_api::TensorView& v : inputs) {
    if (!s.empty()) s += ' ';
    if (v.data == nullptr && v.dims.empty()) {
      s += '-';
      continue;
    }
    s += short_name(v.dtype);
    s += '[';
    for (size_t i = 0; i < v.dims.size(); ++i) {
      if (i) s += ',';
      s += std::to_string(v.dims[i]);
    }
    s += ']';
  }
  return s;
}

void record(std::string_view op_type, std::string signature, std::chrono::nanoseconds elapsed) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  Stat& s = t.stats[{std::string(op_type), std::move(signature)}];
  ++s.calls;
  s.total += elapsed;
}

void report(std::FILE* out) {
  Table& t = table();
  std::vector<std::pair<std::pair<std::string, std::string>, Stat>> rows;
  {
    std::lock_guard lock(t.mutex);
    rows.assign(t.stats.begin(), t.stats.end());
    t.stats.clear();
  }
  std::ranges::sort(rows, [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
  double all = 0;
  for (const auto& r : rows) all += std::chrono::duration<double>(r.second.total).count();
  std::fprintf(out, "kernel profile: %9s %11s %11s %6s  %s\n", "calls", "total ms", "mean us", "share",
               "op and inputs");
  for (const auto& [key, s] : rows) {
    const double total = std::chrono::duration<double>(s.total).count();
    std::fprintf(out, "kernel profile: %9llu %11.3f %11.2f %5.1f%%  %s %s\n",
                 static_cast<unsigned long long>(s.calls), total * 1e3, total * 1e6 / static_cast<double>(s.calls),
                 all > 0 ? 100 * total / all : 0.0, key.first.c_str(), key.second.c_str());
  }
  std::fflush(out);
}

void KernelScope::stop() {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  record(op_type_, signature(inputs_), elapsed);
  // The call scope takes out the signature and the table's lock too: they
  // are the profiler's cost, and left in, the binding's line would show
  // them as its own (most of it for a group of many small nodes).
  t_kernel_time += std::chrono::steady_clock::now() - start_;
}

void CallScope::start(std::string_view first_op, uint64_t nodes) {
  entered_ = true;
  outermost_ = t_call_depth++ == 0;
  first_op_ = first_op;
  nodes_ = nodes;
  kernels_before_ = t_kernel_time;
  start_ = std::chrono::steady_clock::now();
}

void CallScope::stop() {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  --t_call_depth;
  if (!outermost_) return;
  const auto kernels = t_kernel_time - kernels_before_;
  record("(binding)", tarnel_ir::cat("fused node of ", nodes_, " from ", first_op_),
         std::max(elapsed - kernels, std::chrono::nanoseconds{0}));
}

}  // namespace tarnel_ep_plugin::kernel_profile
