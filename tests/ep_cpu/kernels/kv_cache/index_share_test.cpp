// IndexShare: attention over the selected positions against a plain oracle
// with shared and per-head index rows, growing and fixed-capacity caches
// (whose new rows must fit and land where the bias puts the valid length),
// the row validation texts, and the claim check.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ep_cpu/claim_fixture.h"
#include "ep_cpu/float_bits.h"
#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/kv_cache/index_share.h"

namespace index_share_test {

using namespace tarnel_test;
namespace is = tarnel_ep_cpu::kernels::index_share;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;

const std::string kOp = "IndexShare: ";

// A fixed seed makes the data the same on each run. Callers pass a different seed per tensor, so a
// kernel that mixes up two operands can't pass by luck.
std::vector<float> normal(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// The head counts reach the kernel as attributes of the node, and create gets an empty shape list,
// so nothing about tensor shapes is known until the kernel runs. The caller owns the returned
// kernel; the tests dereference the temporary and use it for a single run.
std::unique_ptr<tarnel_ep_api::Kernel> kernel(int64_t heads, int64_t kv_heads) {
  tarnel_ir::Node n;
  n.attributes.insert_or_assign("num_heads", Attribute::Int(heads));
  n.attributes.insert_or_assign("kv_num_heads", Attribute::Int(kv_heads));
  auto k = is::IndexShareFactory().create(n, {});
  EXPECT_TRUE(k) << k.error().message();
  return std::move(*k);
}

// The attention of query (b, h, i) over the listed cache rows, in f32 with
// the operands scaled by sqrt(1 / sqrt(D)).
std::vector<float> oracle_row(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                              uint64_t D, std::span<const int64_t> rows, uint64_t q_at, uint64_t kv_at,
                              const std::vector<float>& bias_row) {
  // Each operand carries the factor r, so a product carries r * r = 1 / sqrt(D). For D = 8, r is
  // about 0.5946 and r * r about 0.3536. Scaling the finished dot product once would round
  // differently, and the caller compares the floats for exact equality.
  const float r = std::sqrt(1.0f / std::sqrt(static_cast<float>(D)));
  std::vector<float> s;
  // The first negative entry ends the row, as padding is trailing: {0, 3, 5, -1} yields three
  // scores. s therefore has one entry per real index, and s[j] still belongs to rows[j].
  for (size_t j = 0; j < rows.size() && rows[j] >= 0; ++j) {
    float acc = 0.0f;
    for (uint64_t d = 0; d < D; ++d) acc += (k[kv_at + rows[j] * D + d] * r) * (q[q_at + d] * r);
    // The bias is looked up by cache row, not by slot: if slot 1 names row 3, it gets bias_row[3].
    // An empty bias_row stands for no bias.
    s.push_back(acc + (bias_row.empty() ? 0.0f : bias_row[rows[j]]));
  }
  // Starting from -inf lets one test below cover both a row with no index and a row whose scores
  // are all -inf.
  float m = -kInf;
  for (float x : s) m = std::max(m, x);
  std::vector<float> out(D, 0.0f);
  // Without this return the next step would compute -inf minus -inf, which is NaN, and spread it
  // over the output. A fully masked query gives zeros instead.
  if (m == -kInf) return out;
  float sum = 0.0f;
  // Each score is replaced by its exponential in the same pass that sums them. With the maximum
  // subtracted, the largest term is exp(0) = 1, so the exponentials can't overflow and the sum is
  // at least 1.
  for (float& x : s) sum += (x = std::exp(x - m));
  for (size_t j = 0; j < s.size(); ++j) {
    // The weight is formed by multiplying with the reciprocal of the sum, not by dividing. The two
    // can differ in the last bit, which the exact comparison in the test would show.
    for (uint64_t d = 0; d < D; ++d) out[d] += s[j] * (1.0f / sum) * v[kv_at + rows[j] * D + d];
  }
  return out;
}

TEST(IndexShare, GrowingCacheAgainstTheOracle) {
  // B = 1, H = 4 over Hkv = 2, S_q = 2, S_kv = 1, S_past = 5, D = 8.
  const uint64_t H = 4, Hkv = 2, Sq = 2, Skv = 1, P = 5, D = 8, T = P + Skv;
  const auto q = normal(H * Sq * D, 1), k = normal(Hkv * Skv * D, 2), v = normal(Hkv * Skv * D, 3),
             pk = normal(Hkv * P * D, 4), pv = normal(Hkv * P * D, 5);
  // The present caches the oracle reads: past rows, then the new one.
  std::vector<float> ck, cv;
  // The concatenation has to be done per key/value head, because the layout is [Hkv, T, D]: each
  // head holds its five past rows and then its new one. Head 0 fills floats 0 to 47 and head 1
  // floats 48 to 95, with the new row at index 5 of each. Appending all new rows at the end would
  // misplace head 0's.
  for (uint64_t g = 0; g < Hkv; ++g) {
    ck.insert(ck.end(), pk.begin() + g * P * D, pk.begin() + (g + 1) * P * D);
    ck.insert(ck.end(), k.begin() + g * D, k.begin() + (g + 1) * D);
    cv.insert(cv.end(), pv.begin() + g * P * D, pv.begin() + (g + 1) * P * D);
    cv.insert(cv.end(), v.begin() + g * D, v.begin() + (g + 1) * D);
  }
  // Query 0 selects rows 0, 3 and 5, where 5 is the row appended in this run, so past and new rows
  // are mixed in one softmax. Query 1 selects rows 1 and 2, both past.
  const std::vector<int64_t> shared = {0, 3, 5, -1, 1, 2, -1, -1};  // [1, 1, 2, 4]
  std::vector<int64_t> per_head;
  // Query 0 of head h selects rows h and 5, query 1 only row 4. Since h is at most 3, the pair
  // stays strictly increasing, as the row validation demands, and each head still has a selection
  // of its own.
  for (uint64_t h = 0; h < H; ++h) per_head.insert(per_head.end(), {static_cast<int64_t>(h), 5, -1, -1, 4, -1, -1, -1});
  for (bool heads : {false, true}) {
    const auto& idx = heads ? per_head : shared;
    const HostTensor tq = HostTensor::of<float>({1, H, Sq, D}, q), tk = HostTensor::of<float>({1, Hkv, Skv, D}, k),
                     tv = HostTensor::of<float>({1, Hkv, Skv, D}, v), tpk = HostTensor::of<float>({1, Hkv, P, D}, pk),
                     tpv = HostTensor::of<float>({1, Hkv, P, D}, pv),
                     ti = HostTensor::of<int64_t>({1, heads ? H : 1, Sq, 4}, idx);
    HostTensor y = HostTensor::filled(DataType::Float32, {1, H, Sq, D}),
               ok = HostTensor::filled(DataType::Float32, {1, Hkv, T, D}),
               ov = HostTensor::filled(DataType::Float32, {1, Hkv, T, D});
    ASSERT_EQ(run_kernel(*kernel(4, 2), {&tq, &tk, &tv, &tpk, &tpv, &ti}, {&y, &ok, &ov}), "ok");
    // The present caches are compared before the attention, since the oracle reads ck and cv: a
    // wrong append is then reported as such and not only as a wrong result.
    EXPECT_EQ(ok.values<float>(), ck);
    EXPECT_EQ(ov.values<float>(), cv);
    const auto got = y.values<float>();
    for (uint64_t h = 0; h < H; ++h) {
      for (uint64_t i = 0; i < Sq; ++i) {
        // With shared rows the head index is pinned to 0, so all four heads read the same two
        // rows. With per-head rows, head 3 and query 1 start at (3 * 2 + 1) * 4 = 28.
        const std::span<const int64_t> row(idx.data() + ((heads ? h : 0) * Sq + i) * 4, 4);
        // Four query heads over two key/value heads means two per group: heads 0 and 1 read group
        // 0, heads 2 and 3 read group 1 at offset T * D = 48.
        const auto want = oracle_row(q, ck, cv, D, row, (h * Sq + i) * D, (h / 2) * T * D, {});
        EXPECT_EQ(std::vector<float>(got.begin() + (h * Sq + i) * D, got.begin() + (h * Sq + i + 1) * D), want)
            << "head " << h << " query " << i;
      }
    }
  }
}

// One batch, one head, D = 2: a fixed-capacity cache of 12 rows with S_kv new
// rows and a bias finite up to `valid` - 1.
struct Capacity {
  // The valid length includes the new rows, so the defaults put the one new row at 10 - 1 = 9.
  // Cases override single members by designated initializers, which must keep the declaration
  // order.
  uint64_t Skv = 1, valid = 10;
  std::vector<int64_t> row = {0, 9, -1};
  std::string run(std::vector<float>* present_key = nullptr) const {
    const uint64_t C = 12;
    // The past is all zeros and the new rows are all 7, so the place where a new row landed can be
    // read straight from the present cache. The bias starts fully masked and is opened below.
    std::vector<float> past(C * 2), fresh(Skv * 2, 7.0f), bias(C, -kInf);
    // The second bound keeps the write inside the 12 entries should a case ask for a larger valid
    // length.
    for (uint64_t j = 0; j < valid && j < C; ++j) bias[j] = 0.0f;
    const HostTensor q = HostTensor::of<float>({1, 1, 1, 2}, {1, 1}), k = HostTensor::of<float>({1, 1, Skv, 2}, fresh),
                     pk = HostTensor::of<float>({1, 1, C, 2}, past), idx = HostTensor::of<int64_t>({1, 1, 1, 3}, row),
                     b = HostTensor::of<float>({1, 1, 1, C}, bias);
    HostTensor y = HostTensor::filled(DataType::Float32, {1, 1, 1, 2}), ok = HostTensor::filled(DataType::Float32, {1, 1, C, 2}),
               ov = HostTensor::filled(DataType::Float32, {1, 1, C, 2});
    // The new key tensor also serves as the value, and the past key as the past value, because the
    // cases are about placement and messages rather than attention results.
    const std::string r = run_kernel(*kernel(1, 1), {&q, &k, &k, &pk, &pk, &idx, &b}, {&y, &ok, &ov});
    if (present_key) *present_key = ok.values<float>();
    return r;
  }
};

TEST(IndexShare, FixedCapacityCache) {
  std::vector<float> present;
  ASSERT_EQ(Capacity{}.run(&present), "ok");
  // The new row lands at row 9, the last of the announced valid length.
  std::vector<float> want(24, 0.0f);
  // Row 9 of a cache with D = 2 occupies floats 18 and 19; the rest must still be the zeros of the
  // past.
  want[18] = want[19] = 7.0f;
  EXPECT_EQ(present, want);
  // Index 10 is below the capacity of 12 but equal to the valid length, which shows that the bound
  // is the valid length and not the size of the buffer.
  EXPECT_EQ((Capacity{.row = {0, 10, -1}}.run()),
            exec_error(kOp + "selected_indices [batch=0, head=0, query=0, column=1]: index 10 is out of range for cache "
                             "length 10"));
  // More new rows than the cache holds must not run past its end.
  EXPECT_EQ((Capacity{.Skv = 13}.run()),
            exec_error(kOp + "fixed-capacity present of 12 rows cannot take 13 new key/value rows"));
  // A valid length shorter than the new rows has no room for them.
  EXPECT_EQ((Capacity{.Skv = 3, .valid = 2, .row = {0, -1, -1}}.run()),
            exec_error(kOp + "attention_bias gives batch 0 a valid length of 2, too short for its 3 new key/value rows"));
}

TEST(IndexShare, RowValidationAndMaskedRows) {
  struct Case {
    std::vector<int64_t> row;
    std::string message;  // empty: runs
  };
  // The text stops inside the bracket; each case appends its column number, the closing bracket
  // and the reason.
  const std::string at = kOp + "selected_indices [batch=0, head=0, query=0, column=";
  // With no past and no bias the length is the 8 rows of the key, so 7 passes and 8 fails. The
  // reported column is the offending slot: in {3, -1, 7, -1} that is 2, where an index follows the
  // padding, not 1, where the padding begins.
  const std::vector<Case> cases = {
      {{3, 7, -1, -1}, ""},
      {{3, -1, 7, -1}, at + "2]: index 7 follows trailing -1 padding"},
      {{7, 3, -1, -1}, at + "1]: indices are not strictly increasing: 7 then 3"},
      {{3, 3, -1, -1}, at + "1]: duplicate index 3"},
      {{-1, -1, -1, -1}, kOp + "selected_indices row [batch=0, head=0, query=0] is all -1"},
      {{-1, -2, -1, -1}, at + "1]: invalid sentinel -2"},
      {{-3, 1, -1, -1}, at + "0]: invalid sentinel -3"},
      {{8, -1, -1, -1}, at + "0]: index 8 is out of range for cache length 8"},
  };
  const HostTensor q = HostTensor::of<float>({1, 1, 1, 2}, {1, 2}), k = HostTensor::of<float>({1, 1, 8, 2}, normal(16, 9));
  for (const Case& c : cases) {
    const HostTensor idx = HostTensor::of<int64_t>({1, 1, 1, 4}, c.row);
    HostTensor y = HostTensor::filled(DataType::Float32, {1, 1, 1, 2});
    EXPECT_EQ(run_kernel(*kernel(1, 1), {&q, &k, &k, nullptr, nullptr, &idx}, {&y}),
              c.message.empty() ? "ok" : exec_error(c.message));
  }
  // A bias of -inf on every selected position leaves the row zero, not NaN;
  // Float16 operands give a Float32 result.
  const HostTensor idx = HostTensor::of<int64_t>({1, 1, 1, 4}, {1, 2, -1, -1});
  // The rank 1 bias is broadcast over batch, head and query. Only rows 1 and 2 are masked, exactly
  // the two that idx selects, so the cache as a whole still has open rows.
  const HostTensor bias = HostTensor::of<float>({8}, {0, -kInf, -kInf, 0, 0, 0, 0, 0});
  // The output starts at 5, so the zeros expected below prove that the kernel wrote them.
  HostTensor y = HostTensor::of<float>({1, 1, 1, 2}, {5, 5});
  ASSERT_EQ(run_kernel(*kernel(1, 1), {&q, &k, &k, nullptr, nullptr, &idx, &bias}, {&y}), "ok");
  EXPECT_EQ(y.values<float>(), (std::vector<float>{0, 0}));
  const HostTensor q16 = HostTensor::of<uint16_t>({1, 1, 1, 2}, {0x3C00, 0x4000}, DataType::Float16),
                   k16 = HostTensor::of<uint16_t>({1, 1, 8, 2}, std::vector<uint16_t>(16, 0x3C00), DataType::Float16);
  // All key rows are equal, so both selected rows score the same and weigh one half each;
  // averaging two equal value rows returns that row, 1 in each element. y still holds the zeros of
  // the run before, so a kernel that skipped the write would fail.
  ASSERT_EQ(run_kernel(*kernel(1, 1), {&q16, &k16, &k16, nullptr, nullptr, &idx}, {&y}), "ok");
  EXPECT_EQ(y.values<float>(), (std::vector<float>{1, 1}));
}

TEST(IndexShare, ClaimCheck) {
  // An omitted input keeps its slot but loses its value id, so the inputs after it stay at their
  // positions. The outputs share one id, as the cases vary only their number.
  auto node = [](size_t inputs, size_t outputs, std::vector<size_t> omitted = {}) {
    std::vector<std::optional<tarnel_ir::ValueId>> in;
    for (size_t i = 0; i < inputs; ++i) in.emplace_back(tarnel_ir::ValueId(static_cast<uint32_t>(i)));
    for (size_t i : omitted) in[i].reset();
    tarnel_ir::Node n("IndexShare", std::move(in), std::vector<tarnel_ir::ValueId>(outputs, tarnel_ir::ValueId(9)));
    n.domain = "pkg.vorq";
    n.attributes.insert_or_assign("num_heads", Attribute::Int(8));
    n.attributes.insert_or_assign("kv_num_heads", Attribute::Int(2));
    return n;
  };
  const DataType F = DataType::Float32, H = DataType::Float16, U = DataType::Undefined, I = DataType::Int64;
  // Y makes a symbolic extent and S a static one. The shapes agree with the node's attributes: 8
  // query heads, 2 key/value heads, and selected rows shared across heads through the extent 1.
  const std::vector<tarnel_ir::Dim> q = {Y(0), S(8), Y(1), S(64)}, kv = {Y(0), S(2), S(1), S(64)},
                                    past = {Y(0), S(2), Y(2), S(64)}, sel = {Y(0), S(1), Y(1), S(16)};
  struct Case {
    tarnel_ir::Node node;
    Shapes shapes;
    Types types;
    std::string message;
  };
  tarnel_ir::Node softcap = node(6, 1);
  softcap.attributes.insert_or_assign("softcap", Attribute::Float(30));
  tarnel_ir::Node multiple = node(6, 1);
  multiple.attributes.insert_or_assign("kv_num_heads", Attribute::Int(3));
  // Only extents known on both sides can conflict: a symbolic query batch against a key batch of 3
  // is claimed, while 2 against 3 is refused. In the bias case, 5 past rows plus 1 new one make
  // the target size 6, which a bias of 7 can't broadcast to. An omitted input needs an empty slot
  // and dtype Undefined together.
  const std::vector<Case> cases = {
      {node(6, 3), {q, kv, kv, past, past, sel}, {F, F, F, F, F, I}, ""},
      {node(7, 1, {3, 4}), {q, kv, kv, {}, {}, sel, {S(1), S(1), Y(1), Y(3)}}, {F, F, F, U, U, I, F}, ""},
      {softcap, {q, kv, kv, past, past, sel}, {F, F, F, F, F, I}, "attribute 'softcap' is not part of the frozen v1 ABI"},
      {multiple, {q, kv, kv, past, past, sel}, {F, F, F, F, F, I}, "num_heads 8 must be a multiple of kv_num_heads 3"},
      {node(6, 1, {4}), {q, kv, kv, past, {}, sel}, {F, F, F, F, U, I}, "past_key and past_value must be provided together"},
      {node(6, 1, {3, 4}), {q, kv, kv, {}, {}, sel}, {F, F, F, F, U, I},
       "omitted input 3 ('past_key') must use dtype Undefined"},
      {node(6, 1), {q, kv, kv, past, past, sel}, {H, H, F, H, H, I},
       "input 2 ('value') dtype Float32 must match query dtype Float16"},
      {node(6, 1), {q, kv, kv, past, past, {Y(0), S(2), Y(1), S(16)}}, {F, F, F, F, F, I},
       "selected_indices head dimension must be 1 or 8, got 2"},
      {node(6, 1), {q, {S(3), S(2), S(1), S(64)}, kv, past, past, sel}, {F, F, F, F, F, I}, ""},
      {node(6, 1), {{S(2), S(8), Y(1), S(64)}, {S(3), S(2), S(1), S(64)}, kv, past, past, sel}, {F, F, F, F, F, I},
       "query/key batch dimensions differ: 2 vs 3"},
      {node(7, 1), {q, kv, kv, {Y(0), S(2), S(5), S(64)}, {Y(0), S(2), S(5), S(64)}, sel, {S(1), S(1), S(1), S(7)}},
       {F, F, F, F, F, I, F}, "attention_bias dimension 7 is not broadcastable to target axis 3 size 6"},
      {node(6, 2), {q, kv, kv, past, past, sel}, {F, F, F, F, F, I}, "expected 1 output or 3 outputs, got 2"},
  };
  for (const Case& c : cases) {
    const auto why = is::unsupported_reason(c.node, c.shapes, c.types);
    // An empty optional means the node is claimed, so it's mapped to the empty string that marks
    // an accepted case.
    EXPECT_EQ(why.value_or(""), c.message.empty() ? "" : exec_error(kOp + c.message)) << c.message;
  }
}

}  // namespace index_share_test
