// Shared pieces of the CPU pass tests: input ramps, 4-bit MatMulNBits nodes
// with constant codes and scales, and the before/after run on the kernels.
#pragma once

#include <gtest/gtest.h>

#include "ep_cpu/graph_runner.h"
#include "optimizer/graph_builder.h"
#include "optimizer/pass.h"

namespace tarnel_test {

inline HostTensor ramp(std::vector<uint64_t> dims, float step = 0.37f, float start = -2.0f) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  std::vector<float> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i % 13) - 0.01f * static_cast<float>(i);
  return HostTensor::of<float>(std::move(dims), v);
}

// Runs `pass` over the graph and checks that the kernels give the same
// outputs before and after it.
inline void expect_pass_keeps_outputs(const tarnel_optimizer::OptimizationPass& pass, tarnel_ir::Graph& g,
                                      const std::vector<HostTensor>& inputs, float tol,
                                      const tarnel_optimizer::PassContext& ctx = {}) {
  auto before = run_graph(g, inputs);
  ASSERT_TRUE(before) << before.error();
  auto ran = pass.run(g, ctx);
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_TRUE(pass.postconditions(g));
  auto after = run_graph(g, inputs);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(compare_f32(*before, *after, tol), "");
}

// A 4-bit MatMulNBits over a [.., k] Float32 input with n outputs and block
// size 16; codes and scales vary with `seed`. `scales_2d` stores the scales
// as [n, blocks] instead of [n * blocks].
struct NBits {
  uint64_t k = 32, n = 4, block = 16;
  uint8_t seed = 1;
  bool scales_2d = false;
  uint64_t blocks() const { return (k + block - 1) / block; }
};

inline std::pair<NodeId, ValueId> add_nbits(GraphBuilder& b, ValueId a, Shape out_shape, const NBits& p,
                                            std::vector<std::pair<std::string, Attribute>> extra = {}) {
  b.g.opset_imports.try_emplace("com.microsoft", 1);
  const uint64_t blob = p.block / 2;
  std::vector<uint8_t> codes(p.n * p.blocks() * blob);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>((i * 37 + p.seed * 11) & 0xff);
  std::vector<float> scales(p.n * p.blocks());
  for (size_t i = 0; i < scales.size(); ++i) scales[i] = 0.01f * static_cast<float>((i + p.seed) % 7 + 1);
  ValueId w = b.constant(DataType::Uint8, {p.n, p.blocks(), blob}, codes);
  ValueId s = p.scales_2d ? b.f32({p.n, p.blocks()}, scales) : b.f32({p.n * p.blocks()}, scales);
  std::vector<std::pair<std::string, Attribute>> attrs{{"K", Attribute::Int(static_cast<int64_t>(p.k))},
                                                       {"N", Attribute::Int(static_cast<int64_t>(p.n))},
                                                       {"bits", Attribute::Int(4)},
                                                       {"block_size", Attribute::Int(static_cast<int64_t>(p.block))}};
  for (auto& e : extra) attrs.push_back(std::move(e));
  ValueId y = b.shaped(std::move(out_shape));
  NodeId node = b.node("MatMulNBits", {a, w, s}, {y}, std::move(attrs), "com.microsoft");
  return {node, y};
}

}  // namespace tarnel_test
