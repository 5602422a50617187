// The single-row f32 product on a constant weight's panels: its bits are one
// fused chain per column in k order from zero, on both vector tiers, on any
// split of the panels over the pool and whichever threads run the shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "ep_api/host_parallel.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/matmul/x86_sgemm.h"
#include "ep_cpu/kernels/matmul/x86_sgemm_isa.h"
#include "ep_cpu/scheduling/loops/general_loops.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "gemm_test_util.h"
#include "ir/fault.h"
#include "ir/text.h"

namespace {

namespace xs = tarnel_ep_cpu::kernels::matmul::x86_sgemm;
using gemm_test::random_floats;

// c[j] = fma(a[K-1], b[K-1][j], ... fma(a[0], b[0][j], 0)).
std::vector<float> chain_model(const std::vector<float>& a, const std::vector<float>& b, size_t K, size_t N) {
  std::vector<float> c(N);
  for (size_t j = 0; j < N; ++j) {
    float acc = 0.0f;
    for (size_t k = 0; k < K; ++k) acc = std::fma(a[k], b[k * N + j], acc);
    c[j] = acc;
  }
  return c;
}

// K around the rows fetched ahead (32), N leaving every remainder of the
// four-, two- and one-panel blocks; the largest shapes are split over the pool.
TEST(SgemmM1Panels, PanelsGiveOneChainPerColumn) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  const bool wide = tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx512);
  for (size_t K : {1, 5, 31, 32, 33, 64, 300, 777}) {
    for (size_t N : {16, 32, 48, 64, 80, 112, 240, 1024}) {
      const auto a = random_floats(K, 51);
      const auto b = random_floats(K * N, 52);
      std::vector<float> panels(K * N), got(N, 7.0f), serial(N, 7.0f);
      xs::pack_b_panels(b, panels, K, N);
      const auto want = chain_model(a, b, K, N);
      const std::string what = tarnel_ir::cat(K, "x", N);
      xs::sgemm_simd_m1_panels(a, panels, got, K, N);
      EXPECT_TRUE(gemm_test::same_bits(got.data(), want.data(), N)) << what;
      {
        tarnel_ep_cpu::task_runtime::testing::ForceSerial one_thread;
        xs::sgemm_simd_m1_panels(a, panels, serial, K, N);
      }
      EXPECT_TRUE(gemm_test::same_bits(serial.data(), want.data(), N)) << what << " serial";
      // Each tier over a range of panels that starts past the first and
      // stops before the last, in either direction: nothing outside it is
      // written.
      if (N < 48) continue;
      for (int run = 0; run < (wide ? 4 : 2); ++run) {
        const int tier = run / 2;
        const bool backwards = run % 2 == 1;
        std::vector<float> part(N, 7.0f);
        (tier == 0 ? xs::avx2::m1_panels : xs::avx512::m1_panels)(a.data(), panels.data(), part.data(), K, 1,
                                                                  N / 16 - 2, backwards);
        const std::string where = tarnel_ir::cat(what, " tier ", tier, backwards ? " backwards" : "");
        EXPECT_EQ(part[15], 7.0f) << where;
        EXPECT_EQ(part[N - 16], 7.0f) << where;
        EXPECT_TRUE(gemm_test::same_bits(part.data() + 16, want.data() + 16, N - 32)) << where;
      }
    }
  }
}

// A host pool that hands task numbers to whichever of its threads asks
// first, on threads new to every loop (so their homes fall anywhere), or all
// on the calling thread from the last task to the first. With `late`, the
// other threads start only once the calling thread has run one task (as when
// other processes hold their cores): that task then runs, besides its own
// share, the pieces of the shares whose threads have not started.
struct DynamicHost {
  size_t threads;
  bool late = false;
  static void parallel_for(void* ctx, size_t n, tarnel_ep_api::host_parallel::TaskRef task,
                           const tarnel_ep_api::HostParallel&) {
    const auto& host = *static_cast<DynamicHost*>(ctx);
    if (host.threads == 0) {
      for (size_t i = n; i-- > 0;) task(i);
      return;
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> caller_done{false};
    auto worker = [&](bool caller) {
      if (host.late && !caller) {
        while (!caller_done.load()) std::this_thread::yield();
      }
      for (size_t i; (i = next.fetch_add(1)) < n;) {
        task(i);
        if (host.late && caller) break;  // one task, then the others start
      }
      caller_done.store(true);
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < host.threads; ++t) pool.emplace_back(worker, false);
    worker(true);
    for (auto& t : pool) t.join();
  }
};

// However the host's pool hands out the tasks, on however many threads and
// whichever of them start late, every piece of every share runs with the
// bits of the serial product, single batch or several, and with the shares
// run forwards or backwards. Both weights are split over the pool: 1 MB of
// short panels in pieces of four, 2 MB of long ones in pieces of one.
TEST(SgemmM1Panels, EveryShareRunsOnceOnAnyHostPool) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  for (const auto& [K, N] : {std::pair<size_t, size_t>{256, 1024}, std::pair<size_t, size_t>{2048, 256}}) {
    const auto a = random_floats(K, 61);
    const auto b = random_floats(K * N, 62);
    std::vector<float> panels(K * N);
    xs::pack_b_panels(b, panels, K, N);
    const auto want = chain_model(a, b, K, N);
    const float unset = std::numeric_limits<float>::quiet_NaN();
    for (DynamicHost host : {DynamicHost{0}, DynamicHost{1}, DynamicHost{3}, DynamicHost{8}, DynamicHost{11},
                              DynamicHost{3, true}, DynamicHost{8, true}}) {
      const size_t threads = host.threads;
      tarnel_ep_api::host_parallel::Installed guard(
          tarnel_ep_api::HostParallel{&DynamicHost::parallel_for, &host, nullptr});
      for (int round = 0; round < 3; ++round) {
        const std::string what =
            tarnel_ir::cat(K, "x", N, ", ", threads, host.late ? " late" : "", " threads, round ", round);
        for (bool backwards : {false, true}) {
          std::vector<float> got(N, unset);
          xs::sgemm_simd_m1_panels(a, panels, got, K, N, backwards);
          EXPECT_TRUE(gemm_test::same_bits(got.data(), want.data(), N))
              << what << " panels" << (backwards ? " backwards" : "");
        }
        // Two batches over one weight: the shares cut across the batches.
        std::vector<float> two(2 * N, unset), a2(a);
        a2.insert(a2.end(), a.begin(), a.end());
        const uint64_t a_matrix[] = {0, 1}, b_matrix[] = {0, 0};
        xs::sgemm_simd_batched(a2, b, two, a_matrix, b_matrix, 1, K, N);
        EXPECT_TRUE(gemm_test::same_bits(two.data(), want.data(), N)) << what << " first batch";
        EXPECT_TRUE(gemm_test::same_bits(two.data() + N, want.data(), N)) << what << " second batch";
      }
    }
  }
}

// Products of one row run as one loop: the shares cut across the products
// (and pieces across their ends), yet each product gets the bits it gets
// alone, on any pool, serial or split, with an empty product among them.
TEST(SgemmM1Panels, GroupOfProductsGivesEachItsOwnBits) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  const float unset = std::numeric_limits<float>::quiet_NaN();
  for (size_t K : {7, 300}) {
    const std::vector<size_t> widths = {1024, 0, 48, 256, 16, 2816};
    const auto a = random_floats(K, 71);
    std::vector<std::vector<float>> panels, alone;
    for (size_t q = 0; q < widths.size(); ++q) {
      const size_t N = widths[q];
      const auto b = random_floats(K * N, 72 + static_cast<uint32_t>(q));
      panels.emplace_back(K * N);
      xs::pack_b_panels(b, panels.back(), K, N);
      alone.emplace_back(N, unset);
      xs::sgemm_simd_m1_panels(a, panels.back(), alone.back(), K, N);
    }
    for (DynamicHost host : {DynamicHost{0}, DynamicHost{3}, DynamicHost{8}, DynamicHost{8, true}}) {
      tarnel_ep_api::host_parallel::Installed guard(
          tarnel_ep_api::HostParallel{&DynamicHost::parallel_for, &host, nullptr});
      // The whole group, and the small products alone (one serial loop).
      for (size_t from : {size_t{0}, size_t{2}}) {
        const size_t to = from == 0 ? widths.size() : 5;
        std::vector<std::vector<float>> got;
        std::vector<xs::PanelProduct> group;
        for (size_t q = from; q < to; ++q) got.emplace_back(widths[q], unset);
        for (size_t q = from; q < to; ++q) group.push_back({panels[q], got[q - from], widths[q]});
        for (bool backwards : {false, true}) {
          for (auto& g : got) std::fill(g.begin(), g.end(), unset);
          xs::sgemm_simd_m1_panels_group(a, group, K, backwards);
          for (size_t q = from; q < to; ++q) {
            EXPECT_TRUE(gemm_test::same_bits(got[q - from].data(), alone[q].data(), widths[q]))
                << K << " deep, " << host.threads << (host.late ? " late" : "") << " threads, product " << q
                << (backwards ? ", backwards" : "");
          }
        }
      }
    }
  }
  std::vector<float> a(3, 1.0f), panels(3 * 32, 1.0f), c(32, 7.0f), short_c(16, 7.0f);
  const xs::PanelProduct fine{panels, c, 32}, short_out{panels, short_c, 32};
  const xs::PanelProduct k_zero[] = {{{}, c, 32}};
  xs::sgemm_simd_m1_panels_group({}, k_zero, 0);
  EXPECT_EQ(c, std::vector<float>(32, 0.0f));
  const xs::PanelProduct faulty[] = {fine, short_out};
  EXPECT_THROW(xs::sgemm_simd_m1_panels_group(a, faulty, 3), tarnel_ir::Fault);
  EXPECT_EQ(c, std::vector<float>(32, 0.0f)) << "a faulty group writes nothing";
}

// Products of one A of many rows run as one loop over all their tasks, A
// packed once where one of them packs it (K 1024, and then read packed by the
// narrow product too, which alone reads it in place) or read in place (K
// 300): each C has the bits of the product alone. Where a
// product would not split its rows over the pool, nothing is written.
TEST(SgemmPackedPanels, GroupOfProductsGivesEachItsOwnBits) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  const float unset = std::numeric_limits<float>::quiet_NaN();
  for (size_t K : {300, 1024}) {
    const size_t M = 100;
    const std::vector<size_t> widths = {1024, 256, 512};
    const auto a = random_floats(M * K, 81);
    std::vector<std::vector<float>> panels, alone, got;
    std::vector<xs::PanelProduct> group;
    for (size_t q = 0; q < widths.size(); ++q) {
      const size_t N = widths[q];
      const auto b = random_floats(K * N, 82 + static_cast<uint32_t>(q));
      panels.emplace_back(K * N);
      xs::pack_b_panels(b, panels.back(), K, N);
      alone.emplace_back(M * N, unset);
      xs::sgemm_simd_packed_panels(a, panels.back(), alone.back(), M, K, N);
      got.emplace_back(M * N, unset);
    }
    for (size_t q = 0; q < widths.size(); ++q) group.push_back({panels[q], got[q], widths[q]});
    const bool ran = xs::sgemm_simd_packed_panels_group(a, group, M, K);
    if (tarnel_ep_cpu::kernels::general_width() > 1) {
      EXPECT_TRUE(ran) << K;
    }
    for (size_t q = 0; q < widths.size(); ++q) {
      if (ran) {
        EXPECT_TRUE(gemm_test::same_bits(got[q].data(), alone[q].data(), M * widths[q])) << K << " deep, product " << q;
      } else {
        EXPECT_TRUE(std::isnan(got[q][0])) << "a group that did not run wrote nothing";
      }
    }
  }
  // Too small to split its rows: nothing is written.
  std::vector<float> a(4 * 8, 1.0f), panels(8 * 16, 1.0f), c(4 * 16, 7.0f);
  const xs::PanelProduct tiny[] = {{panels, c, 16}};
  EXPECT_FALSE(xs::sgemm_simd_packed_panels_group(a, tiny, 4, 8));
  EXPECT_EQ(c, std::vector<float>(4 * 16, 7.0f));
}

TEST(SgemmM1Panels, EmptyShapesAndContractFaults) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "CPU lacks AVX2/FMA";
  std::vector<float> a(3, 1.0f), panels(3 * 32, 1.0f), c(32, 7.0f);
  xs::sgemm_simd_m1_panels(a, panels, c, 3, 0);
  EXPECT_EQ(c[0], 7.0f);
  xs::sgemm_simd_m1_panels({}, {}, c, 0, 32);
  EXPECT_EQ(c, std::vector<float>(32, 0.0f));
  EXPECT_THROW(xs::sgemm_simd_m1_panels(a, panels, c, 3, 24), tarnel_ir::Fault);                         // not whole panels
  EXPECT_THROW(xs::sgemm_simd_m1_panels(a, std::span(panels).first(80), c, 3, 32), tarnel_ir::Fault);   // short weight
  EXPECT_THROW(xs::sgemm_simd_m1_panels(std::span(a).first(2), panels, c, 3, 32), tarnel_ir::Fault);    // short row
  EXPECT_THROW(xs::sgemm_simd_m1_panels(a, panels, std::span(c).first(16), 3, 32), tarnel_ir::Fault);  // short output
}

}  // namespace
