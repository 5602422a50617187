// DsaIndexSelect: the selected positions against a plain oracle of the same
// score, with masked keys, ties, NaN scores and no heads; the element-type,
// shape and attribute texts at creation, claim and execution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ep_cpu/claim_fixture.h"
#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/kv_cache/dsa_index_select.h"

namespace {

using namespace tarnel_test;
namespace dsa = tarnel_ep_cpu::kernels::dsa_index_select;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;

// Checks the DsaIndexSelect kernel against a plain scalar reimplementation, then pins its error
// texts at creation, at claim time and at execution. A Problem holds flat input arrays; run wraps
// them as tensors and executes the kernel, while oracle computes the expected rows from the same
// arrays. Two cases are also compared with literal positions, so agreement between kernel and
// oracle is not the only evidence. The text tests start from valid nodes, shapes or tensors and
// vary them case by case.
const std::string kOp = "DsaIndexSelect: ";

// Builds a valid node with four inputs, one output and both attributes, which the attribute cases
// then alter.
tarnel_ir::Node dsa_node(int64_t top_k, float scale = 0.5f) {
  std::vector<std::optional<tarnel_ir::ValueId>> in;
  for (uint32_t i = 0; i < 4; ++i) in.emplace_back(tarnel_ir::ValueId(i));
  tarnel_ir::Node n("DsaIndexSelect", std::move(in), {tarnel_ir::ValueId(9)});
  n.domain = "pkg.vorq";
  n.attributes.insert_or_assign("top_k", Attribute::Int(top_k));
  n.attributes.insert_or_assign("scale", Attribute::Float(scale));
  return n;
}

// All arrays are flat and row-major: q is [B, S, H, D], k is [B, T, D], w is [B, S, H] and bias is
// [B, S, T]. Keys are shared by all heads and all S positions of a batch.
struct Problem {
  uint64_t B, S, H, D, T;
  std::vector<float> q, k, w, bias;
};

// Row (b, s): the positions of the top_k scores, ties to the lower position,
// NaN above everything, listed ascending and padded with -1.
std::vector<int64_t> oracle(const Problem& p, uint64_t top_k, float scale) {
  std::vector<int64_t> out;
  for (uint64_t b = 0; b < p.B; ++b) {
    for (uint64_t s = 0; s < p.S; ++s) {
      std::vector<std::pair<float, uint64_t>> cand;
      for (uint64_t t = 0; t < p.T; ++t) {
        const float beta = p.bias[(b * p.S + s) * p.T + t];
        // Written as a negated comparison so that a bias of exactly -1e30 and a NaN bias are both
        // dropped.
        if (!(beta > -1e30f)) continue;
        float score = 0.0f;
        for (uint64_t h = 0; h < p.H; ++h) {
          float dot = 0.0f;
          for (uint64_t d = 0; d < p.D; ++d) dot += p.q[((b * p.S + s) * p.H + h) * p.D + d] * p.k[(b * p.T + t) * p.D + d];
          const float x = dot * scale;
          // Negative values are clamped to 0 before weighting, and a NaN x also becomes 0 because
          // its comparison is false. A NaN score can still arise here, for example from a zero
          // weight times infinity.
          score += p.w[(b * p.S + s) * p.H + h] * (x > 0.0f ? x : 0.0f);
        }
        cand.push_back({beta + score, t});
      }
      // Candidates were pushed in rising t, so the stable sort leaves equal scores with the lower
      // position first. NaN needs its own test: a bare > would treat it as equal to every number
      // and break the ordering the sort requires.
      std::stable_sort(cand.begin(), cand.end(), [](auto& x, auto& y) {
        if (std::isnan(x.first) != std::isnan(y.first)) return std::isnan(x.first);
        return x.first > y.first;
      });
      cand.resize(std::min<size_t>(cand.size(), top_k));
      std::vector<int64_t> row;
      for (auto& c : cand) row.push_back(static_cast<int64_t>(c.second));
      // Ranking only decides which positions are kept; the row itself is listed in ascending
      // order, with -1 filling the unused tail.
      std::sort(row.begin(), row.end());
      row.resize(top_k, -1);
      out.insert(out.end(), row.begin(), row.end());
    }
  }
  return out;
}

// Returns the creation error, or else the execution outcome, and copies the output into got when
// it is given. The top_k value must go into both the node attribute and the last output extent,
// since the kernel rejects an output of another width.
std::string run(const Problem& p, uint64_t top_k, std::vector<int64_t>* got, float scale = 0.5f) {
  auto k = dsa::DsaIndexSelectFactory().create(dsa_node(static_cast<int64_t>(top_k), scale), {});
  if (!k) return k.error().message();
  // The bias gets an extra dimension of 1 for the heads, which leaves the flat data order
  // unchanged.
  const HostTensor q = HostTensor::of<float>({p.B, p.S, p.H, p.D}, p.q), key = HostTensor::of<float>({p.B, p.T, p.D}, p.k),
                   w = HostTensor::of<float>({p.B, p.S, p.H}, p.w), bias = HostTensor::of<float>({p.B, 1, p.S, p.T}, p.bias);
  HostTensor out = HostTensor::filled(DataType::Int64, {p.B, 1, p.S, top_k});
  const std::string r = run_kernel(**k, {&q, &key, &w, &bias}, {&out});
  if (got) *got = out.values<int64_t>();
  return r;
}

Problem random_problem(uint64_t B, uint64_t S, uint64_t H, uint64_t D, uint64_t T, uint32_t seed) {
  std::mt19937 rng(seed);
  // The standard does not fix the algorithm of normal_distribution, so one seed can give other
  // numbers on another library. The comparison still holds because kernel and oracle receive the
  // same arrays.
  std::normal_distribution<float> n;
  Problem p{B, S, H, D, T, {}, {}, {}, {}};
  for (uint64_t i = 0; i < B * S * H * D; ++i) p.q.push_back(n(rng));
  for (uint64_t i = 0; i < B * T * D; ++i) p.k.push_back(n(rng));
  for (uint64_t i = 0; i < B * S * H; ++i) p.w.push_back(n(rng));
  // Every fifth entry sits exactly on the mask threshold. With T = 20 each row loses keys 0, 5, 10
  // and 15, leaving 16 candidates.
  for (uint64_t i = 0; i < B * S * T; ++i) p.bias.push_back(i % 5 == 0 ? -1e30f : 0.1f * n(rng));
  return p;
}

TEST(DsaIndexSelect, SelectsLikeTheOracle) {
  struct Case {
    const char* name;
    Problem p;
    uint64_t top_k;
  };
  Problem ties = random_problem(1, 1, 2, 4, 6, 3);
  std::fill(ties.k.begin(), ties.k.end(), 0.0f);  // every score is its bias
  // Three keys share the top bias 2, so top_k 2 must keep positions 1 and 2 and drop 3.
  ties.bias = {1, 2, 2, 2, -1e30f, 0};
  // Key 1's score is 0 * inf (a zero weight on an infinite dot).
  Problem nan = random_problem(1, 1, 1, 2, 4, 4);
  nan.q = {std::numeric_limits<float>::infinity(), 0};
  nan.w = {0};
  nan.k = {0, 0, 1, 0, 0, 0, 0, 0};
  // Key 0 scores infinity, key 1 NaN, key 2 zero and key 3 one. The best two are keys 1 and 0,
  // listed as 0, 1.
  nan.bias = {std::numeric_limits<float>::infinity(), 0, 0, 1};
  Problem masked = random_problem(2, 2, 2, 3, 3, 5);
  // Every key lies below the threshold, so each row must be only -1.
  std::fill(masked.bias.begin(), masked.bias.end(), -1e31f);
  // With H = 0 the query and weights are empty and each score is just its bias.
  Problem headless = random_problem(1, 2, 0, 3, 5, 6);
  // In the second case T is 3 and the mask removes one key per row, key 0 in the first and key 2
  // in the second, so two positions are followed by three -1 entries.
  std::vector<Case> cases = {
      {"random", random_problem(2, 3, 4, 8, 20, 1), 6},
      {"fewer candidates than top_k", random_problem(1, 2, 2, 4, 3, 2), 5},
      {"ties go to the lower position", ties, 2},
      {"NaN ranks first", nan, 2},
      {"all masked", masked, 2},
      {"no keys", random_problem(1, 2, 2, 4, 0, 7), 3},
      {"no heads", headless, 2},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> got;
    ASSERT_EQ(run(c.p, c.top_k, &got), "ok") << c.name;
    // The scale must equal the default that run puts into the node, or the two sides would score
    // differently.
    EXPECT_EQ(got, oracle(c.p, c.top_k, 0.5f)) << c.name;
  }
  std::vector<int64_t> got;
  ASSERT_EQ(run(ties, 2, &got), "ok");
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2}));
  ASSERT_EQ(run(nan, 2, &got), "ok");
  EXPECT_EQ(got, (std::vector<int64_t>{0, 1}));
}

TEST(DsaIndexSelect, ExecutionTexts) {
  const Problem p = random_problem(1, 2, 2, 4, 5, 1);
  auto k = dsa::DsaIndexSelectFactory().create(dsa_node(3), {});
  ASSERT_TRUE(k);
  const HostTensor q = HostTensor::of<float>({1, 2, 2, 4}, p.q), key = HostTensor::of<float>({1, 5, 4}, p.k),
                   w = HostTensor::of<float>({1, 2, 2}, p.w), bias = HostTensor::of<float>({1, 1, 2, 5}, p.bias);
  // Operands that are each wrong in one respect: Float16 and BFloat16 are both half types but may
  // not be mixed between query and key, bias2 has a head dimension of 2, and key3 has 3 features
  // per key against the query's 4.
  const HostTensor q16 = HostTensor::filled(DataType::Float16, {1, 2, 2, 4}),
                   k16 = HostTensor::filled(DataType::BFloat16, {1, 5, 4}),
                   bias2 = HostTensor::of<float>({1, 2, 2, 5}, std::vector<float>(20)),
                   key3 = HostTensor::of<float>({1, 5, 3}, std::vector<float>(15));
  HostTensor out = HostTensor::filled(DataType::Int64, {1, 1, 2, 3});
  HostTensor out_i32 = HostTensor::filled(DataType::Int32, {1, 1, 2, 3});
  HostTensor out_wide = HostTensor::filled(DataType::Int64, {1, 1, 2, 4});
  struct Case {
    // A null entry is an input that is present in the list but absent, which gives a different
    // text from a list that is too short.
    std::vector<const HostTensor*> in;
    HostTensor* out;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{&q16, &k16, &w, &bias}, &out, kOp + "input 1 ('key') dtype BFloat16 must match query dtype Float16"},
      {{&q, &key, &w, nullptr}, &out, kOp + "required input 3 ('attention_bias') is absent"},
      {{&q, &key, &w, &bias}, &out_i32, kOp + "output 0 ('selected_indices') dtype Int32 unsupported; expected Int64"},
      {{&q, &key3, &w, &bias}, &out, kOp + "query/key head_dim dimensions differ: 4 vs 3"},
      {{&q, &key, &w, &bias2}, &out, kOp + "input 3 ('attention_bias') dim 1 must be 1 (head-broadcast), got 2"},
      {{&q, &key, &w, &bias}, &out_wide,
       kOp + "output 0 ('selected_indices') shape [1, 1, 2, 4] unsupported; expected [1, 1, 2, 3] (B, 1, S, top_k)"},
      {{&q, &key, &w}, &out, "DsaIndexSelect: expected 4..=4 inputs, got 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_kernel(**k, c.in, {c.out}), exec_error(c.message));
}

TEST(DsaIndexSelect, AttributesAtCreationAndClaim) {
  struct Case {
    std::function<void(tarnel_ir::Node&)> change;
    std::string message;
  };
  // An unknown attribute is an error, as is a known one of the wrong type. Negative zero equals
  // zero in comparisons, so -0.0f fails the check for > 0.
  const std::vector<Case> cases = {
      {[](tarnel_ir::Node& n) { n.attributes.insert_or_assign("causal", Attribute::Int(1)); },
       "attribute 'causal' is not part of the frozen v1 ABI"},
      {[](tarnel_ir::Node& n) { n.attributes.erase("top_k"); }, "missing required integer attribute 'top_k'"},
      {[](tarnel_ir::Node& n) { n.attributes.insert_or_assign("top_k", Attribute::Float(2)); },
       "attribute 'top_k' must be an integer"},
      {[](tarnel_ir::Node& n) { n.attributes.insert_or_assign("top_k", Attribute::Int(0)); }, "attribute 'top_k' must be > 0"},
      {[](tarnel_ir::Node& n) { n.attributes.insert_or_assign("scale", Attribute::Float(-0.0f)); },
       "attribute 'scale' must be finite and > 0"},
      {[](tarnel_ir::Node& n) { n.attributes.insert_or_assign("weights_scale", Attribute::Int(1)); },
       "attribute 'weights_scale' must be a float"},
  };
  // Consistent extents: batch 2, sequence 5, heads 4, head size 64 and 300 keys.
  const Shapes shapes = {{S(2), S(5), S(4), S(64)}, {S(2), S(300), S(64)}, {S(2), S(5), S(4)}, {S(2), S(1), S(5), S(300)}};
  const Types types = {DataType::Float32, DataType::Float32, DataType::Float32, DataType::Float32};
  for (const Case& c : cases) {
    // A fresh node per case keeps one change from leaking into the next.
    tarnel_ir::Node n = dsa_node(4);
    c.change(n);
    EXPECT_EQ(dsa::DsaIndexSelectFactory().create(n, {}).error().message(), exec_error(kOp + c.message));
    // Claiming must refuse with the very text that creation gives, so the two checks cannot drift
    // apart unnoticed.
    EXPECT_EQ(dsa::unsupported_reason(n, shapes, types).value_or(""), exec_error(kOp + c.message));
  }
  // Claim metadata: symbolic extents pass, static ones must agree.
  struct ClaimCase {
    Shapes shapes;
    Types types;
    std::string message;
  };
  const std::vector<ClaimCase> claims = {
      {shapes, types, ""},
      {{{Y(0), Y(1), S(4), S(64)}, {S(2), Y(2), S(64)}, {S(3), S(5), S(4)}, {Y(0), Y(3), Y(1), Y(2)}}, types, ""},
      {{{S(2), S(5), S(4), S(64)}, {S(2), S(300), S(64)}, {S(2), S(5), S(4)}, {S(2), S(1), S(5), S(299)}}, types,
       "key/bias seq dimensions differ: 300 vs 299"},
      {{{S(2), S(5), S(4), S(64)}, {S(2), S(300), S(64)}, {S(2), S(5), S(4)}, {S(2), S(4), S(5), S(300)}}, types,
       "attention_bias head-broadcast must be 1, got 4"},
      {shapes, {DataType::Float16, DataType::Float16, DataType::Float16, DataType::Float16},
       "input 3 ('attention_bias') dtype Float16 unsupported; expected Float32"},
      {shapes, {DataType::Float32, DataType::Float32, DataType::Int64, DataType::Float32},
       "input 2 ('weights') dtype Int64 unsupported; expected Float32, Float16, or BFloat16"},
      {{{S(2), S(5), S(64)}, shapes[1], shapes[2], shapes[3]}, types, "input 0 ('query') rank 3 unsupported; expected 4"},
  };
  for (const ClaimCase& c : claims) {
    const auto why = dsa::unsupported_reason(dsa_node(4), c.shapes, c.types);
    // No reason means the node is claimed, so an empty message is compared bare and does not go
    // through exec_error.
    EXPECT_EQ(why.value_or(""), c.message.empty() ? "" : exec_error(kOp + c.message));
  }
}

}  // namespace
