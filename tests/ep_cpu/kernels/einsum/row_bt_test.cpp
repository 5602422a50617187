// Single rows against a right operand stored as the rows of B^T (decode
// attention's scores against cached keys): the vector rows give the scalar
// chain's bits, and the Einsum route that reads the keys in place gives the
// bits the MatMul kernel gives the same product on B copied into its layout.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "einsum_fixture.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/einsum/row_bt.h"
#include "ep_cpu/kernels/matmul/matmul.h"
#include "ep_cpu/scheduling/loops/parallel.h"

namespace tarnel_test::einsum_test {
namespace {

using es::EinsumMode;
using es::EinsumRoute;

std::vector<float> random_floats(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

TEST(EinsumRowBtTest, VectorRowsGiveTheScalarChainsBits) {
  if (!tarnel_ep_cpu::has_isa(tarnel_ep_cpu::IsaTier::Avx2)) GTEST_SKIP() << "no AVX2";
  struct Case {
    size_t K, n, ldb;
  };
  // Whole blocks of 32 and 8 outputs, a ragged last block, a K tail, padded rows.
  for (const Case& c : {Case{1, 8, 1}, Case{7, 3, 7}, Case{37, 43, 40}, Case{128, 96, 128}, Case{300, 72, 301}}) {
    SCOPED_TRACE(testing::Message() << "K " << c.K << " n " << c.n << " ldb " << c.ldb);
    const std::vector<float> a = random_floats(c.K, 1), b = random_floats(c.n * c.ldb, 2);
    std::vector<float> want(c.n), got(c.n, -1.0f);
    es::row_times_bt_scalar(a.data(), b.data(), c.ldb, want.data(), c.K, c.n);
    es::avx2::row_times_bt(a.data(), b.data(), c.ldb, got.data(), c.K, c.n);
    EXPECT_EQ(0, std::memcmp(want.data(), got.data(), c.n * sizeof(float)));
  }
}

// Copies B^T out of the keys operand so that MatMul reads a dense B.
TEST(EinsumRowBtTest, KeysReadInPlaceKeepTheMatMulBits) {
  struct Case {
    const char* equation;
    std::vector<uint64_t> q, keys;
    uint64_t heads, n, k;
    bool heads_first;  // keys [b, h, n, k], else [b, n, h, k]
  };
  for (const Case& c : {
           Case{"bhqd,bhkd->bhqk", {2, 3, 1, 37}, {2, 3, 40, 37}, 3, 40, 37, true},
           // Split over the pool; N not a multiple of 8 stays on MatMul.
           Case{"bhqd,bhkd->bhqk", {1, 8, 1, 64}, {1, 8, 512, 64}, 8, 512, 64, true},
           Case{"bhqd,bhkd->bhqk", {1, 2, 1, 16}, {1, 2, 36, 16}, 2, 36, 16, true},
           // Keys heads-last: rows of B^T H*D apart.
           Case{"bhqd,bkhd->bhqk", {1, 3, 1, 16}, {1, 24, 3, 16}, 3, 24, 16, false},
       }) {
    SCOPED_TRACE(c.equation + testing::PrintToString(c.keys));
    const uint64_t batch = c.q[0];
    const std::vector<float> qv = random_floats(numel(c.q), 5), kv = random_floats(numel(c.keys), 6);
    const HostTensor q = HostTensor::of<float>(c.q, qv), keys = HostTensor::of<float>(c.keys, kv);
    // The reference: MatMul of q [b, h, 1, k] and dense B [b, h, k, n].
    std::vector<float> dense(batch * c.heads * c.k * c.n);
    for (uint64_t b = 0; b < batch; ++b)
      for (uint64_t h = 0; h < c.heads; ++h)
        for (uint64_t j = 0; j < c.n; ++j)
          for (uint64_t d = 0; d < c.k; ++d) {
            const uint64_t from = c.heads_first ? ((b * c.heads + h) * c.n + j) * c.k + d
                                                : ((b * c.n + j) * c.heads + h) * c.k + d;
            dense[((b * c.heads + h) * c.k + d) * c.n + j] = kv[from];
          }
    const HostTensor bt = HostTensor::of<float>({batch, c.heads, c.k, c.n}, dense);
    HostTensor want = HostTensor::filled(DataType::Float32, {batch, c.heads, 1, c.n}, 0x5a);
    tarnel_ep_cpu::kernels::matmul::MatMulKernel matmul;
    const tarnel_ep_api::TensorView mm_in[2] = {q.in(), bt.in()};
    const tarnel_ep_api::TensorMut mm_out = want.out();
    ASSERT_TRUE(matmul.execute(mm_in, std::span(&mm_out, 1)));

    auto k = create(c.equation, {c.q, c.keys}, EinsumMode::Optimized);
    ASSERT_TRUE(k) << k.error().message();
    HostTensor got = HostTensor::filled(DataType::Float32, {batch, c.heads, 1, c.n}, 0x5a);
    auto r = run(**k, {&q, &keys}, got);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, EinsumRoute::GemmDirect);
    const size_t bytes = batch * c.heads * c.n * sizeof(float);
    EXPECT_EQ(0, std::memcmp(got.values<float>().data(), want.values<float>().data(), bytes));
    HostTensor serial = HostTensor::filled(DataType::Float32, {batch, c.heads, 1, c.n}, 0x5a);
    {
      tarnel_ep_cpu::task_runtime::testing::ForceSerial force;
      ASSERT_TRUE(run(**k, {&q, &keys}, serial));
    }
    EXPECT_EQ(0, std::memcmp(serial.values<float>().data(), want.values<float>().data(), bytes));
  }
}

}  // namespace
}  // namespace tarnel_test::einsum_test
