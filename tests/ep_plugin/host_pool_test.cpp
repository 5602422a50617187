// The host's parallel-for as the kernels' backend: installation, the probe
// that proves the pool, the serial fallback, and faults on pool threads.
#include "ep_plugin/host_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "ep_cpu/scheduling/topology/system_files.h"

#include "fake_host.h"
#include "ir/fault.h"

namespace tarnel_ep_plugin::testing {
namespace {

namespace hp = tarnel_ep_api::host_parallel;

TEST(HostPoolBridge, InstallsForTheCallAndRestoresNested) {
  FakeHost host;
  FakeKernelContext outer_ctx, inner_ctx;
  std::atomic<int32_t> word{0};
  EXPECT_FALSE(hp::current());
  {
    host_pool::Guard outer(host.api, outer_ctx.handle(), &word);
    ASSERT_TRUE(outer.installed());
    const void* outer_context = hp::current()->context;
    {
      host_pool::Guard inner(host.api, inner_ctx.handle(), &word);
      EXPECT_NE(hp::current()->context, outer_context);
    }
    EXPECT_EQ(hp::current()->context, outer_context);
    hp::current()->run(3, [](size_t) {});
    EXPECT_EQ(outer_ctx.parallel_calls, 1u);
  }
  EXPECT_FALSE(hp::current());

  host_pool::Guard none(host.api, nullptr, &word);
  EXPECT_FALSE(none.installed());
  host.api.KernelContext_ParallelFor = nullptr;
  host_pool::Guard missing(host.api, outer_ctx.handle(), &word);
  EXPECT_FALSE(missing.installed());
}

TEST(HostPoolBridge, ThePoolIsProvenOnlyByTasksOnOtherThreads) {
  FakeHost host;
  struct Case {
    FakeKernelContext::Parallel mode;
    int32_t word_after;
  } cases[] = {
      {FakeKernelContext::Parallel::Threads, -1},
      {FakeKernelContext::Parallel::Inline, 0},
      {FakeKernelContext::Parallel::Fail, 0},
  };
  for (const Case& c : cases) {
    FakeKernelContext ctx;
    ctx.parallel = c.mode;
    std::atomic<int32_t> word{0};
    host_pool::Guard g(host.api, ctx.handle(), &word);
    std::vector<int> ran(8, 0);
    hp::current()->run(8, [&](size_t i) { ran[i] += 1; });
    EXPECT_EQ(ran, std::vector<int>(8, 1));  // every task exactly once, also after a refused call
    EXPECT_EQ(word.load(), c.word_after);
  }
  EXPECT_EQ(host.live_statuses, 0);
}

TEST(HostPoolBridge, PreferHostOnceProven) {
  FakeHost host;
  FakeKernelContext ctx;
  ctx.parallel = FakeKernelContext::Parallel::Threads;
  std::atomic<int32_t> word{0};
  host_pool::Guard g(host.api, ctx.handle(), &word);
  EXPECT_TRUE(hp::current()->prefer_host());  // the first query probes and proves the pool
  EXPECT_EQ(word.load(), -1);
  const uint64_t calls = ctx.parallel_calls;
  EXPECT_TRUE(hp::current()->prefer_host());
  EXPECT_EQ(ctx.parallel_calls, calls);  // no more probes
}

TEST(HostPoolBridge, AFaultOnAPoolThreadIsRaisedOnTheIssuer) {
  FakeHost host;
  FakeKernelContext ctx;
  ctx.parallel = FakeKernelContext::Parallel::Threads;
  std::atomic<int32_t> word{-1};
  host_pool::Guard g(host.api, ctx.handle(), &word);
  const auto issuer = std::this_thread::get_id();
  std::atomic<int> done{0};
  try {
    hp::current()->run(4, [&](size_t i) {
      if (std::this_thread::get_id() != issuer && i == 1) throw std::runtime_error("task failed");
      done.fetch_add(1);
    });
    FAIL() << "no fault";
  } catch (const tarnel_ir::Fault& f) {
    EXPECT_STREQ(f.what(), "a kernel panicked on an ORT intra-op thread");
  }
  EXPECT_EQ(done.load(), 3);  // the remaining tasks still ran
}


// A call body that issues loops of several sizes, counting the runs of each
// unit, and returns a value.
struct LoopingBody {
  // The last is more units than the crew deals out one by one.
  std::vector<size_t> sizes{2, 3, 8, 13, 100, (size_t{1} << 20) + 3};
  std::vector<std::vector<std::atomic<int>>> runs;
  LoopingBody() {
    for (size_t n : sizes) runs.emplace_back(n);
  }
  bool joined = true;  // every loop's units had all run when it returned
  int operator()() {
    for (size_t l = 0; l < sizes.size(); ++l) {
      hp::current()->run(sizes[l], [&, l](size_t i) {
        if (i < 100) std::this_thread::yield();
        runs[l][i] += 1;
      });
      for (const auto& c : runs[l]) joined = joined && c.load() == 1;
    }
    return 42;
  }
  bool each_once() const {
    if (!joined) return false;
    for (const auto& r : runs)
      for (const auto& c : r)
        if (c.load() != 1) return false;
    return true;
  }
};

bool several_cpus() { return tarnel_ep_cpu::system_files::available_parallelism_or_zero() >= 2; }

// Which calls get a crew rests on process-wide state keyed by address: the
// loop count of whatever earlier test's group shares this one's bucket, and
// the run of crews without a leader. A call of two loops on a host that runs
// the caller's task sets both as a group's first call would find them.
// Crews left off by an earlier case come back within one period of retries.
void as_if_first_call(FakeHost& host, std::atomic<int32_t>* word, const void* group = nullptr) {
  for (int i = 0; i < 4096; ++i) {
    FakeKernelContext ctx;
    ctx.parallel = FakeKernelContext::Parallel::Threads;
    host_pool::Guard g(host.api, ctx.handle(), word, group);
    g.run([] {
      for (int l = 0; l < 2; ++l) hp::current()->run(2, [](size_t) {});
      return 0;
    });
    if (ctx.parallel_calls == 1) return;  // a crew took both loops
  }
  FAIL() << "no crew";
}

// Once the pool is proven, the whole body is one host call whose other tasks
// take the units of its loops, however the host places those tasks.
TEST(HostPoolResident, ABodysLoopsRunOnTheTasksOfOneHostCall) {
  if (!several_cpus()) GTEST_SKIP() << "one CPU: no crew";
  FakeHost host;
  for (auto mode : {FakeKernelContext::Parallel::Spread, FakeKernelContext::Parallel::Threads,
                    FakeKernelContext::Parallel::Inline}) {
    FakeKernelContext ctx;
    ctx.parallel = mode;
    std::atomic<int32_t> word{-1};
    as_if_first_call(host, &word);
    host_pool::Guard g(host.api, ctx.handle(), &word);
    LoopingBody body;
    EXPECT_EQ(g.run(body), 42);
    EXPECT_TRUE(body.each_once());
    EXPECT_EQ(ctx.parallel_calls, 1u);
  }
}

// A compiled group whose last call issued one loop runs the next call without
// a crew: the crew's start and join would only add to that loop's.
TEST(HostPoolResident, ACallOfOneLoopGetsNoCrewNextTime) {
  if (!several_cpus()) GTEST_SKIP() << "one CPU: no crew";
  FakeHost host;
  FakeKernelContext ctx;
  ctx.parallel = FakeKernelContext::Parallel::Spread;
  std::atomic<int32_t> word{-1};
  as_if_first_call(host, &word);
  const size_t crew = tarnel_ep_cpu::system_files::available_parallelism_or_zero();
  struct Step {
    size_t loops;
    size_t host_tasks;  // of the call's first host parallel-for: the crew's, or the first loop's
  } steps[] = {{1, crew}, {1, 3}, {2, 3}, {2, crew}};
  for (const Step& st : steps) {
    ctx.parallel_totals.clear();
    host_pool::Guard g(host.api, ctx.handle(), &word);
    std::atomic<int> ran{0};
    g.run([&] {
      for (size_t l = 0; l < st.loops; ++l) hp::current()->run(3, [&](size_t) { ran += 1; });
      return 0;
    });
    EXPECT_EQ(ran.load(), int(3 * st.loops));
    ASSERT_FALSE(ctx.parallel_totals.empty());
    EXPECT_EQ(ctx.parallel_totals.front(), std::min<size_t>(st.host_tasks, 64));
  }
}

// A session's groups share one probe word, but each keeps its own count of
// loops: a group of one loop must not take the crew from a group of several.
TEST(HostPoolResident, GroupsOfOneSessionKeepTheirOwnLoopCounts) {
  if (!several_cpus()) GTEST_SKIP() << "one CPU: no crew";
  FakeHost host;
  FakeKernelContext ctx;
  ctx.parallel = FakeKernelContext::Parallel::Spread;
  std::atomic<int32_t> session_word{-1};
  // Neighbouring 16-byte slots land in different buckets of the loop table.
  alignas(16) static char groups[2][16];
  for (auto& group : groups) as_if_first_call(host, &session_word, group);
  const size_t crew = tarnel_ep_cpu::system_files::available_parallelism_or_zero();
  struct Step {
    int group;
    size_t loops;
    size_t host_tasks;
  } steps[] = {{0, 1, crew}, {1, 2, crew}, {0, 1, 3}, {1, 2, crew}};
  for (const Step& st : steps) {
    ctx.parallel_totals.clear();
    host_pool::Guard g(host.api, ctx.handle(), &session_word, groups[st.group]);
    g.run([&] {
      for (size_t l = 0; l < st.loops; ++l) hp::current()->run(3, [](size_t) {});
      return 0;
    });
    // A crew is the call's first host parallel-for even where a loaded
    // machine kept the caller from it past the members' wait and the body's
    // loops then went to the host one by one.
    ASSERT_FALSE(ctx.parallel_totals.empty());
    EXPECT_EQ(ctx.parallel_totals.front(), std::min<size_t>(st.host_tasks, 64)) << "group " << st.group;
  }
}

// Without a proven pool, or when the host refuses the call, the body runs on
// the calling thread as it would without a crew, and so do its loops.
TEST(HostPoolResident, UnprovenOrRefusedRunsTheBodyDirectly) {
  FakeHost host;
  struct Case {
    FakeKernelContext::Parallel mode;
    int32_t word;
    uint64_t calls;  // host calls: the loops' own, plus a refused crew
  } cases[] = {
      {FakeKernelContext::Parallel::Inline, 0, 6},
      {FakeKernelContext::Parallel::Fail, -1, 7},
  };
  for (const Case& c : cases) {
    FakeKernelContext ctx;
    ctx.parallel = c.mode;
    std::atomic<int32_t> word{c.word};
    host_pool::Guard g(host.api, ctx.handle(), &word);
    LoopingBody body;
    EXPECT_EQ(g.run(body), 42);
    EXPECT_TRUE(body.each_once());
    EXPECT_EQ(ctx.parallel_calls, several_cpus() || c.word != -1 ? c.calls : 6u);
  }
  EXPECT_EQ(host.live_statuses, 0);
}

// Faults of a unit on another thread, and of the body itself, reach the
// caller of run() after every task has left.
TEST(HostPoolResident, FaultsReachTheCaller) {
  if (!several_cpus()) GTEST_SKIP() << "one CPU: no crew";
  FakeHost host;
  FakeKernelContext ctx;
  ctx.parallel = FakeKernelContext::Parallel::Spread;
  std::atomic<int32_t> word{-1};
  host_pool::Guard g(host.api, ctx.handle(), &word);
  const auto issuer = std::this_thread::get_id();
  std::atomic<int> done{0};
  bool after = false;
  std::atomic<bool> thrown{false};
  try {
    g.run([&] {
      // Units on other threads throw until one has: the caller's own units
      // may take them all on a slow machine, so the loop repeats.
      for (int tries = 0; tries < 1000 && !thrown; ++tries) {
        hp::current()->run(64, [&](size_t) {
          if (std::this_thread::get_id() != issuer && !thrown.exchange(true)) throw std::runtime_error("unit failed");
          done.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        });
      }
      after = true;
      return 0;
    });
    // A caller the host started later than the members wait for runs its
    // body without them (CI's loaded machine): nothing ran elsewhere to fail.
    if (!thrown) GTEST_SKIP() << "every unit ran on the calling thread: the body ran without a crew";
    FAIL() << "no fault";
  } catch (const tarnel_ir::Fault& f) {
    EXPECT_STREQ(f.what(), "a kernel panicked on an ORT intra-op thread");
  }
  EXPECT_FALSE(after);
  EXPECT_EQ(done.load() % 64, 63);  // the faulting loop's other units still ran

  EXPECT_THROW(g.run([]() -> int { throw std::runtime_error("body failed"); }), std::runtime_error);
}

// A host that runs no task on the calling thread: the crew gives up waiting
// and the body runs on the caller; after three such calls in a row, later
// calls of the whole process no longer try, but for one in a long run.
TEST(HostPoolResident, AHostThatNeverRunsTheCallerGetsNoCrew) {
  if (!several_cpus()) GTEST_SKIP() << "one CPU: no crew";
  FakeHost host;
  FakeKernelContext ctx;
  ctx.parallel = FakeKernelContext::Parallel::Elsewhere;
  std::atomic<int32_t> word{-1};
  as_if_first_call(host, &word);
  host_pool::Guard g(host.api, ctx.handle(), &word);
  for (uint64_t calls : {7u, 14u, 21u}) {  // a crew and six loops
    LoopingBody body;
    EXPECT_EQ(g.run(body), 42);
    EXPECT_TRUE(body.each_once());
    EXPECT_EQ(ctx.parallel_calls, calls);
  }
  // Of the next 1024 calls of two loops, exactly one tries a crew again.
  int crews = 0;
  for (int i = 0; i < 1024; ++i) {
    const uint64_t before = ctx.parallel_calls;
    int ran = 0;
    g.run([&] {
      for (int l = 0; l < 2; ++l) hp::current()->run(2, [&](size_t) { ++ran; });
      return 0;
    });
    EXPECT_EQ(ran, 4);
    crews += ctx.parallel_calls - before == 3;
  }
  EXPECT_EQ(crews, 1);
  as_if_first_call(host, &word);  // leaves crews on for whatever runs next
}

// The session's spinning switch, read at CreateEp, decides whether calls may
// keep the host's threads: only an entry of exactly "0" turns it off.
const char* g_spin_entry = nullptr;  // null: the session has no entry

TEST(HostPoolResident, SessionSpinningEntry) {
  FakeHost host;
  host.api.HasSessionConfigEntry = [](const ort::OrtSessionOptions*, const char* key, int* out) -> ort::OrtStatus* {
    *out = g_spin_entry && std::string_view(key) == "session.intra_op.allow_spinning";
    return nullptr;
  };
  host.api.GetSessionConfigEntry = [](const ort::OrtSessionOptions*, const char*, char* value,
                                      size_t* size) -> ort::OrtStatus* {
    const size_t need = std::strlen(g_spin_entry) + 1;
    if (*size < need) return reinterpret_cast<ort::OrtStatus*>(1);  // too small: some failure status
    std::memcpy(value, g_spin_entry, need);
    *size = need;
    return nullptr;
  };
  host.api.ReleaseStatus = [](ort::OrtStatus*) {};
  const auto* options = reinterpret_cast<const ort::OrtSessionOptions*>(&host);
  const struct {
    const char* entry;
    bool spins;
  } cases[] = {{nullptr, true}, {"0", false}, {"1", true}, {"", true}, {"a value longer than any switch", true}};
  for (const auto& c : cases) {
    g_spin_entry = c.entry;
    EXPECT_EQ(host_pool::session_spins(host.api, options), c.spins) << (c.entry ? c.entry : "(none)");
  }
  g_spin_entry = "0";
  EXPECT_TRUE(host_pool::session_spins(host.api, nullptr));  // no options: the host's default
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
