// FusedAttention as a kernel: softmax(scale x Q·Kᵀ + mask)·V against a double
// reference over ranks, K given transposed, batch broadcasting and mask
// broadcasting, and the messages of bad nodes and inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "attention_test_util.h"
#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/attention/fused_attention.h"
#include "ep_cpu/node_test_runner.h"

namespace fused_attention_test {

namespace fa = tarnel_ep_cpu::kernels::fused_attention;
using tarnel_ir::Attribute;
using tarnel_test::exec_error;
using tarnel_test::HostTensor;

// Checks the FusedAttention kernel by running it on generated tensors and comparing the output
// with a softmax worked out in double precision, row by row. The table test turns a case into
// tensors, derives the output shape from the batch extents, runs the kernel built here, then maps
// every output block back to the Q, K, V and mask data it reads. The reference reads K
// untransposed even when the kernel is given the transposed form. The remaining tests compare
// error texts, shape results and a model checked node by node.
std::unique_ptr<tarnel_ep_api::Kernel> kernel(float scale, bool k_transposed) {
  tarnel_ir::Node n("FusedAttention", {}, {});
  n.attributes.emplace("scale", Attribute::Float(scale));
  if (k_transposed) n.attributes.emplace("k_transposed", Attribute::Int(1));
  auto k = fa::FusedAttentionFactory().create(n, {});
  EXPECT_TRUE(k.has_value());
  return k ? std::move(*k) : nullptr;
}

// An empty list gives 1, so a rank-2 case runs as a single batch block and a case without a mask
// still gets a one-element tensor, which is then not passed.
uint64_t numel(const std::vector<uint64_t>& d) {
  uint64_t n = 1;
  for (uint64_t x : d) n *= x;
  return n;
}

// Index of the element of `dims` (aligned at the last axis, extents of 1
// broadcast) that position `pos` of `full` reads.
uint64_t broadcast_index(const std::vector<uint64_t>& dims, const std::vector<uint64_t>& full,
                         const std::vector<uint64_t>& pos) {
  // Folds the axes in row-major order: dims {1, 3} in full {2, 3} at pos {1, 2} gives 0, then 0 *
  // 3 + 2 = 2. dims must not have more axes than full, or the unsigned offset wraps.
  uint64_t index = 0;
  const size_t off = full.size() - dims.size();
  for (size_t i = 0; i < dims.size(); ++i) index = index * dims[i] + (dims[i] == 1 ? 0 : pos[off + i]);
  return index;
}

// S comes from Q's second-last axis, T and D from K, and Dv from V's last axis, so a new row must
// keep D equal in Q and K, and T equal in K and V.
struct Case {
  const char* what;
  std::vector<uint64_t> q, k, v;  // K as [..., T, D]
  std::vector<uint64_t> mask = {};  // none when empty
  float scale = 0.5f;
  bool k_transposed = false;
};

TEST(FusedAttentionTest, ResultsMatchTheReference) {
  const Case cases[] = {
      {"rank 4", {2, 3, 4, 8}, {2, 3, 5, 8}, {2, 3, 5, 6}},
      {"K given transposed", {2, 3, 4, 8}, {2, 3, 5, 8}, {2, 3, 5, 6}, {}, 0.5f, true},
      {"rank 2", {4, 8}, {7, 8}, {7, 3}, {}, 1.0f},
      {"K and V broadcast over the batch", {2, 3, 4, 8}, {1, 3, 5, 8}, {1, 3, 5, 4}},
      {"mask [T] over every row", {2, 2, 3, 4}, {2, 2, 6, 4}, {2, 2, 6, 4}, {6}},
      {"mask [B, 1, S, T]", {2, 2, 3, 4}, {2, 2, 6, 4}, {2, 2, 6, 4}, {2, 1, 3, 6}, 0.25f},
      {"mask [S, T] with K transposed", {3, 5, 8}, {3, 7, 8}, {3, 7, 2}, {5, 7}, -0.5f, true},
      {"long rows", {1, 2, 64, 32}, {1, 2, 300, 32}, {1, 2, 300, 16}, {300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> q = attention_test::random_floats(numel(c.q), 1);
    const std::vector<float> k = attention_test::random_floats(numel(c.k), 2);
    const std::vector<float> v = attention_test::random_floats(numel(c.v), 3);
    const std::vector<float> m = attention_test::random_floats(numel(c.mask), 4, -3.0f, 1.0f);
    // Kᵀ stored [..., D, T] for the transposed form.
    std::vector<uint64_t> kdims = c.k;
    // Only the stored copy is transposed; k keeps the [T, D] layout because the reference below
    // indexes it that way.
    std::vector<float> kstored = k;
    const uint64_t T = c.k[c.k.size() - 2], D = c.k.back();
    if (c.k_transposed) {
      std::swap(kdims[kdims.size() - 1], kdims[kdims.size() - 2]);
      // Each T x D block is transposed by itself. With T = 5 and D = 8, element t = 1, d = 2 moves
      // from offset 10 to offset 11.
      for (uint64_t blk = 0; blk < numel(c.k) / (T * D); ++blk)
        for (uint64_t t = 0; t < T; ++t)
          for (uint64_t d = 0; d < D; ++d) kstored[blk * T * D + d * T + t] = k[blk * T * D + t * D + d];
    }
    const HostTensor tq = HostTensor::of<float>(c.q, q), tk = HostTensor::of<float>(kdims, kstored),
                     tv = HostTensor::of<float>(c.v, v), tm = HostTensor::of<float>(c.mask, m);
    // Output: the broadcast batch, then [S, Dv].
    std::vector<uint64_t> batch(c.q.begin(), c.q.end() - 2);
    const std::vector<uint64_t> kb(c.k.begin(), c.k.end() - 2);
    // Starts from the longer batch shape, then takes the larger extent per axis, aligned at the
    // last one: {2, 3} with {1, 3} gives {2, 3}. V and the mask are not consulted, so a case where
    // one of them widens the batch would need them added here.
    if (kb.size() > batch.size()) batch = kb;
    for (size_t i = 0; i < kb.size(); ++i) {
      uint64_t& e = batch[batch.size() - kb.size() + i];
      e = std::max(e, kb[i]);
    }
    const uint64_t S = c.q[c.q.size() - 2], Dv = c.v.back();
    std::vector<uint64_t> out_dims = batch;
    out_dims.insert(out_dims.end(), {S, Dv});
    HostTensor out = HostTensor::filled(tarnel_ir::DataType::Float32, out_dims);
    std::vector<const HostTensor*> ins = {&tq, &tk, &tv};
    if (!c.mask.empty()) ins.push_back(&tm);
    ASSERT_EQ(tarnel_test::run_kernel(*kernel(c.scale, c.k_transposed), ins, {&out}), "ok");

    std::vector<uint64_t> score_dims = batch;
    score_dims.insert(score_dims.end(), {S, T});
    std::vector<double> want;
    const std::vector<uint64_t> qb(c.q.begin(), c.q.end() - 2), vb(c.v.begin(), c.v.end() - 2);
    for (uint64_t blk = 0; blk < numel(batch); ++blk) {
      std::vector<uint64_t> pos(batch.size());
      // Unravels the block number from the last axis up: block 4 in a {2, 3} batch gives 4 % 3 =
      // 1, then 1 % 2 = 1, so pos is {1, 1}. A rank-2 case has no batch axes and skips the loop.
      for (uint64_t r = blk, i = batch.size(); i-- > 0;) {
        pos[i] = r % batch[i];
        r /= batch[i];
      }
      // The index counts whole matrices, hence the factor S * D; a broadcast axis makes several
      // output blocks read the same matrix.
      const float* qm = q.data() + broadcast_index(qb, batch, pos) * S * D;
      const float* km = k.data() + broadcast_index(kb, batch, pos) * T * D;
      const float* vm = v.data() + broadcast_index(vb, batch, pos) * T * Dv;
      for (uint64_t s = 0; s < S; ++s) {
        attention_test::RowRef row;
        row.q = qm + s * D, row.k = km, row.v = vm;
        row.d = D, row.dv = Dv, row.keys = T, row.scale = c.scale;
        if (!c.mask.empty()) {
          // The mask is aligned against [batch, S, T], so a mask of [T] uses t alone. For {2, 1,
          // 3, 6} at batch {1, 1}, s = 2, t = 4, the index is 5 * 6 + 4 = 34.
          row.extra = [&, s](size_t t) {
            std::vector<uint64_t> p = pos;
            p.insert(p.end(), {s, t});
            return m[broadcast_index(c.mask, score_dims, p)];
          };
        }
        const std::vector<double> o = attention_test::reference_row(row);
        want.insert(want.end(), o.begin(), o.end());
      }
    }
    // Rows were appended block by block and s by s, which is the row-major order of the output, so
    // both sides compare as flat arrays.
    attention_test::expect_near_all(out.values<float>().data(), want, 2e-5, "output");
  }
}

TEST(FusedAttentionTest, BadNodesAndInputsGiveTheirMessages) {
  const std::string pre = exec_error("FusedAttention: ");
  tarnel_ir::Node n("FusedAttention", {}, {});
  auto missing = fa::FusedAttentionFactory().create(n, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), pre + "missing f32 `scale` attribute");
  // The attribute is now present but of the wrong kind: an integer must be refused, not converted.
  n.attributes.emplace("scale", Attribute::Int(1));
  EXPECT_FALSE(fa::FusedAttentionFactory().create(n, {}));

  struct Bad {
    const char* what;
    std::vector<uint64_t> q, k, v, mask;
    std::string error;
  };
  // An empty error marks a case where only part of the message is checked. There the scores are
  // [4, 5] per batch, and a mask of {3, 5} fails because 3 is neither 1 nor 4.
  const Bad cases[] = {
      {"rank-1 query", {8}, {3, 8}, {3, 8}, {}, pre + "Q, K, V must each be rank \u2265 2"},
      {"rank-1 value", {2, 8}, {3, 8}, {3}, {}, pre + "Q, K, V must each be rank \u2265 2"},
      {"mask that cannot broadcast", {2, 4, 8}, {2, 5, 8}, {2, 5, 8}, {3, 5}, ""},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    const HostTensor tq = HostTensor::filled(tarnel_ir::DataType::Float32, c.q),
                     tk = HostTensor::filled(tarnel_ir::DataType::Float32, c.k),
                     tv = HostTensor::filled(tarnel_ir::DataType::Float32, c.v),
                     tm = HostTensor::filled(tarnel_ir::DataType::Float32, c.mask);
    HostTensor out = HostTensor::filled(tarnel_ir::DataType::Float32, {2, 4, 8});
    std::vector<const HostTensor*> ins = {&tq, &tk, &tv};
    if (!c.mask.empty()) ins.push_back(&tm);
    const std::string got = tarnel_test::run_kernel(*kernel(1.0f, false), ins, {&out});
    if (c.error.empty()) {
      EXPECT_NE(got.find("broadcast incompatible"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
  // The contraction extents must agree.
  EXPECT_EQ(fa::matmul_result_shape(std::vector<uint64_t>{2, 4, 8}, std::vector<uint64_t>{2, 6, 5}, "Q\u00b7K\u1d40")
                .error()
                .message(),
            pre + "Q\u00b7K\u1d40 contraction mismatch (8 vs 6)");
  // A rank-1 operand is refused before any extents are compared, and the message shows both
  // shapes.
  EXPECT_EQ(fa::matmul_result_shape(std::vector<uint64_t>{8}, std::vector<uint64_t>{8, 2}, "Q\u00b7K").error().message(),
            pre + "Q\u00b7K operands must be rank \u2265 2 (got [8], [8, 2])");
  // Batch {3, 1} against {5} broadcasts to {3, 5}; the shared extent 8 drops out and leaves 4 x 6.
  EXPECT_EQ(*fa::matmul_result_shape(std::vector<uint64_t>{3, 1, 4, 8}, std::vector<uint64_t>{5, 8, 6}, "Q\u00b7K"),
            (std::vector<uint64_t>{3, 5, 4, 6}));
}

// The host has no kernel of this operator: float64 numpy is the yardstick
// (tests/models/tarnel_models/attention_contrib.py), node by node.
TEST(FusedAttentionTest, KernelsMatchNumpy) {
  // The assertion that follows must come before c->dir is read, since a failed build holds only an
  // error.
  auto c = tarnel_host_harness::build_model("fused_attention_table");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(tarnel_test::check_node_test_on_kernel(c->dir, {2e-5, 2e-5}), "");
}

}  // namespace fused_attention_test
