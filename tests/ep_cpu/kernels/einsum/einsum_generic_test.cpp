// The GenericNative loops and the oracle on the cases where their arithmetic
// shows: wrapping integers, signed zeros, summation order, strided and
// broadcast operands, empty extents, the parallel split and the address proof.
#include <gtest/gtest.h>

#include <cmath>

#include "einsum_fixture.h"
#include "ep_cpu/kernels/einsum/generic_native.h"
#include "ep_cpu/scheduling/loops/parallel.h"

namespace tarnel_test::einsum_test {
namespace {

using es::EinsumMode;

std::vector<double> run_values(const char* eq, const std::vector<std::vector<uint64_t>>& dims, EinsumMode mode,
                               const std::vector<HostTensor>& ins, DataType dt, std::vector<uint64_t> out_dims) {
  auto k = create(eq, dims, mode);
  EXPECT_TRUE(k) << k.error().message();
  std::vector<const HostTensor*> ptrs;
  for (const HostTensor& t : ins) ptrs.push_back(&t);
  HostTensor out = HostTensor::filled(dt, out_dims, 0x77);
  auto r = run(**k, ptrs, out);
  EXPECT_TRUE(r) << r.error().message();
  return doubles(out);
}

TEST(EinsumGenericTest, ArithmeticOfTheLoopsAndTheOracle) {
  using V = std::vector<double>;
  // Int8 wraps: 100*2 + 100*2 = 400 = 144 mod 256.
  EXPECT_EQ(run_values("i,i->", {{2}, {2}}, EinsumMode::GenericNative,
                       {tensor(DataType::Int8, {2}, {100, 100}), tensor(DataType::Int8, {2}, {2, 2})}, DataType::Int8,
                       {}),
            V{-112});
  EXPECT_EQ(run_values("i,i->", {{2}, {2}}, EinsumMode::GenericNative,
                       {tensor(DataType::Uint8, {2}, {100, 100}), tensor(DataType::Uint8, {2}, {2, 2})},
                       DataType::Uint8, {}),
            V{144});
  EXPECT_EQ(run_values("ij,jk->ik", {{1, 2}, {2, 1}}, EinsumMode::Optimized,
                       {tensor(DataType::Int8, {1, 2}, {100, 100}), tensor(DataType::Int8, {2, 1}, {2, 2})},
                       DataType::Int8, {1, 1}),
            V{-112});
  // One product of -0.0 stays -0.0: the first term is stored, not added to 0.
  const V negzero = run_values("i,i->", {{1}, {1}}, EinsumMode::GenericNative,
                               {tensor(DataType::Float32, {1}, {-0.0}), tensor(DataType::Float32, {1}, {1})},
                               DataType::Float32, {});
  EXPECT_TRUE(std::signbit(negzero[0]));
  // The oracle sums in f64: 1e8 + 1 - 1e8 is 1, where an f32 running sum gives 0.
  const HostTensor big = tensor(DataType::Float32, {3}, {1e8, 1, -1e8});
  EXPECT_EQ(run_values("i->", {{3}}, EinsumMode::Oracle, {big}, DataType::Float32, {}), V{1});
  EXPECT_EQ(run_values("i->", {{3}}, EinsumMode::GenericNative, {big}, DataType::Float32, {}), V{0});
  // A zero reduction extent gives zeros; a zero output extent writes nothing.
  for (EinsumMode m : {EinsumMode::GenericNative, EinsumMode::Oracle, EinsumMode::Optimized}) {
    EXPECT_EQ(run_values("ij,jk->ik", {{2, 0}, {0, 2}}, m,
                         {tensor(DataType::Float32, {2, 0}, {}), tensor(DataType::Float32, {0, 2}, {})},
                         DataType::Float32, {2, 2}),
              V(4, 0.0));
    EXPECT_EQ(run_values("ij->", {{0, 3}}, m, {tensor(DataType::Float16, {0, 3}, {})}, DataType::Float16, {}),
              V{0});
    EXPECT_EQ(run_values("ij->j", {{3, 0}}, m, {tensor(DataType::Float32, {3, 0}, {})}, DataType::Float32, {0}),
              V{});
  }
  // Broadcast: an ellipsis dim of 1 is reused for every batch coordinate.
  const V bcast = run_values("...ij,...jk->...ik", {{1, 1, 2}, {3, 2, 1}}, EinsumMode::GenericNative,
                             {tensor(DataType::Float64, {1, 1, 2}, {1, 2}),
                              tensor(DataType::Float64, {3, 2, 1}, {1, 1, 2, 2, 3, 3})},
                             DataType::Float64, {3, 1, 1});
  EXPECT_EQ(bcast, (V{3, 6, 9}));
}

TEST(EinsumGenericTest, StridedInputsAndOutputsOnEveryMode) {
  // A is stored transposed and B with a padded row; the output is strided too.
  HostTensor a = tensor(DataType::Float32, {3, 2}, {1, 4, 2, 5, 3, 6});  // A = [[1,2,3],[4,5,6]]
  a.spec.dims = {2, 3};
  a.spec.strides = {1, 2};
  HostTensor b = tensor(DataType::Float32, {3, 3}, {1, 0, 99, 0, 1, 99, 1, 1, 99});  // B = [[1,0],[0,1],[1,1]]
  b.spec.dims = {3, 2};
  b.spec.strides = {3, 1};
  for (EinsumMode m : {EinsumMode::Optimized, EinsumMode::GenericNative, EinsumMode::Oracle}) {
    auto k = create("ij,jk->ik", {{2, 3}, {3, 2}}, m);
    HostTensor out = HostTensor::filled(DataType::Float32, {2, 4});
    out.spec.dims = {2, 2};
    out.spec.strides = {4, 2};
    ASSERT_TRUE(run(**k, {&a, &b}, out));
    EXPECT_EQ(doubles(out), (std::vector<double>{4, 0, 5, 0, 10, 0, 11, 0})) << static_cast<int>(m);
  }
}

TEST(EinsumGenericTest, ParallelChunksEqualTheSerialLoop) {
  // P = 100000 outputs of 2 operands: 7 chunks of 16384.
  std::vector<double> x(100000), y(100000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i % 13) - 6, y[i] = static_cast<double>(i % 7);
  const std::vector<HostTensor> ins = {tensor(DataType::Float32, {100000}, x), tensor(DataType::Float32, {100000}, y)};
  const auto parallel = run_values("i,i->i", {{100000}, {100000}}, EinsumMode::GenericNative, ins, DataType::Float32,
                                   {100000});
  std::vector<double> serial;
  {
    tarnel_ep_cpu::task_runtime::testing::ForceSerial force;
    serial = run_values("i,i->i", {{100000}, {100000}}, EinsumMode::GenericNative, ins, DataType::Float32, {100000});
  }
  EXPECT_EQ(parallel, serial);
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(parallel[i], x[i] * y[i]);

  // Column sums read a line per element and split at fewer outputs: each
  // column still sums alone, top to bottom, in f32.
  std::vector<double> m(512 * 64);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<float>(std::sin(static_cast<double>(i)) * 1000.0);
  const std::vector<HostTensor> col = {tensor(DataType::Float32, {512, 64}, m)};
  const auto split = run_values("ij->j", {{512, 64}}, EinsumMode::GenericNative, col, DataType::Float32, {64});
  std::vector<double> alone;
  {
    tarnel_ep_cpu::task_runtime::testing::ForceSerial force;
    alone = run_values("ij->j", {{512, 64}}, EinsumMode::GenericNative, col, DataType::Float32, {64});
  }
  EXPECT_EQ(split, alone);
  for (size_t j = 0; j < 64; ++j) {
    float sum = static_cast<float>(m[j]);
    for (size_t i = 1; i < 512; ++i) sum += static_cast<float>(m[i * 64 + j]);
    EXPECT_EQ(split[j], sum) << j;
  }
}

// Copies large enough to be tiled and split over threads, in every element
// width, against the GenericNative loops; and a transpose onto its own input.
TEST(EinsumGenericTest, PermutationCopiesEqualTheLoops) {
  const std::vector<uint64_t> dims = {3, 301, 257};
  std::vector<double> x(numel(dims));
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i % 97);
  for (DataType dt : {DataType::Uint8, DataType::Float16, DataType::Int32, DataType::Float64}) {
    const std::vector<HostTensor> ins = {tensor(dt, dims, x)};
    const std::vector<uint64_t> out = {257, 3, 301};
    EXPECT_EQ(run_values("bij->jbi", {dims}, EinsumMode::Optimized, ins, dt, out),
              run_values("bij->jbi", {dims}, EinsumMode::GenericNative, ins, dt, out));
  }
  auto k = create("ij->ji", {{2, 2}}, EinsumMode::Optimized);
  HostTensor a = tensor(DataType::Float32, {2, 2}, {1, 2, 3, 4});
  ASSERT_EQ(run(**k, {&a}, a), es::EinsumRoute::PermutationCopy);
  EXPECT_EQ(doubles(a), (std::vector<double>{1, 3, 2, 4}));
}

// The loops write a dense output in place, but not over an input they have
// still to read: here the outer product's second row reads b after the first
// row was written over it.
TEST(EinsumGenericTest, OutputOverAnInputReadsTheInputFirst) {
  auto k = create("i,j->ij", {{2}, {2}}, EinsumMode::Optimized);
  const HostTensor a = tensor(DataType::Float32, {2}, {2, 3});
  HostTensor out = tensor(DataType::Float32, {2, 2}, {5, 7, 0, 0});
  const uint64_t b_dims[] = {2}, b_strides[] = {1};
  tarnel_ep_api::TensorView b = out.in();
  b.dims = b_dims;
  b.strides = b_strides;
  const tarnel_ep_api::TensorView ins[] = {a.in(), b};
  const tarnel_ep_api::TensorMut o = out.out();
  auto r = as_einsum(**k).execute_with_route(ins, std::span(&o, 1));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, es::EinsumRoute::ReductionLoops);
  EXPECT_EQ(doubles(out), (std::vector<double>{10, 14, 15, 21}));
}

TEST(EinsumGenericTest, AddressProofRefusesRangesPastTheAddressSpace) {
  const std::vector<uint64_t> dims = {4}, strides = {1};
  tarnel_ep_api::TensorView v;
  v.dims = dims;
  v.strides = strides;
  v.dtype = DataType::Float32;
  v.data = reinterpret_cast<const void*>(uintptr_t{0xFFFFFFFFFFFFFFF0});
  const std::vector<uint64_t> extents = {4};
  const std::vector<__int128> ok = {1}, negative = {-1}, huge = {static_cast<__int128>(INT64_MAX)};
  auto r = es::validate_iteration_address_range("i->", v, extents, ok);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            exec_error("Einsum `i->` GenericNative host pointer range overflowed usize; HOW: use smaller concrete "
                       "dimensions"));
  v.data = reinterpret_cast<const void*>(uintptr_t{64});
  EXPECT_TRUE(es::validate_iteration_address_range("i->", v, extents, ok));
  EXPECT_TRUE(es::validate_iteration_address_range("i->", v, {}, {}));
  v.data = reinterpret_cast<const void*>(uintptr_t{4});
  EXPECT_FALSE(es::validate_iteration_address_range("i->", v, extents, negative));  // lowest below 0
  EXPECT_NE(es::validate_iteration_address_range("i->", v, extents, huge).error().message().find(
                "GenericNative element address"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnel_test::einsum_test
