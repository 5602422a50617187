// Batched MatMul over the layouts the drivers walk: either operand's batch
// broadcast, batch counts 1, 2, 12 and 33, per-batch sizes around the
// register tiles, strided operands. Each output matrix must be close to a
// double reference and carry exactly the bits of its own product computed
// alone, whatever the width of the pool the call runs in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ep_cpu/kernels/matmul/backend.h"
#include "ep_cpu/kernels/matmul/gemm.h"
#include "ep_cpu/kernels/matmul/matmul.h"
#include "ep_cpu/scheduling/pools/worker_pool.h"
#include "ir/text.h"
#include "matmul_test_util.h"

namespace matmul_batched_test {

namespace mm = tarnel_ep_cpu::kernels::matmul;
using matmul_test::Tensor;
using tarnel_ep_cpu::task_runtime::WorkerPool;
using tarnel_ir::DataType;

struct Layout {
  std::vector<uint64_t> a, b;     // batch dims
  bool a_t = false, b_t = false;  // stored transposed (strided views)
};

const Layout kLayouts[] = {
    {{1}, {}},                   // one batch
    {{2}, {2}},                  //
    {{12}, {12}},                //
    {{33}, {33}},                //
    {{1}, {12}},                 // A broadcast
    {{3, 4}, {4}},               // B broadcast over the leading axis
    {{3, 1}, {1, 11}},           // both broadcast: 33 batches
    {{12}, {}},                  // one B for every batch
    {{2, 1}, {6}, true, false},  // strided A
    {{12}, {12}, false, true},   // strided B
};

struct Sizes {
  uint64_t m, k, n;
};

// Around the register tiles (6 and 12 rows, 16 and 32 columns); 300 crosses
// a K block; a single row of 300 x 257 is enough weight to be split over the
// pool even as one batch; 20 x 300 x 300 is large enough to be packed.
// Rows of B 1 and 4 KiB apart (256 and 1024 columns) under more than one
// row tile are read from a copy of B's K blocks.
const Sizes kSizes[] = {{1, 1, 1},   {1, 64, 65},  {1, 65, 7},   {1, 300, 257}, {7, 7, 7},    {7, 65, 64},
                        {64, 1, 65}, {64, 65, 1}, {65, 7, 65}, {65, 64, 64},  {7, 300, 65}, {20, 300, 300},
                        {2, 0, 3},   {13, 16, 1024}, {40, 300, 256}};

// Products and operand values per case above which the reference and the
// operands would cost more than the case adds (the large sizes run with the
// smaller batch counts).
constexpr uint64_t kMaxReferenceProducts = uint64_t{8} << 20;
constexpr uint64_t kMaxOperandValues = uint64_t{1} << 18;

std::unique_ptr<WorkerPool> pool_of(size_t threads) {
  WorkerPool::Options o;
  o.threads = threads;
  o.thread_name = [](size_t i) { return "mm-test-" + std::to_string(i); };
  auto pool = WorkerPool::build(std::move(o));
  EXPECT_TRUE(pool.has_value());
  return pool ? std::move(*pool) : nullptr;
}

// The kernel's Float32 product, on the calling thread's pool or inside `pool`.
Tensor product(const Tensor& a, const Tensor& b, const std::vector<uint64_t>& dims, WorkerPool* pool) {
  Tensor out = matmul_test::output(DataType::Float32, dims);
  const mm::MatMulKernel k;
  tarnel_ep_api::Result<void> st;
  auto run = [&] {
    const tarnel_ep_api::TensorView in[] = {a.view(), b.view()};
    const tarnel_ep_api::TensorMut o[] = {out.mut()};
    st = k.execute(in, o);
  };
  if (pool) {
    pool->install(run);
  } else {
    run();
  }
  EXPECT_TRUE(st.has_value()) << st.error();
  return out;
}

std::vector<uint64_t> with_matrix(std::vector<uint64_t> batch, uint64_t rows, uint64_t cols) {
  batch.push_back(rows);
  batch.push_back(cols);
  return batch;
}

std::vector<float> as_floats(const std::vector<double>& v) { return {v.begin(), v.end()}; }

TEST(BatchedMatMul, MatchesReferenceWithTheBitsOfEachProductAloneOnAnyPool) {
  const auto one = pool_of(1), three = pool_of(3);
  ASSERT_TRUE(one && three);
  const auto backend = tarnel_ep_cpu::CpuBackend::auto_detect();
  for (const Layout& l : kLayouts)
    for (const Sizes& s : kSizes) {
      const auto a_dims = with_matrix(l.a, s.m, s.k), b_dims = with_matrix(l.b, s.k, s.n);
      const auto plan = matmul_test::numpy_batches(a_dims, b_dims);
      const uint64_t batches = plan.matrices.size();
      if (batches * s.m * s.k * s.n > kMaxReferenceProducts ||
          batches * (s.m * s.k + s.k * s.n) > kMaxOperandValues) {
        continue;
      }
      const Tensor a = matmul_test::make(DataType::Float32, a_dims, 5, l.a_t);
      const Tensor b = matmul_test::make(DataType::Float32, b_dims, 6, l.b_t);
      const std::string what = tarnel_ir::cat(tarnel_ir::list_text(a.dims), l.a_t ? "^T" : "", " x ",
                                              tarnel_ir::list_text(b.dims), l.b_t ? "^T" : "");
      SCOPED_TRACE(what);
      const matmul_test::Expected e = matmul_test::numpy_matmul(a, b);
      const Tensor got = product(a, b, e.dims, nullptr);
      matmul_test::expect_product(got, e, what);

      const auto av = as_floats(matmul_test::logical_values(a)), bv = as_floats(matmul_test::logical_values(b));
      const size_t a_len = s.m * s.k, b_len = s.k * s.n, c_len = s.m * s.n;
      std::vector<float> alone(plan.matrices.size() * c_len, 7.0f);
      for (size_t t = 0; t < plan.matrices.size(); ++t) {
        const auto [am, bm] = plan.matrices[t];
        ASSERT_TRUE(mm::gemm_with_backend(backend, std::span(av).subspan(am * a_len, a_len),
                                          std::span(bv).subspan(bm * b_len, b_len),
                                          std::span(alone).subspan(t * c_len, c_len), s.m, s.k, s.n));
      }
      ASSERT_EQ(got.bytes.size(), std::max<size_t>(alone.size() * 4, 8));
      EXPECT_TRUE(gemm_test::same_bits(reinterpret_cast<const float*>(got.bytes.data()), alone.data(), alone.size()))
          << "differs from the products computed one by one";
      for (WorkerPool* pool : {one.get(), three.get()}) {
        const Tensor again = product(a, b, e.dims, pool);
        EXPECT_EQ(again.bytes, got.bytes) << "differs on a pool of " << pool->num_threads();
      }
    }
}

}  // namespace matmul_batched_test
