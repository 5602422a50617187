// SparseKvGather: records gathered through strided views with Int32 or Int64
// indices, the valid-length rule at its edges, the failure texts, a factory
// that defers open extents to run time, and the claim check.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "ep_cpu/claim_fixture.h"
#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/kv_cache/sparse_kv_gather.h"

namespace sparse_kv_gather_test {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::sparse_kv_gather::SparseKvGatherFactory;
using tarnel_ep_cpu::kernels::sparse_kv_gather::SparseKvGatherKernel;
using tarnel_ep_cpu::kernels::sparse_kv_gather::unsupported_reason;
using tarnel_ir::DataType;

const std::string kOp = "SparseKvGather: ";

// cache [B=2, G=1, T=4, R=3] with element value 100 * b + 10 * t + r.
std::vector<float> cache_values() {
  std::vector<float> v;
  for (int b = 0; b < 2; ++b)
    for (int t = 0; t < 4; ++t)
      for (int r = 0; r < 3; ++r) v.push_back(static_cast<float>(100 * b + 10 * t + r));
  return v;
}

// The expected record is computed from the formula rather than cut out of cache_values, so it
// doesn't depend on the cache's layout: record(1, 1) is 110, 111, 112.
std::vector<float> record(int b, int t) {
  return {static_cast<float>(100 * b + 10 * t), static_cast<float>(100 * b + 10 * t + 1),
          static_cast<float>(100 * b + 10 * t + 2)};
}

TEST(SparseKvGather, GathersRecordsThroughStridedViews) {
  const HostTensor cache = HostTensor::of<float>({2, 1, 4, 3}, cache_values());
  // Indices [2, 1, 1, 2]: batch 0 takes 3 and 0, batch 1 takes 1 and 1.
  const HostTensor i64 = HostTensor::of<int64_t>({2, 1, 1, 2}, {3, 0, 1, 1});
  const HostTensor i32 = HostTensor::of<int32_t>({2, 1, 1, 2}, {3, 0, 1, 1});
  std::vector<float> want;
  // The pairs are (batch, cache row) in output order, so the result begins 30, 31, 32, then 0, 1,
  // 2. Batch 1 names row 1 twice and must get the record 110, 111, 112 twice: duplicates are
  // allowed here, and order need not increase.
  for (auto [b, t] : {std::pair{0, 3}, {0, 0}, {1, 1}, {1, 1}}) {
    const auto r = record(b, t);
    want.insert(want.end(), r.begin(), r.end());
  }
  SparseKvGatherKernel k;
  for (const HostTensor* idx : {&i64, &i32}) {
    // Each index type gets a fresh output, so the second run can't pass on what the first one left
    // behind.
    HostTensor out = HostTensor::filled(DataType::Float32, {2, 1, 1, 2, 3});
    ASSERT_EQ(run_kernel(k, {&cache, idx}, {&out}), "ok");
    EXPECT_EQ(out.values<float>(), want);
  }
  // The cache as every other element of a wider buffer, read through its strides.
  std::vector<float> wide;
  // Each cache value is followed by -1, a value the cache itself doesn't contain, so a read that
  // ignores the strides shows up in the result.
  for (float x : cache_values()) wide.insert(wide.end(), {x, -1.0f});
  HostTensor strided = HostTensor::of<float>({2, 1, 4, 3}, wide);
  // Strides count elements, not bytes. Packed strides for this shape would be {12, 12, 3, 1}; the
  // padding doubles them. Element (1, 0, 2, 1) lies at 24 + 12 + 2 = 38, which holds value 19 of
  // the cache, 121.
  strided.spec.strides = {24, 24, 6, 2};
  HostTensor out = HostTensor::filled(DataType::Float32, {2, 1, 1, 2, 3});
  ASSERT_EQ(run_kernel(k, {&strided, &i64}, {&out}), "ok");
  EXPECT_EQ(out.values<float>(), want);
}

TEST(SparseKvGather, ValidLengthsAndFailures) {
  const HostTensor cache = HostTensor::of<float>({2, 1, 4, 3}, cache_values());
  // Batch 0 reads rows 3 and 0 and so needs a valid length of at least 4; batch 1 reads row 1
  // twice and needs only 2. The length cases below sit on either side of these limits.
  const HostTensor idx = HostTensor::of<int64_t>({2, 1, 1, 2}, {3, 0, 1, 1});
  HostTensor out = HostTensor::filled(DataType::Float32, {2, 1, 1, 2, 3});
  SparseKvGatherKernel k;
  struct Case {
    HostTensor index, lengths;
    std::vector<uint64_t> out_dims;
    std::string message;  // empty: succeeds
  };
  // Lengths {4, 2} are the smallest that pass, which also shows that each batch is held to its own
  // length. A length of 0 is a legal value in itself; it fails only because batch 1 asks for a
  // row. Lengths above the 4 cache rows or below 0 are refused whatever the indices say.
  const std::vector<Case> cases = {
      {idx, HostTensor::of<int32_t>({2}, {4, 2}), {2, 1, 1, 2, 3}, ""},
      // An index equal to the valid length is out of range.
      {idx, HostTensor::of<int32_t>({2}, {3, 2}), {2, 1, 1, 2, 3},
       "index 3 at [batch=0, group=0, query=0, index=0] is out of range for valid length 3"},
      {idx, HostTensor::of<int64_t>({2}, {4, 0}), {2, 1, 1, 2, 3},
       "index 1 at [batch=1, group=0, query=0, index=0] is out of range for valid length 0"},
      {HostTensor::of<int64_t>({2, 1, 1, 2}, {0, -1, 0, 0}), HostTensor::of<int64_t>({2}, {4, 4}), {2, 1, 1, 2, 3},
       "negative index -1 at [batch=0, group=0, query=0, index=1]"},
      {idx, HostTensor::of<int64_t>({2}, {5, 4}), {2, 1, 1, 2, 3}, "valid_lengths[0]=5 exceeds cache length 4"},
      {idx, HostTensor::of<int64_t>({2}, {-1, 4}), {2, 1, 1, 2, 3}, "valid_lengths[0] must be non-negative"},
      {idx, HostTensor::of<int64_t>({3}, {4, 4, 4}), {2, 1, 1, 2, 3}, "valid_lengths must have shape [2], got [3]"},
      {idx, HostTensor::of<int64_t>({2}, {4, 4}), {2, 1, 2, 1, 3},
       "selected must have shape [2, 1, 1, 2, 3], got [2, 1, 2, 1, 3]"},
      {HostTensor::of<int64_t>({1, 1, 1, 2}, {0, 0}), HostTensor::of<int64_t>({2}, {4, 4}), {1, 1, 1, 2, 3},
       "cache and indices batch/group dimensions must match, got [2, 1] and [1, 1]"},
      {HostTensor::of<float>({2, 1, 1, 2}, {0, 0, 0, 0}), HostTensor::of<int64_t>({2}, {4, 4}), {2, 1, 1, 2, 3},
       "indices must have dtype Int32 or Int64, got Float32"},
      // No slot: nothing gathered, the valid lengths still checked.
      {HostTensor::of<int64_t>({2, 1, 1, 0}, {}), HostTensor::of<int64_t>({2}, {4, 9}), {2, 1, 1, 0, 3},
       "valid_lengths[1]=9 exceeds cache length 4"},
  };
  for (const Case& c : cases) {
    // The output shape comes from the case, since one case passes a wrong shape on purpose and
    // others need a different batch or no slots.
    HostTensor o = HostTensor::filled(DataType::Float32, c.out_dims);
    const std::string got = run_kernel(k, {&cache, &c.index, &c.lengths}, {&o});
    EXPECT_EQ(got, c.message.empty() ? "ok" : exec_error(kOp + c.message));
  }
  // The same 24 elements without the group dimension: the element count fits, so the rank alone is
  // wrong.
  HostTensor rank3 = HostTensor::of<float>({2, 4, 3}, std::vector<float>(24));
  EXPECT_EQ(run_kernel(k, {&rank3, &idx}, {&out}), exec_error(kOp + "cache must be rank 4, got shape [2, 4, 3]"));
}

TEST(SparseKvGather, FactoryAcceptsOpenExtentsAndChecksAttributes) {
  using A = tarnel_ir::Attribute;
  // The factory sees attributes and shapes but no data. The helper reduces its result to "ok" or
  // the error text, so that both outcomes can be compared in one line.
  auto create = [](std::vector<std::pair<std::string, A>> attrs, std::vector<std::vector<int64_t>> shapes) {
    tarnel_ir::Node n;
    for (auto& [k, v] : attrs) n.attributes.insert_or_assign(k, v);
    auto r = SparseKvGatherFactory().create(n, shapes);
    return r ? std::string("ok") : r.error().message();
  };
  // A symbolic batch arrives as 0 and must not be taken for a mismatch.
  EXPECT_EQ(create({}, {{0, 8, 128, 64}, {2, 8, 1, 16}}), "ok");
  // Open extents may also stand in the cache length and in the shape of the valid lengths.
  EXPECT_EQ(create({}, {{0, 8, 0, 64}, {0, 8, 0, 16}, {0}}), "ok");
  // An empty shape is accepted as unknown and not reported as a wrong rank; the rank 4 rule is
  // enforced when the kernel runs.
  EXPECT_EQ(create({}, {{}, {2, 8, 1, 16}}), "ok");
  // Both batches are known here, 3 and 2, so the mismatch is already reported at creation.
  EXPECT_EQ(create({}, {{3, 8, 128, 64}, {2, 8, 1, 16}}),
            exec_error(kOp + "cache and indices batch/group dimensions must match, got [3, 8] and [2, 8]"));
  // An attribute of another type isn't read as the version: Float 2.0 passes, while Int 2 below is
  // refused.
  EXPECT_EQ(create({{"index_layout_version", A::Float(2.0f)}}, {}), "ok");
  EXPECT_EQ(create({{"index_layout_version", A::Int(2)}}, {}), exec_error(kOp + "index_layout_version must be 1, got 2"));
  EXPECT_EQ(create({{"out_of_range", A::String("clamp")}}, {}),
            exec_error(kOp + "Unsupported: out_of_range='clamp' is unsupported; v1 requires 'error'"));
}

TEST(SparseKvGather, ClaimCheck) {
  auto node = [](size_t inputs, size_t outputs) {
    std::vector<std::optional<tarnel_ir::ValueId>> in;
    for (size_t i = 0; i < inputs; ++i) in.emplace_back(tarnel_ir::ValueId(static_cast<uint32_t>(i)));
    // The outputs may share one id because the cases vary only how many there are.
    std::vector<tarnel_ir::ValueId> out(outputs, tarnel_ir::ValueId(9));
    tarnel_ir::Node n("SparseKvGather", std::move(in), std::move(out));
    n.domain = "pkg.vorq";
    return n;
  };
  const DataType F32 = DataType::Float32, I32 = DataType::Int32, I64 = DataType::Int64;
  // The cache batch is symbolic and the index batch is 2. That pair can't be proved different, so
  // it must not block the claim.
  const std::vector<tarnel_ir::Dim> cache = {Y(0), S(8), Y(1), S(64)}, idx = {S(2), S(8), S(1), S(16)};
  struct Case {
    size_t outputs;
    Shapes shapes;
    Types types;
    std::string message;  // empty: claimed
  };
  // One static conflict is enough to refuse: groups 8 and 4 differ although the cache batch is
  // symbolic. In the last case the lengths agree with the index batch of 2, so the cache batch of
  // 3 is the odd one. At claim time the texts print extents with their kind, as in Static(2),
  // unlike the plain numbers at run time.
  const std::vector<Case> cases = {
      {1, {cache, idx}, {F32, I64}, ""},
      {1, {cache, idx, {Y(0)}}, {F32, I32, I32}, ""},
      {2, {cache, idx}, {F32, I64}, "expected 1 output, got 2"},
      {1, {cache, idx}, {DataType::Float16, I64}, "cache must have dtype Float32, got Float16"},
      {1, {cache, idx, {S(2)}}, {F32, I64, F32}, "valid_lengths must have dtype Int32 or Int64, got Float32"},
      {1, {{S(2), S(8), S(64)}, idx}, {F32, I64}, "cache must be rank 4, got shape [Static(2), Static(8), Static(64)]"},
      {1, {cache, {S(2), S(4), S(1), S(16)}}, {F32, I64},
       "cache and indices batch/group dimensions must match, got [Symbolic(SymbolId(0)), Static(8)] and [Static(2), "
       "Static(4)]"},
      {1, {{S(3), S(8), S(5), S(64)}, idx, {S(2)}}, {F32, I64, I64},
       "cache and indices batch/group dimensions must match, got [Static(3), Static(8)] and [Static(2), Static(8)]"},
  };
  for (const Case& c : cases) {
    // The node gets as many inputs as the case lists shapes, so a third shape is what adds the
    // valid lengths.
    const auto why = unsupported_reason(node(c.shapes.size(), c.outputs), c.shapes, c.types);
    EXPECT_EQ(why.value_or(""), c.message.empty() ? "" : exec_error(kOp + c.message));
  }
}

}  // namespace sparse_kv_gather_test
