// The activation library's frame: chunk rules, where a slice runs (serial,
// host pool, task runtime) and the flags that keep it serial, the slice
// entries' choice of body, and the three output routes of write_mapped_reading.
#include <gtest/gtest.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ep_api/host_parallel.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dispatch_ledger.h"
#include "ep_cpu/kernels/simd_activations/activation_math.h"
#include "ep_cpu/kernels/simd_activations/simd_activations.h"
#include "ep_cpu/kernels/simd_activations/simd_activations_avx2.h"
#include "ep_cpu/kernels/simd_activations/simd_activations_split.h"
#include "ep_cpu/scheduling/pools/general_pool.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ep_cpu/scheduling/pools/task_pool.h"
#include "ep_cpu/test_views.h"
#include "ep_cpu/float_bits.h"
#include "ir/fault.h"
#include "ir/half.h"
#include "support/child_process.h"
#include "support/logging_host.h"

namespace tarnel_ep_cpu::kernels::simd_activations {
namespace {

using tarnel_ep_api::HostParallel;
using tarnel_ep_api::host_parallel::Installed;
using tarnel_ep_api::host_parallel::TaskRef;
using tarnel_ir::DataType;
using tarnel_test::ViewSpec;

using tarnel_test::bits;

// ---------------------------------------------------------------------------
// Chunk rules.

TEST(ActivationChunkRules, WorkedValues) {
  // 65,536 / 64 is 1,024, below the floor of 4,096 elements per host chunk, so the floor wins. It
  // still does at 100,000, where the 64th part is about 1,563.
  EXPECT_EQ(host_chunk_len(65'536), 4'096u);
  EXPECT_EQ(host_chunk_len(100'000), 4'096u);
  EXPECT_EQ(host_chunk_len(1'000'000), 15'632u);  // ceil(n / 64) = 15,625 rounded up to 8
  EXPECT_EQ(par_chunk_len(1'048'576, 8), 131'072u);
  EXPECT_EQ(par_chunk_len(65'536, 8), 16'384u);  // the floor
  EXPECT_EQ(par_chunk_len(1'048'576, 2), 524'288u);
  EXPECT_EQ(par_chunk_len(4'194'304, 8), 524'288u);
  EXPECT_EQ(par_chunk_len(4'194'305, 8), 524'296u);  // ceil(n / 8) = 524,289 rounded up to 8
  // One participant has nobody to share with, so there is no chunk length and the caller runs the
  // slice whole.
  EXPECT_EQ(par_chunk_len(1'048'576, 1), std::nullopt);
  EXPECT_EQ(par_chunk_len(16'384, 8), std::nullopt);  // the floor is not below n
  // The element rule gives 4,096, which is 5.33 rows of 768; rounding up to 6 whole rows makes
  // 4,608. A row longer than the element chunk, as in the next check, becomes a chunk by itself.
  EXPECT_EQ(host_chunk_len_rows(153'600, 768), 4'608u);
  EXPECT_EQ(host_chunk_len_rows(65'536, 5'000), 5'000u);
  EXPECT_EQ(par_chunk_len_rows(2'097'152, 1'024, 8), 262'144u);
  EXPECT_EQ(par_chunk_len_rows(1'048'576, 768, 8), 131'328u);  // ceil(1,366 rows / 8) = 171 rows
  EXPECT_EQ(par_chunk_len_rows(65'536, 5'000, 8), 20'000u);     // ceil(16,384 / 5,000) = 4 rows
  // The slice is a single row, and rows are not cut, so nothing is left to share out.
  EXPECT_EQ(par_chunk_len_rows(1'048'576, 1'048'576, 8), std::nullopt);
  EXPECT_EQ(par_chunk_len_rows(1'048'576, 768, 1), std::nullopt);
}

// ---------------------------------------------------------------------------
// Where a slice runs.

using tarnel_test::LoggingHost;

// A host pool whose tasks run on four threads at once.
struct ThreadedHost {
  std::atomic<size_t> tasks{0};
  // Three spawned threads and the caller draw indices from one shared counter, so each index runs
  // exactly once, in no fixed order. All threads are joined before returning because the counter
  // and the worker live on this stack frame.
  static void parallel_for(void* ctx, size_t n, TaskRef task, const HostParallel&) {
    static_cast<ThreadedHost*>(ctx)->tasks += n;
    std::atomic<size_t> next{0};
    auto worker = [&] {
      for (size_t i; (i = next.fetch_add(1)) < n;) task(i);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back(worker);
    worker();
    for (auto& t : threads) t.join();
  }
  // The backend keeps a raw pointer to this object, so the host must outlive whatever it is
  // installed in. Declaring the host before the Installed guard gives that order.
  HostParallel backend() { return HostParallel{&parallel_for, this, nullptr}; }
};

// Ordering looks at the start alone, which is enough to sort disjoint ranges, while equality also
// compares the length.
struct Range {
  size_t start, len;
  bool operator==(const Range&) const = default;
  bool operator<(const Range& o) const { return start < o.start; }
};

// A body that logs the ranges it is given, from any thread, and checks that
// input and output ranges sit at the same offset.
struct RangeLog {
  const float* in_base;
  float* out_base;
  std::mutex m;
  std::vector<Range> ranges;
  std::set<std::thread::id> threads;
  bool offsets_match = true;

  // The base pointers must be the starts of the full slices: every logged range is stored as an
  // offset from them.
  RangeLog(SrcF32 in, DstF32 out) : in_base(in.data()), out_base(out.data()) {}
  void operator()(SrcF32 i, DstF32 o) {
    // Tasks may call in from several threads at once, so the lock covers the flag, the list and
    // the thread set together.
    std::lock_guard lock(m);
    if (static_cast<size_t>(i.data() - in_base) != static_cast<size_t>(o.data() - out_base) ||
        i.size() != o.size()) {
      offsets_match = false;
    }
    ranges.push_back({static_cast<size_t>(o.data() - out_base), o.size()});
    threads.insert(std::this_thread::get_id());
  }
  // Sorts a copy, because tasks finish in any order and the expected lists are in ascending order.
  std::vector<Range> sorted() {
    auto r = ranges;
    std::sort(r.begin(), r.end());
    return r;
  }
};

// Arrays big enough for every split test, shared to keep the tests quick.
struct Arrays {
  std::vector<float> in, out;
  // 4,194,304 is the largest slice handed to run_split; src and dst take the first n elements, so
  // a larger n would run past the vectors.
  Arrays() : in(4'194'304, 0.5f), out(4'194'304) {}
  SrcF32 src(size_t n) const { return SrcF32(in).first(n); }
  DstF32 dst(size_t n) { return DstF32(out).first(n); }
};
Arrays& arrays() {
  static Arrays a;
  return a;
}

// Runs one split whose body logs instead of computing, and returns the ranges in ascending order.
// A row_len of 0 selects the element split, any other value the row split. Which pool is used
// depends on the host, the flags and the loop note that the caller has set up beforehand.
std::vector<Range> run_split(size_t n, size_t row_len = 0, RangeLog** keep = nullptr) {
  Arrays& a = arrays();
  // Static so that the captureless body can reach it and so that the pointer handed out through
  // keep stays valid after the return. The next call rebuilds the log and ends that validity.
  static std::optional<RangeLog> log;
  log.emplace(a.src(n), a.dst(n));
  auto body = [](SrcF32 i, DstF32 o) { (*log)(i, o); };
  if (row_len == 0) {
    split::split_elements(a.src(n), a.dst(n), body);
  } else {
    split::split_rows(a.src(n), a.dst(n), row_len, body);
  }
  EXPECT_TRUE(log->offsets_match);
  if (keep) *keep = &*log;
  return log->sorted();
}

std::vector<Range> whole(size_t n) { return {{0, n}}; }

// Equal chunks of c covering [0, n), the last one short.
std::vector<Range> chunks_of(size_t n, size_t c) {
  // 100,000 by 4,096 gives 25 ranges, the last starting at 98,304 with 1,696 elements. When c is
  // at least n the result is the single whole range, so this also describes slices that run
  // inline. c must not be 0.
  std::vector<Range> r;
  for (size_t s = 0; s < n; s += c) r.push_back({s, std::min(c, n - s)});
  return r;
}

// A chunk equal to n stands for a slice that runs inline, without a host loop.
struct HostCase {
  size_t n, row_len, chunk;
};

TEST(ActivationSplit, HostPoolChunks) {
  const HostCase cases[] = {
      {65'535, 0, 65'535},       // below the parallel minimum: inline
      {65'536, 0, 4'096},        // 16 tasks
      {100'000, 0, 4'096},       // 25 tasks, the last of 1,696
      {1'000'000, 0, 15'632},    // 64 tasks
      {153'600, 768, 4'608},     // 34 tasks of 6 rows
      {65'536, 5'000, 5'000},    // 14 tasks of one row
      {70'000, 80'000, 70'000},  // one row longer than the slice: inline
  };
  for (const HostCase& c : cases) {
    LoggingHost host;
    Installed installed(host.backend());
    // The host's pool takes what the task runtime does not: here it is shut.
    task_runtime::testing::ForceSerial no_task_runtime;
    // Resets the thread's note of its last loop. The split of the previous case went over the
    // pool, and with that note the lower minimum of 16,384 elements would apply, so 65,535 would
    // no longer run whole.
    tarnel_ep_api::host_parallel::note_local();
    const std::vector<Range> got = run_split(c.n, c.row_len);
    EXPECT_EQ(got, chunks_of(c.n, c.chunk)) << "n=" << c.n << " row_len=" << c.row_len;
    const size_t tasks = (c.n + c.chunk - 1) / c.chunk;
    // The host logs one entry per loop, holding its task count. A slice that fits one chunk must
    // not reach the host at all.
    EXPECT_EQ(host.loops, tasks > 1 ? std::vector<size_t>{tasks} : std::vector<size_t>{}) << "n=" << c.n;
  }
}

TEST(ActivationSplit, SerialScopesAndHostTasksStaySerialAtAnySize) {
  LoggingHost host;
  Installed installed(host.backend());
  // Large enough to split under either pool's rules, so a whole range here can come from the
  // serial state alone.
  const size_t n = 2'097'152;
  serial_scope([&] {
    EXPECT_EQ(run_split(n), whole(n));
    EXPECT_EQ(run_split(n, 768), whole(n));
  });
  // Inside a task of a host loop (run with one task, which runs inline).
  host.backend().run(1, [&](size_t) { EXPECT_EQ(run_split(n), whole(n)); });
  // A loop of one task runs inline and is not logged, so any entry here would come from a slice
  // that did split.
  EXPECT_TRUE(host.loops.empty());
}

TEST(ActivationSplit, SerialFlagIsRestoredAfterNestingAndFaults) {
  EXPECT_FALSE(force_serial());
  serial_scope([] {
    // Leaving the inner scope must put back the outer scope's true rather than clear the flag,
    // otherwise the rest of the outer scope could start splitting.
    serial_scope([] { EXPECT_TRUE(force_serial()); });
    EXPECT_TRUE(force_serial());
  });
  EXPECT_FALSE(force_serial());
  // The explicit int return type selects the value-returning form, and the fault checks that
  // unwinding restores the flag too.
  EXPECT_THROW(serial_scope([]() -> int { throw tarnel_ir::Fault("boom"); }), tarnel_ir::Fault);
  EXPECT_FALSE(force_serial());
  EXPECT_EQ(serial_scope([] { return 42; }), 42);
}

// The thread that starts a loop takes part in it, so it counts as one more participant than the
// pool has workers.
size_t pool_width() { return task_runtime::global_pool().workers() + 1; }

// The runs chunk_runs_mut forms: `runs` chunks of c over at most twice the
// participants' tasks, each task one contiguous range.
std::vector<Range> task_runtime_ranges(size_t n, size_t c, size_t participants) {
  // For n = 3,000,001 and 8 participants, c is 375,008, which makes 8 runs. The cap of 16 tasks is
  // not reached, so each task gets one run, and the last one is clipped to 374,945 elements.
  const size_t runs = (n + c - 1) / c;
  const size_t tasks = std::min(2 * participants, runs);
  std::vector<Range> r;
  for (size_t i = 0; i < tasks; ++i) {
    auto [s, e] = task_runtime::task_range(runs, tasks, i);
    r.push_back({s * c, std::min(e * c, n) - s * c});
  }
  return r;
}

TEST(ActivationSplit, TaskRuntimeRunsFrom64KiElementsWithoutAHost) {
  const size_t w = pool_width();
  if (w < 2) GTEST_SKIP() << "the task pool has no worker thread on this host";
  EXPECT_EQ(run_split(65'535), whole(65'535));
  for (size_t n : {size_t{65'536}, size_t{1'048'576}, size_t{4'194'304}, size_t{3'000'001}}) {
    // The expected chunk follows the width of the pool on this machine. Dereferencing is valid
    // because the width is at least 2 and each n is above the 16,384 floor.
    const size_t c = *par_chunk_len(n, w);
    EXPECT_EQ(run_split(n), task_runtime_ranges(n, c, w)) << "n=" << n;
  }
  const size_t rows_n = 2'097'152;
  const size_t c = *par_chunk_len_rows(rows_n, 1'000, w);
  // Chunks hold whole rows, so a task always begins at the start of a row. The slice itself ends
  // in a partial row of 152 elements, which belongs to the last task.
  EXPECT_EQ(c % 1'000, 0u);
  EXPECT_EQ(run_split(rows_n, 1'000), task_runtime_ranges(rows_n, c, w));
}

TEST(ActivationSplit, ACallWithAHostNeverEntersTheTaskRuntime) {
  // The session's pool takes every split of a Compute call.
  LoggingHost host;
  Installed installed(host.backend());
  for (size_t n : {size_t{65'536}, size_t{1'048'576}}) {
    EXPECT_EQ(run_split(n), chunks_of(n, host_chunk_len(n))) << "n=" << n;
  }
  EXPECT_EQ(host.loops.size(), 2u);
  // A session that lends no pool (one intra-op thread): serial, not our pools.
  struct Inline {
    static void parallel_for(void*, size_t n, TaskRef task, const HostParallel&) {
      for (size_t i = 0; i < n; ++i) task(i);
    }
  };
  std::atomic<int32_t> unproven{0};
  // This guard is nested inside the first one, so it decides while it lives. Its third field
  // points to a zero counter where ThreadedHost passes null, and the slice then stays whole
  // although a backend is installed.
  Installed lone(HostParallel{&Inline::parallel_for, nullptr, &unproven});
  RangeLog* log = nullptr;
  EXPECT_EQ(run_split(1'048'576, 0, &log), whole(1'048'576));
  // The one range must also have run on a single thread; the log is still readable here because no
  // later run_split has replaced it.
  EXPECT_EQ(log->threads.size(), 1u);
}

TEST(ActivationSplit, ASliceAfterALoopOverThePoolSplitsFrom16KiElements) {
  // The thread's last loop decides: after one over the pool the input sits in
  // the other cores' caches; after a slice run whole, in this one's.
  LoggingHost host;
  Installed installed(host.backend());
  // 16,383 is one below the lower minimum, so it stays whole even after a spread loop. 20,000 lies
  // between the two minimums, so the note alone decides: 5 chunks, the last of 3,616, or one whole
  // range.
  const struct {
    bool spread;
    size_t n;
    std::vector<Range> want;
  } cases[] = {
      {true, 16'383, whole(16'383)},
      {true, 20'000, chunks_of(20'000, 4'096)},
      {false, 20'000, whole(20'000)},
      {false, 65'536, chunks_of(65'536, 4'096)},
  };
  for (const auto& c : cases) {
    if (c.spread) {
      host.run_spread();
    } else {
      tarnel_ep_api::host_parallel::note_local();
    }
    // The note has to be set right before this call, since the split updates it in turn for the
    // next case.
    EXPECT_EQ(run_split(c.n), c.want) << "n=" << c.n << " spread=" << c.spread;
  }
  // A slice run whole leaves the next one local; one shorter than
  // kLocalNoteMin (a squeeze-excite scale) leaves the note as it was.
  host.run_spread();
  // This slice is below 16,384 and runs whole, which turns the note to local, so the 20,000 that
  // follow are not split.
  run_split(10'000);
  EXPECT_EQ(run_split(20'000), whole(20'000));
  host.run_spread();
  // One element below the limit the note stays spread, so the next slice still splits at the lower
  // minimum. This keeps tiny operations between two large ones from switching the following slice
  // to serial.
  run_split(kLocalNoteMin - 1);
  EXPECT_EQ(run_split(20'000), chunks_of(20'000, 4'096));
}

TEST(ActivationSplit, TaskRuntimeIsNotEnteredFromItsOwnTasksOrTheGeneralPool) {
  const size_t n = 1'048'576;
  {
    task_runtime::testing::ForceSerial serial;
    EXPECT_EQ(run_split(n), whole(n));
  }
  // Two tasks of the task runtime each start a slice: both stay serial.
  std::atomic<int> serial_inside{0};
  // Each of the two tasks gets its own half of these buffers, so the slices do not overlap.
  std::vector<float> in(2 * n, 1.0f), out(2 * n);
  task_runtime::for_each_range(2, 1, [&](size_t s, size_t e) {
    // A range may hold one or both of the items, so the count is taken per item and not per range.
    for (size_t t = s; t < e; ++t) {
      std::atomic<int> calls{0};
      split::split_elements(SrcF32(in).subspan(t * n, n), DstF32(out).subspan(t * n, n),
                            [&](SrcF32, DstF32) { calls.fetch_add(1); });
      // The body runs once per range of the split, so exactly one call means that the slice was
      // not divided.
      if (calls.load() == 1) serial_inside.fetch_add(1);
    }
  });
  EXPECT_EQ(serial_inside.load(), 2);
  // Inside the general pool, on its workers and on the thread that entered it.
  serial_inside = 0;
  general_pool::execute([&] {
    oneapi::tbb::parallel_for(size_t{0}, size_t{2}, [&](size_t t) {
      std::atomic<int> calls{0};
      split::split_elements(SrcF32(in).subspan(t * n, n), DstF32(out).subspan(t * n, n),
                            [&](SrcF32, DstF32) { calls.fetch_add(1); });
      if (calls.load() == 1) serial_inside.fetch_add(1);
    });
  });
  EXPECT_EQ(serial_inside.load(), 2);
  // Back outside, the task runtime is open again.
  if (pool_width() >= 2) {
    // More than one range shows that the earlier scopes left no serial state behind on this
    // thread. Without a worker thread the slice would stay whole anyway, hence the guard.
    EXPECT_GT(run_split(n).size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Slice entries.

using Entry = std::function<void(SrcF32, DstF32)>;
using Kernel = std::function<void(const float*, size_t, float*)>;
using Scalar = std::function<void(SrcF32, DstF32)>;

// One operation in three forms: the public entry that chooses a body, the AVX2 kernel and the
// scalar body. Any parameters are bound in lambdas and must be the same in all three, or the bit
// comparisons fail. The name becomes part of a GoogleTest name, so it must be unique and made of
// letters, digits and underscores.
struct EntryCase {
  const char* name;
  Entry entry;
  Kernel kernel;
  Scalar scalar;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

std::vector<EntryCase> entry_cases() {
  using namespace avx2;
  return {
      {"abs", abs_f32_slice, abs_avx2, abs_scalar},
      {"neg", neg_f32_slice, neg_avx2, neg_scalar},
      {"ceil", ceil_f32_slice, ceil_avx2, ceil_scalar},
      {"floor", floor_f32_slice, floor_avx2, floor_scalar},
      {"round_ties_even", round_ties_even_f32_slice, round_ties_even_avx2, round_ties_even_scalar},
      {"sqrt", sqrt_f32_slice, sqrt_avx2, sqrt_scalar},
      {"reciprocal", reciprocal_f32_slice, reciprocal_avx2, reciprocal_scalar},
      {"sign", sign_f32_slice, sign_avx2, sign_scalar},
      {"exp", exp_f32_slice, exp_avx2, exp_scalar},
      {"log", log_f32_slice, log_avx2, log_scalar},
      {"tanh", tanh_f32_slice, tanh_avx2, tanh_scalar},
      {"erf", erf_f32_slice, erf_avx2, erf_scalar},
      {"sigmoid", sigmoid_f32_slice, sigmoid_avx2, sigmoid_scalar},
      {"softsign", softsign_f32_slice, softsign_avx2, softsign_scalar},
      {"elu", [](SrcF32 i, DstF32 o) { elu_f32_slice(i, o, 0.7f); },
       [](const float* i, size_t n, float* o) { elu_avx2(i, n, o, 0.7f); },
       [](SrcF32 i, DstF32 o) { elu_scalar(i, o, 0.7f); }},
      {"selu", [](SrcF32 i, DstF32 o) { selu_f32_slice(i, o, 1.67f, 1.05f); },
       [](const float* i, size_t n, float* o) { selu_avx2(i, n, o, 1.67f, 1.05f); },
       [](SrcF32 i, DstF32 o) { selu_scalar(i, o, 1.67f, 1.05f); }},
      {"celu", [](SrcF32 i, DstF32 o) { celu_f32_slice(i, o, 1.3f); },
       [](const float* i, size_t n, float* o) { celu_avx2(i, n, o, 1.3f); },
       [](SrcF32 i, DstF32 o) { celu_scalar(i, o, 1.3f); }},
      {"leaky_relu", [](SrcF32 i, DstF32 o) { leaky_relu_f32_slice(i, o, 0.01f); },
       [](const float* i, size_t n, float* o) { leaky_relu_avx2(i, n, o, 0.01f); },
       [](SrcF32 i, DstF32 o) { leaky_relu_scalar(i, o, 0.01f); }},
      {"thresholded_relu", [](SrcF32 i, DstF32 o) { thresholded_relu_f32_slice(i, o, 0.5f); },
       [](const float* i, size_t n, float* o) { thresholded_relu_avx2(i, n, o, 0.5f); },
       [](SrcF32 i, DstF32 o) { thresholded_relu_scalar(i, o, 0.5f); }},
      {"hard_sigmoid", [](SrcF32 i, DstF32 o) { hard_sigmoid_f32_slice(i, o, 0.2f, 0.5f); },
       [](const float* i, size_t n, float* o) { hard_sigmoid_avx2(i, n, o, 0.2f, 0.5f); },
       [](SrcF32 i, DstF32 o) { hard_sigmoid_scalar(i, o, 0.2f, 0.5f); }},
      {"hard_swish", [](SrcF32 i, DstF32 o) { hard_swish_f32_slice(i, o, 1.0f / 6, 0.5f); },
       [](const float* i, size_t n, float* o) { hard_swish_avx2(i, n, o, 1.0f / 6, 0.5f); },
       [](SrcF32 i, DstF32 o) { hard_swish_scalar(i, o, 1.0f / 6, 0.5f); }},
      {"mish", mish_f32_slice, mish_avx2, mish_scalar},
      {"quick_gelu", [](SrcF32 i, DstF32 o) { quick_gelu_f32_slice(i, o, 1.702f); },
       [](const float* i, size_t n, float* o) { quick_gelu_avx2(i, n, o, 1.702f); },
       [](SrcF32 i, DstF32 o) { quick_gelu_scalar(i, o, 1.702f); }},
      {"erf_gelu", erf_gelu_f32_slice, erf_gelu_avx2, erf_gelu_scalar},
      {"tanh_gelu", tanh_gelu_f32_slice, tanh_gelu_avx2, tanh_gelu_scalar},
      {"erf_gelu_chain", [](SrcF32 i, DstF32 o) { erf_gelu_chain_f32_slice(i, o, 1.41421356f, 1.0f, 0.5f); },
       [](const float* i, size_t n, float* o) { erf_gelu_chain_avx2(i, n, o, 1.41421356f, 1.0f, 0.5f); },
       [](SrcF32 i, DstF32 o) { erf_gelu_chain_scalar(i, o, 1.41421356f, 1.0f, 0.5f); }},
  };
}

// The ramp climbs from -7 to about 6.97 and restarts every 1,021 elements. That period is not a
// multiple of 8, so the same step lands in different vector lanes, and the small term in i makes
// later repeats differ, so a chunk read from the wrong offset shows. Negative inputs also lead
// sqrt and log to NaN.
std::vector<float> ramp_inputs(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = -7.0f + 0.0137f * static_cast<float>(i % 1021) + 1e-6f * static_cast<float>(i);
  return v;
}

class SliceEntry : public testing::TestWithParam<EntryCase> {};

// Below 32 elements the entry gives the scalar body's bits, from 32 on the
// vector kernel's (on a CPU with AVX2 and FMA).
TEST_P(SliceEntry, PicksTheScalarBodyBelow32AndTheKernelFrom32) {
  const EntryCase& c = GetParam();
  const bool vector = supports(kAvx2 | kFma);
  // 31, 32 and 33 surround the switch from scalar to vector; 13, 33 and 100 are not multiples of 8
  // and leave a tail.
  for (size_t n : {0, 1, 7, 8, 13, 31, 32, 33, 100}) {
    const std::vector<float> in = ramp_inputs(n);
    // Both buffers start with the same marker, so an element written by just one of the two paths
    // shows up as a difference.
    std::vector<float> got(n, 9.0f), want(n, 9.0f);
    c.entry(in, got);
    if (vector && n >= kVectorMin) {
      c.kernel(in.data(), n, want.data());
    } else {
      c.scalar(in, want);
    }
    // Bits are compared because NaN is unequal to itself as a float, while 0 and -0 would wrongly
    // count as equal.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << c.name << " n=" << n << " i=" << i;
  }
  // The skip comes after the loop, so the scalar checks have already run and a failure among them
  // is still reported.
  if (!vector) GTEST_SKIP() << "CPU lacks AVX2 and FMA: only the scalar path was checked";
}

// Split over a host pool or the task runtime, the entry still gives exactly
// what one call of its body over the whole slice gives.
TEST_P(SliceEntry, SplitSlicesMatchOneWholeCall) {
  const EntryCase& c = GetParam();
  const bool vector = supports(kAvx2 | kFma);
  // 65,536 is the smallest size that splits without a spread note. The other two leave 3 and 7
  // elements beyond a multiple of 8, so the last chunk ends in a partial group, as the whole call
  // does.
  for (size_t n : {size_t{65'536}, size_t{200'003}, size_t{1'048'583}}) {
    const std::vector<float> in = ramp_inputs(n);
    std::vector<float> want(n);
    if (vector) {
      c.kernel(in.data(), n, want.data());
    } else {
      c.scalar(in, want);
    }
    std::vector<float> got(n, 9.0f);
    {
      ThreadedHost host;
      Installed installed(host.backend());
      task_runtime::testing::ForceSerial no_task_runtime;  // so that the host's pool takes it
      c.entry(in, got);
      if (vector) {
        // The smallest size gives 65,536 / 4,096 = 16 tasks and the larger ones give more. Without
        // this check a slice that quietly ran whole would pass.
        EXPECT_GE(host.tasks.load(), 16u) << c.name;
      }
    }
    ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin(), [](float a, float b) { return bits(a) == bits(b); }))
        << c.name << " host n=" << n;
    // Clears the results of the host run, which would otherwise satisfy the comparison even if the
    // second call wrote nothing.
    std::fill(got.begin(), got.end(), 9.0f);
    // The host and the serial guard are gone by now, so this call may split over the task runtime,
    // provided that the pool has a worker.
    c.entry(in, got);
    ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin(), [](float a, float b) { return bits(a) == bits(b); }))
        << c.name << " n=" << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Ops, SliceEntry, testing::ValuesIn(entry_cases()),
                         [](const testing::TestParamInfo<EntryCase>& p) { return std::string(p.param.name); });

TEST(SliceEntryBias, SplitsAtRowsAndMatchesOneWholeCall) {
  // The three forms take the bias and the output in different positions, and the kernel also wants
  // the output length, so the calls below are not interchangeable.
  struct Form {
    void (*entry)(SrcF32, DstF32, SrcF32, size_t);
    void (*kernel)(const float*, size_t, const float*, size_t, float*, size_t);
    void (*scalar)(SrcF32, SrcF32, size_t, DstF32);
  };
  const bool vector = supports(kAvx2 | kFma);
  for (Form f : {Form{erf_gelu_bias_f32_slice, avx2::erf_gelu_bias_avx2, erf_gelu_bias_scalar},
                 Form{tanh_gelu_bias_f32_slice, avx2::tanh_gelu_bias_avx2, tanh_gelu_bias_scalar}}) {
    // The first two sizes stay on the scalar body and the others are large enough to split. For
    // 100,001 elements in rows of 7, the 4,096 floor rounds up to 586 rows, or 4,102 elements, and
    // the last row has 6. A chunk cut inside a row would pair its first element with the wrong
    // bias.
    for (auto [n, row_len] : {std::pair<size_t, size_t>{13, 5}, {31, 8}, {153'600, 768}, {2'097'152, 1'000},
                              {100'001, 7}}) {
      const std::vector<float> in = ramp_inputs(n);
      std::vector<float> bias(row_len);
      // Runs from -0.4 to at most 0.56 and changes at every step, so a bias applied one position
      // off alters the result.
      for (size_t j = 0; j < row_len; ++j) bias[j] = 0.01f * static_cast<float>(j % 97) - 0.4f;
      std::vector<float> want(n), got(n, 9.0f);
      if (vector && n >= kVectorMin) {
        f.kernel(in.data(), n, bias.data(), row_len, want.data(), n);
      } else {
        f.scalar(in, bias, row_len, want);
      }
      {
        LoggingHost host;
        Installed installed(host.backend());
        f.entry(in, got, bias, row_len);
      }
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << "n=" << n << " i=" << i;
    }
  }
}

TEST(SliceEntryBias, ZeroRowLengthFaultsOnEveryPath) {
  std::vector<float> in(2'097'152, 1.0f), out(in.size()), bias(4, 0.0f);
  // The sizes reach the empty slice, the scalar body, the vector kernel and both split ranges; a
  // zero row length must fault on all of them, even when there is nothing to compute.
  for (size_t n : {size_t{0}, size_t{5}, size_t{100}, size_t{100'000}, size_t{2'097'152}}) {
    for (bool with_host : {false, true}) {
      LoggingHost host;
      // The optional makes the installation conditional while still ending it before the host,
      // which is declared first.
      std::optional<Installed> installed;
      if (with_host) installed.emplace(host.backend());
      EXPECT_THROW(erf_gelu_bias_f32_slice(SrcF32(in).first(n), DstF32(out).first(n), bias, 0), tarnel_ir::Fault)
          << "n=" << n;
      EXPECT_THROW(tanh_gelu_bias_f32_slice(SrcF32(in).first(n), DstF32(out).first(n), bias, 0), tarnel_ir::Fault)
          << "n=" << n;
      // The fault has to come before any work is handed out, so the host sees no loop.
      EXPECT_TRUE(host.loops.empty());
    }
  }
}

TEST(SliceEntryBias, ShortBiasEndsEachRowAtItsEnd) {
  // A bias shorter than the row is never read past its end: each row stops
  // there on both paths.
  const size_t n = 40, row_len = 10;
  const std::vector<float> in = ramp_inputs(n), bias = {0.1f, 0.2f, 0.3f};
  std::vector<float> out(n, 9.0f);
  erf_gelu_bias_f32_slice(in, out, bias, row_len);
  std::vector<float> want(n, 9.0f);
  // The reference is the scalar body, while 40 elements are enough for the entry to use the vector
  // kernel. The two may differ in the last bits, so the values are compared with a tolerance.
  erf_gelu_bias_scalar(in, bias, row_len, want);
  for (size_t i = 0; i < n; ++i) {
    // Checks both directions: index 12 is the third of its row and must be computed, index 13 has
    // no bias and must keep the 9.0 marker.
    EXPECT_EQ(out[i] == 9.0f, i % row_len >= 3) << i;
    if (i % row_len < 3) {
      EXPECT_NEAR(out[i], want[i], 1e-6f) << i;
    }
  }
}

// The ledger's on/off decision is latched per process, so the recording runs
// in a child with it switched on.
TEST(SliceEntryLedger, DISABLED_ChildErfEntriesRecordEveryCall) {
  std::vector<float> in(40, 0.5f), out(40), bias(8, 0.0f);
  erf_f32_slice(SrcF32(in).first(0), DstF32(out).first(0));
  erf_f32_slice(in, out);
  erf_gelu_f32_slice(SrcF32(in).first(5), DstF32(out).first(5));
  tanh_f32_slice(in, out);
  tanh_gelu_f32_slice(in, out);
  erf_gelu_bias_f32_slice(in, out, bias, 8);
  const auto entries = dispatch_ledger::snapshot();
  // Six calls leave three entries: the plain erf and erf-GELU forms record, while the tanh forms
  // and the bias form add nothing. The empty call counts too, as the first size of 0 shows.
  ASSERT_EQ(entries.size(), 3u);
  const uint64_t sizes[] = {0, 40, 5};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].family, 4);
    EXPECT_EQ(entries[i].m, sizes[i]);
    EXPECT_EQ(entries[i].n, 1u);
    EXPECT_EQ(entries[i].k, 1u);
    EXPECT_STREQ(entries[i].label, "f32");
    EXPECT_EQ(entries[i].reserved, 0);
  }
}

TEST(SliceEntryLedger, ErfEntriesRecordWhenTheLedgerIsOn) {
  // The child is selected by its full name, including the DISABLED_ prefix that keeps it out of
  // normal runs, so renaming that test means changing this string as well.
  auto r = tarnel_test::run_test_in_child("SliceEntryLedger.DISABLED_ChildErfEntriesRecordEveryCall",
                                          {{"VORQ_CPU_DISPATCH_LEDGER", "1"}});
  EXPECT_TRUE(r.passed()) << r.output;
}

// ---------------------------------------------------------------------------
// write_mapped_reading.

// An operation that logs each call's length and whether the slice entries
// would have run serially there, then doubles its input.
struct LoggedOp {
  // There is no lock, unlike in RangeLog, so use this where the route makes its calls one after
  // another; the tests that use it install no host pool.
  std::vector<size_t> calls;
  std::vector<bool> serial;
  void operator()(SrcF32 in, DstF32 out) {
    calls.push_back(in.size());
    serial.push_back(force_serial());
    for (size_t i = 0; i < in.size(); ++i) out[i] = 2.0f * in[i];
  }
};

TEST(WriteMappedReading, DirectIntoADistinctFloat32Output) {
  const std::vector<float> in = {1.0f, 2.0f, 3.0f, -4.0f};
  std::vector<float> out(4, 0.0f);
  ViewSpec spec({2, 2}, out.data(), DataType::Float32);
  LoggedOp op;
  // The lambda holds op by reference, so the log ends up in this object however the route passes
  // the callable on.
  auto call = [&](SrcF32 i, DstF32 o) { op(i, o); };
  ASSERT_TRUE(write_mapped_reading("Test", spec.out(), in, {}, call).has_value());
  EXPECT_EQ(out, (std::vector<float>{2.0f, 4.0f, 6.0f, -8.0f}));
  EXPECT_EQ(op.calls, std::vector<size_t>{4});
  // On the direct route the flag stays off, so a slice entry called here would still be free to
  // split over a pool.
  EXPECT_EQ(op.serial, std::vector<bool>{false});
}

TEST(WriteMappedReading, OverlapWithInputOrBiasIsStaged) {
  std::vector<float> buf = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  // In place.
  {
    ViewSpec spec({4}, buf.data(), DataType::Float32);
    LoggedOp op;
    auto call = [&](SrcF32 i, DstF32 o) { op(i, o); };
    ASSERT_TRUE(write_mapped_reading("Test", spec.out(), SrcF32(buf).first(4), {}, call).has_value());
    // The fifth element lies outside the view and must keep its value.
    EXPECT_EQ(buf, (std::vector<float>{2.0f, 4.0f, 6.0f, 8.0f, 5.0f}));
    // A serial call is the visible sign of staging: the result is computed into separate memory
    // and copied to the output afterwards.
    EXPECT_EQ(op.serial, std::vector<bool>{true});
  }
  // The output overlaps the bias but not the input.
  {
    std::vector<float> in = {1.0f, 1.0f};
    ViewSpec spec({2}, buf.data() + 3, DataType::Float32);
    // The output covers buf[3] and buf[4] and the bias reads buf[4]. The operation does not use
    // the bias; its address range alone decides the route, which is why callers must list every
    // extra slice that they read.
    const SrcF32 bias = SrcF32(buf).subspan(4, 1);
    LoggedOp op;
    auto call = [&](SrcF32 i, DstF32 o) { op(i, o); };
    ASSERT_TRUE(write_mapped_reading("Test", spec.out(), in, std::span<const SrcF32>(&bias, 1), call).has_value());
    EXPECT_EQ(buf[3], 2.0f);
    EXPECT_EQ(buf[4], 2.0f);
    EXPECT_EQ(op.serial, std::vector<bool>{true});
  }
}

struct HalfBlockCase {
  size_t n;
  std::vector<size_t> blocks;
};

// Blocks hold 8,192 elements, and a remainder under 32 joins the block before it: 8,223 stays one
// block, 8,224 becomes 8,192 + 32. Thus no block falls below the length at which slice entries
// switch to the vector kernel, unless the whole input is that short.
template <class Half>
void check_half_blocks(DataType dtype) {
  const HalfBlockCase cases[] = {
      {1, {1}}, {31, {31}}, {8'223, {8'223}}, {8'224, {8'192, 32}}, {16'415, {8'192, 8'223}},
      {16'416, {8'192, 8'192, 32}}, {40'000, {8'192, 8'192, 8'192, 8'192, 7'232}},
  };
  for (const HalfBlockCase& c : cases) {
    const std::vector<float> in = ramp_inputs(c.n);
    std::vector<Half> out(c.n);
    ViewSpec spec({c.n}, out.data(), dtype);
    LoggedOp op;
    auto call = [&](SrcF32 i, DstF32 o) { op(i, o); };
    ASSERT_TRUE(write_mapped_reading("Test", spec.out(), in, {}, call).has_value());
    EXPECT_EQ(op.calls, c.blocks) << "n=" << c.n;
    // Every block runs with the flag set, so an entry called on a block does not start a split of
    // its own.
    EXPECT_TRUE(std::all_of(op.serial.begin(), op.serial.end(), [](bool s) { return s; }));
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(out[i].bits, Half::from_f32(2.0f * in[i]).bits) << "n=" << c.n;
  }
}

TEST(WriteMappedReading, Float16OutputInHalfBlocks) {
  if (!supports(kF16c | kAvx2)) GTEST_SKIP() << "CPU lacks F16C and AVX2: Float16 outputs are staged";
  check_half_blocks<tarnel_ir::f16>(DataType::Float16);
}

TEST(WriteMappedReading, BFloat16OutputInHalfBlocks) {
  if (!supports(kAvx2)) GTEST_SKIP() << "CPU lacks AVX2: BFloat16 outputs are staged";
  check_half_blocks<tarnel_ir::bf16>(DataType::BFloat16);
}

TEST(WriteMappedReading, HalfOutputOfABiasOperationIsStaged) {
  const std::vector<float> in = ramp_inputs(100), bias(10, 0.0f);
  std::vector<tarnel_ir::bf16> out(100);
  ViewSpec spec({100}, out.data(), DataType::BFloat16);
  LoggedOp op;
  auto call = [&](SrcF32 i, DstF32 o) { op(i, o); };
  // The operation receives only the two slices and no offset, so if it were called block by block
  // it could not tell where in a row a block begins. One call over the whole input avoids that.
  const SrcF32 reads[] = {bias};
  ASSERT_TRUE(write_mapped_reading("Test", spec.out(), in, reads, call).has_value());
  EXPECT_EQ(op.calls, std::vector<size_t>{100});
  EXPECT_EQ(op.serial, std::vector<bool>{true});
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(out[i].bits, tarnel_ir::bf16::from_f32(2.0f * in[i]).bits);
}

TEST(WriteMappedReading, StridedAndFloat64OutputsAreStaged) {
  const std::vector<float> in = {1.0f, 2.0f, 3.0f};
  // Every other element of a Float32 buffer.
  std::vector<float> sparse(6, 0.0f);
  // The stride of 2 counts elements, not bytes. The gaps between them must still be 0 after the
  // write.
  ViewSpec strided({3}, {2}, sparse.data(), DataType::Float32);
  LoggedOp op;
  auto call = [&](SrcF32 i, DstF32 o) { op(i, o); };
  ASSERT_TRUE(write_mapped_reading("Test", strided.out(), in, {}, call).has_value());
  EXPECT_EQ(sparse, (std::vector<float>{2.0f, 0.0f, 4.0f, 0.0f, 6.0f, 0.0f}));
  std::vector<double> wide(3);
  ViewSpec f64({3}, wide.data(), DataType::Float64);
  ASSERT_TRUE(write_mapped_reading("Test", f64.out(), in, {}, call).has_value());
  EXPECT_EQ(wide, (std::vector<double>{2.0, 4.0, 6.0}));
  // The same op served both outputs, so there is one entry for the strided write and one for the
  // Float64 write.
  EXPECT_EQ(op.serial, (std::vector<bool>{true, true}));
}

TEST(WriteMappedReading, ErrorsComeBackUnchangedAndLeaveTheFlag) {
  const std::vector<float> in = {1.0f, 2.0f};
  LoggedOp op;
  auto call = [&](SrcF32 i, DstF32 o) { op(i, o); };
  // A direct-route output with a null data pointer: validation fails first.
  ViewSpec null_out({2}, nullptr, DataType::Float32);
  auto r = write_mapped_reading("Gelu", null_out.out(), in, {}, call);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<tarnel_ep_api::EpError::InvalidTensorView>()) << r.error();
  // The null pointer is caught before the operation runs, in contrast to the staged errors below.
  EXPECT_TRUE(op.calls.empty());
  // Element type and count errors of the staged route, after computing.
  std::vector<int32_t> ints(2);
  ViewSpec int_out({2}, ints.data(), DataType::Int32);
  r = write_mapped_reading("Gelu", int_out.out(), in, {}, call);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("Gelu: unsupported element type Int32"), std::string::npos) << r.error();
  std::vector<double> three(3);
  ViewSpec short_out({3}, three.data(), DataType::Float64);
  r = write_mapped_reading("Gelu", short_out.out(), in, {}, call);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("output element count 3 does not match produced 2"), std::string::npos)
      << r.error();
  // Checked after the error returns, since an early exit from the staged route must restore the
  // flag just as success does.
  EXPECT_FALSE(force_serial());
  // A fault inside a staged operation unwinds through the route.
  auto faulty = [](SrcF32, DstF32) { throw tarnel_ir::Fault("bad"); };
  EXPECT_THROW((void)write_mapped_reading("Gelu", short_out.out(), in, {}, faulty), tarnel_ir::Fault);
  EXPECT_FALSE(force_serial());
  // Entered with the flag already set, the route must hand it back set even when it ends in an
  // error.
  serial_scope([&] {
    (void)write_mapped_reading("Gelu", short_out.out(), in, {}, call);
    EXPECT_TRUE(force_serial());
  });
}

TEST(WriteMappedReading, EmptyInputWritesNothing) {
  LoggedOp op;
  auto call = [&](SrcF32 i, DstF32 o) { op(i, o); };
  // One element gives the empty view a real data pointer, so the outcome depends on the zero count
  // and not on a null pointer.
  std::vector<float> out(1);
  ViewSpec empty({0}, out.data(), DataType::Float32);
  ASSERT_TRUE(write_mapped_reading("Test", empty.out(), {}, {}, call).has_value());
  EXPECT_TRUE(op.calls.empty());
  std::vector<tarnel_ir::f16> half(1);
  ViewSpec empty_half({0}, half.data(), DataType::Float16);
  ASSERT_TRUE(write_mapped_reading("Test", empty_half.out(), {}, {}, call).has_value());
  EXPECT_EQ(op.calls, std::vector<size_t>{0});  // staged: one call over nothing
}

TEST(WriteMappedReading, SliceEntriesThroughTheHalfRouteSplitBlocksNotSlices) {
  // A real entry through the route with a host pool installed: the blocks are
  // one loop of the pool, each block's slice stays serial inside its task.
  const size_t n = 100'000;
  const std::vector<float> in = ramp_inputs(n);
  std::vector<tarnel_ir::bf16> out(n);
  ViewSpec spec({n}, out.data(), DataType::BFloat16);
  LoggingHost host;
  Installed installed(host.backend());
  auto op = [](SrcF32 i, DstF32 o) { tanh_f32_slice(i, o); };
  ASSERT_TRUE(write_mapped_reading("Tanh", spec.out(), in, {}, op).has_value());
  // 100,000 elements make 13 blocks and one loop over them. A second loop would mean that a
  // block's slice had been split again.
  EXPECT_EQ(host.loops.size(), 1u);
  std::vector<float> want(n);
  // The reference is one undivided call on this thread, so the comparison below shows that cutting
  // the input into blocks does not change a single output bit.
  serial_scope([&] { tanh_f32_slice(in, want); });
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i].bits, tarnel_ir::bf16::from_f32(want[i]).bits) << i;
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::simd_activations
