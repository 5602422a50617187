// The broadcast engine: every output position of a walk meets exactly the
// input elements that broadcast to it, over a table of patterns, strided
// views and element sizes; plans merge the common patterns into long runs;
// kernels on the engine give the same bits whatever the thread count; and the
// loop a walk starts follows where the thread's last sizeable loop ran.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "elementwise_test_util.h"
#include "ep_api/host_parallel.h"
#include "ep_cpu/kernels/elementwise/add.h"
#include "ep_cpu/kernels/elementwise/broadcast_runs.h"
#include "ep_cpu/kernels/elementwise/elementwise.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "support/logging_host.h"

namespace broadcast_runs_test {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::elementwise::BinaryKernel;
using tarnel_ep_cpu::kernels::elementwise::BinaryOp;
using tarnel_ep_cpu::kernels::elementwise::ModKernel;
using tarnel_ep_cpu::kernels::elementwise::Run;
using tarnel_ep_cpu::kernels::elementwise::run_plan;
using tarnel_ep_cpu::kernels::elementwise::RunCost;
using tarnel_ep_cpu::kernels::elementwise::RunForm;
using tarnel_ep_cpu::kernels::elementwise::RunPlan;
using tarnel_ep_cpu::kernels::elementwise::RunTensor;
using Dims = std::vector<uint64_t>;

// Layouts of the walk table: the test utilities' three, and one read
// backwards through negative strides.
enum class Walk { Dense, EveryOther, Transposed, Reversed };

struct Buffer {
  std::vector<uint64_t> storage;  // wide enough for every element size
  std::vector<uint64_t> strides;
  int64_t first = 0;  // element index of position [0, ..., 0]
};

// A buffer of `dims` in layout `w` whose element at logical position i holds
// code(i); the gaps hold `fill`.
template <class T>
Buffer lay_out(const Dims& dims, Walk w, T (*code)(uint64_t), T fill) {
  Buffer b;
  const uint64_t n = numel(dims);
  Layout base = w == Walk::EveryOther ? Layout::EveryOther : w == Walk::Transposed ? Layout::Transposed : Layout::Dense;
  b.strides = strides_for(dims, base);
  const uint64_t slots = (w == Walk::EveryOther ? 2 * n : n) + 1;
  if (w == Walk::Reversed) {
    for (uint64_t& s : b.strides) s = static_cast<uint64_t>(-static_cast<int64_t>(s));
    b.first = static_cast<int64_t>(n == 0 ? 0 : n - 1);
  }
  b.storage.assign((slots * sizeof(T) + 7) / 8 + 1, 0);
  T* data = reinterpret_cast<T*>(b.storage.data());
  for (uint64_t k = 0; k < slots; ++k) data[k] = fill;
  for (uint64_t i = 0; i < n; ++i) {
    int64_t off = b.first;
    uint64_t rest = i;
    for (size_t a = dims.size(); a-- > 0;) {
      off += static_cast<int64_t>(rest % dims[a]) * static_cast<int64_t>(b.strides[a]);
      rest /= dims[a];
    }
    data[off] = code(i);
  }
  return b;
}

template <class T>
const T* first_of(const Buffer& b) {
  return reinterpret_cast<const T*>(b.storage.data()) + b.first;
}

template <class T>
T at(const Buffer& b, const Dims& dims, uint64_t i) {
  int64_t off = b.first;
  for (size_t a = dims.size(); a-- > 0;) {
    off += static_cast<int64_t>(i % dims[a]) * static_cast<int64_t>(b.strides[a]);
    i /= dims[a];
  }
  return reinterpret_cast<const T*>(b.storage.data())[off];
}

template <class T>
T code_a(uint64_t i) {
  return static_cast<T>(i * 7 + 1);
}
template <class T>
T code_b(uint64_t i) {
  return static_cast<T>(i * 13 + 5);
}
template <class T>
T code_c(uint64_t i) {
  return static_cast<T>(i * 3 + 11);
}

// The combination every walk computes: it tells which element of each input
// a position met, in any element size (wrapping).
template <class T>
T mix(T a, T b, T c) {
  return static_cast<T>(a + static_cast<T>(3 * b) + static_cast<T>(5 * c));
}

struct WalkCase {
  const char* name;
  Dims out;
  std::vector<Dims> in;
};

std::vector<WalkCase> walk_cases() {
  return {
      {"rank-0", {}, {{}, {}}},
      {"rank-0-from-ones", {}, {{1, 1}, {}}},
      {"rank-1", {37}, {{37}, {1}}},
      {"channel", {2, 3, 4, 5}, {{2, 3, 4, 5}, {3, 1, 1}}},
      {"column", {6, 7}, {{6, 7}, {6, 1}}},
      {"both-sides", {4, 3, 5, 2}, {{4, 1, 5, 2}, {1, 3, 1, 1}}},
      {"leading-axes", {3, 2, 4}, {{1, 1, 3, 2, 4}, {4}}},
      {"ones-everywhere", {2, 3, 1, 4, 1}, {{1, 3, 1, 1, 1}, {2, 1, 1, 4, 1}}},
      {"rank-6", {2, 2, 3, 2, 2, 3}, {{2, 1, 3, 1, 2, 3}, {1, 2, 1, 2, 2, 1}}},
      {"all-repeat", {3, 4}, {{1}, {}}},
      {"zero-size", {0, 3}, {{0, 3}, {3}}},
      {"zero-inner", {3, 0}, {{3, 0}, {1}}},
      {"three-inputs", {2, 3, 4}, {{2, 3, 4}, {3, 1}, {4}}},
      {"long-run", {3, 1'500}, {{3, 1'500}, {1'500}}},
  };
}

// Walks the plan of `c` with the given layouts in element type T and checks
// every output position; the gaps of a strided output keep their fill.
template <class T>
void check_walk(const WalkCase& c, Walk out_w, Walk in_w) {
  const T fill = static_cast<T>(0x5A);
  std::vector<Buffer> ins;
  T (*codes[3])(uint64_t) = {code_a<T>, code_b<T>, code_c<T>};
  for (size_t k = 0; k < c.in.size(); ++k) ins.push_back(lay_out<T>(c.in[k], k == 1 ? Walk::Dense : in_w, codes[k], fill));
  Buffer out = lay_out<T>(c.out, out_w, [](uint64_t) { return T(0); }, fill);
  std::vector<RunTensor> tensors;
  for (size_t k = 0; k < c.in.size(); ++k) {
    tensors.push_back({first_of<T>(ins[k]), sizeof(T), c.in[k], ins[k].strides});
  }
  const RunTensor o{first_of<T>(out), sizeof(T), c.out, out.strides};
  const std::optional<RunPlan> plan = RunPlan::make(o, tensors);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->numel(), numel(c.out));
  const size_t inputs = c.in.size();
  run_plan(*plan, RunCost::Stream, [&](const Run& r) {
    std::array<T, 3> v{};
    T* dst = static_cast<T*>(r.out);
    for (size_t i = 0; i < r.len; ++i) {
      for (size_t k = 0; k < inputs; ++k) {
        const T* src = static_cast<const T*>(r.in[k]);
        v[k] = plan->form(k) == RunForm::Scalar ? src[0] : src[i];
      }
      dst[i] = mix<T>(v[0], v[1], v[2]);
    }
  });
  for (uint64_t i = 0; i < numel(c.out); ++i) {
    std::array<T, 3> v{};
    for (size_t k = 0; k < inputs; ++k) {
      // Leading axes beyond the output's rank are all 1: the same elements.
      const Dims& d = c.in[k];
      const Dims trimmed(d.end() - static_cast<std::ptrdiff_t>(std::min(d.size(), c.out.size())), d.end());
      v[k] = codes[k](source_index(trimmed, c.out, i));
    }
    ASSERT_EQ(at<T>(out, c.out, i), mix<T>(v[0], v[1], v[2])) << "position " << i;
  }
  if (out_w == Walk::EveryOther) {
    const T* raw = reinterpret_cast<const T*>(out.storage.data());
    for (uint64_t k = 1; k < 2 * numel(c.out); k += 2) ASSERT_EQ(raw[k], fill) << "gap " << k;
  }
}

TEST(RunPlanWalk, EveryPositionMeetsItsBroadcastElements) {
  const Walk walks[] = {Walk::Dense, Walk::EveryOther, Walk::Transposed, Walk::Reversed};
  for (const WalkCase& c : walk_cases()) {
    for (Walk out_w : walks) {
      for (Walk in_w : walks) {
        SCOPED_TRACE(std::string(c.name) + " out " + std::to_string(static_cast<int>(out_w)) + " in " +
                     std::to_string(static_cast<int>(in_w)));
        check_walk<uint8_t>(c, out_w, in_w);
        check_walk<uint16_t>(c, out_w, in_w);
        check_walk<uint32_t>(c, out_w, in_w);
        check_walk<uint64_t>(c, out_w, in_w);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Plans of dense tensors: no memory is touched while planning.
std::optional<RunPlan> dense_plan(const Dims& out, const std::vector<Dims>& in, std::vector<Dims>& keep) {
  static const uint64_t dummy = 0;
  keep.clear();
  keep.push_back(row_major_strides(out));
  for (const Dims& d : in) keep.push_back(row_major_strides(d));
  std::vector<RunTensor> tensors;
  for (size_t k = 0; k < in.size(); ++k) tensors.push_back({&dummy, 4, in[k], keep[k + 1]});
  return RunPlan::make({&dummy, 4, out, keep[0]}, tensors);
}

TEST(RunPlan, MergesCommonPatternsIntoLongRuns) {
  struct Case {
    const char* name;
    Dims out;
    std::vector<Dims> in;
    uint64_t run;
    std::vector<RunForm> forms;
  };
  using enum RunForm;
  const Case cases[] = {
      {"per-channel", {1, 64, 160, 160}, {{1, 64, 160, 160}, {64, 1, 1}}, 25'600, {Vector, Scalar}},
      {"column", {4'096, 4'096}, {{4'096, 4'096}, {4'096, 1}}, 4'096, {Vector, Scalar}},
      {"both-sides", {64, 64, 160, 160}, {{64, 1, 160, 160}, {1, 64, 1, 1}}, 25'600, {Vector, Scalar}},
      {"spatial", {1, 64, 160, 160}, {{1, 64, 160, 160}, {1, 1, 160, 160}}, 25'600, {Vector, Vector}},
      {"same", {8, 9, 10}, {{8, 9, 10}, {8, 9, 10}}, 720, {Vector, Vector}},
      {"scalar-left", {8, 9, 10}, {{}, {8, 9, 10}}, 720, {Scalar, Vector}},
      {"mask", {1, 12, 128, 128}, {{1, 12, 128, 128}, {1, 1, 1, 128}}, 128, {Vector, Vector}},
      {"all-repeat", {5, 6}, {{5, 1}, {1, 1}}, 6, {Vector, Scalar}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Dims> keep;
    const auto plan = dense_plan(c.out, c.in, keep);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->run_length(), c.run);
    for (size_t k = 0; k < c.forms.size(); ++k) EXPECT_EQ(plan->form(k), c.forms[k]) << k;
    EXPECT_TRUE(plan->writes_in_place());
  }
  // A transposed output walks its memory forwards: one run over the whole.
  static const uint64_t dummy = 0;
  const Dims d = {30, 40}, t = {1, 30};
  const RunTensor o{&dummy, 4, d, t};
  const std::array<RunTensor, 1> ins = {RunTensor{&dummy, 4, d, t}};
  EXPECT_EQ(RunPlan::make(o, ins)->run_length(), 1'200u);
}

TEST(RunPlan, DeclinesWhatItCannotWalk) {
  static const uint64_t dummy = 0;
  std::vector<Dims> keep;
  EXPECT_FALSE(dense_plan({2, 3}, {{2, 4}}, keep).has_value());     // not broadcastable
  EXPECT_FALSE(dense_plan({4, 1}, {{4}}, keep).has_value());        // aligned at the last axis
  EXPECT_FALSE(dense_plan({3}, {{2, 3}}, keep).has_value());        // an extra axis that is not 1
  EXPECT_FALSE(dense_plan({3}, {{0}}, keep).has_value());
  EXPECT_TRUE(dense_plan({0}, {{0}}, keep).has_value());
  EXPECT_FALSE(dense_plan({0}, {{2}}, keep).has_value());           // checked although empty
  // An output that reaches one element from two positions.
  const Dims d = {4, 3}, s = {0, 1}, dense = {3, 1};
  const std::array<RunTensor, 1> ins = {RunTensor{&dummy, 4, d, dense}};
  EXPECT_FALSE(RunPlan::make({&dummy, 4, d, s}, ins).has_value());
  // More inputs than a walk takes.
  const std::array<RunTensor, 4> four = {ins[0], ins[0], ins[0], ins[0]};
  EXPECT_FALSE(RunPlan::make({&dummy, 4, d, dense}, four).has_value());
}

// The kernels on the engine, serial against parallel: long outputs with a
// per-element library call and with vector bodies, in several patterns.
template <class T>
std::vector<T> run_kernel(const tarnel_ep_api::Kernel& k, const Dims& ad, const std::vector<T>& av, const Dims& bd,
                          const std::vector<T>& bv, const Dims& od, bool serial) {
  auto a = make_tensor<T>(ad, av, Layout::Dense);
  auto b = make_tensor<T>(bd, bv, Layout::EveryOther);
  std::optional<tarnel_ep_cpu::task_runtime::testing::ForceSerial> force;
  if (serial) force.emplace();
  auto r = run_into<T>(k, od, Layout::Dense, *a, *b);
  EXPECT_TRUE(r.has_value());
  return r.value_or(std::vector<T>{});
}

template <class T>
void check_thread_independence(const tarnel_ep_api::Kernel& k, uint32_t seed) {
  const std::vector<std::pair<Dims, Dims>> shapes = {
      {{64, 1'100}, {64, 1}}, {{4, 16, 1'200}, {16, 1}}, {{70'001}, {70'001}}, {{2, 40'000}, {1}}};
  for (const auto& [ad, bd] : shapes) {
    const Dims od = broadcast_dims(ad, bd);
    auto av = sample_values<T>(numel(ad), seed);
    auto bv = sample_values<T>(numel(bd), seed + 1);
    if constexpr (std::is_integral_v<T>) {
      for (auto& v : bv) v = v == 0 ? T(3) : v;  // Mod and Div by zero are rules, not the point here
    }
    const auto serial = run_kernel<T>(k, ad, av, bd, bv, od, true);
    const auto parallel = run_kernel<T>(k, ad, av, bd, bv, od, false);
    ASSERT_EQ(serial.size(), numel(od));
    for (size_t i = 0; i < serial.size(); ++i) ASSERT_TRUE(same_bits(serial[i], parallel[i])) << i;
  }
}

TEST(RunEngine, ResultsDoNotDependOnTheThreadCount) {
  check_thread_independence<float>(BinaryKernel(BinaryOp::Pow, std::nullopt), 3);
  check_thread_independence<float>(BinaryKernel(BinaryOp::Max, std::nullopt), 4);
  check_thread_independence<f16>(BinaryKernel(BinaryOp::Div, std::nullopt), 5);
  check_thread_independence<int32_t>(BinaryKernel(BinaryOp::Div, std::nullopt), 6);
  check_thread_independence<int64_t>(BinaryKernel(BinaryOp::Mul, std::nullopt), 7);
  check_thread_independence<int16_t>(ModKernel(false), 8);
  check_thread_independence<uint8_t>(tarnel_ep_cpu::kernels::add::AddKernel(), 9);
}

using tarnel_test::LoggingHost;

TEST(RunEngine, TinyOutputsLeaveTheLastLoopsPlaceNoted) {
  using tarnel_ep_cpu::kernels::elementwise::for_each_element_range;
  using tarnel_ep_cpu::kernels::elementwise::kLocalNoteMin;
  namespace hp = tarnel_ep_api::host_parallel;
  LoggingHost host;
  hp::Installed installed(host.backend());
  if (tarnel_ep_cpu::task_runtime::loop_participants() < 2) GTEST_SKIP() << "one CPU: every loop runs here";
  // A squeeze-excite scale between the pool's loop and the Mul of 20,000:
  // the scale's few values do not make the Mul's operands local.
  const struct {
    uint64_t between;  // elements of the loop run whole in between
    bool split;        // whether the next loop of 20,000 goes to the pool
  } cases[] = {{0, true}, {120, true}, {kLocalNoteMin - 1, true}, {kLocalNoteMin, false}, {10'000, false}};
  for (const auto& c : cases) {
    hp::HostParallel(host.backend()).run(2, [](size_t) {});
    if (c.between > 0) {
      for_each_element_range(c.between, RunCost::Stream, [](size_t, size_t) {});
    }
    host.loops.clear();
    size_t covered = 0;
    for_each_element_range(20'000, RunCost::Stream, [&](size_t s, size_t e) { covered += e - s; });
    EXPECT_EQ(covered, 20'000u);
    EXPECT_EQ(!host.loops.empty(), c.split) << "after a loop of " << c.between;
  }
}

}  // namespace broadcast_runs_test
