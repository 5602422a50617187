// Transpose: the byte permutation engine against an element-walk oracle over
// every permutation of ranks 1 to 6 and sizes around the 64 x 64 tile, serial
// and parallel, with every element width; where a short matrix runs after a
// loop over the host's pool and after one on this thread; the collapsing and
// the move choice; the direct and staged paths; the view form; the error
// texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "ep_api/host_parallel.h"
#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/layout/transpose.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/text.h"
#include "support/logging_host.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::transpose::choose_move;
using tarnel_ep_cpu::kernels::transpose::collapse;
using tarnel_ep_cpu::kernels::transpose::Collapsed;
using tarnel_ep_cpu::kernels::transpose::Move;
using tarnel_ep_cpu::kernels::transpose::permute_bytes;
using tarnel_ep_cpu::kernels::transpose::TransposeKernel;
using tarnel_ir::DataType;

uint64_t product(const std::vector<uint64_t>& v) {
  return std::accumulate(v.begin(), v.end(), uint64_t{1}, std::multiplies<>());
}

// Output element i takes the source element whose index along perm[k] is
// output index k: computed from scratch for every element.
std::vector<uint8_t> oracle(const std::vector<uint8_t>& src, const std::vector<uint64_t>& dims,
                            const std::vector<uint64_t>& perm, uint64_t width) {
  const size_t r = dims.size();
  std::vector<uint64_t> out_dims(r);
  for (size_t k = 0; k < r; ++k) out_dims[k] = dims[perm[k]];
  std::vector<uint8_t> dst(src.size());
  const uint64_t n = product(out_dims);
  std::vector<uint64_t> idx(r), src_idx(r);
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t rest = i, k = r; k-- > 0;) {
      idx[k] = rest % out_dims[k];
      rest /= out_dims[k];
    }
    for (size_t k = 0; k < r; ++k) src_idx[perm[k]] = idx[k];
    uint64_t s = 0;
    for (size_t a = 0; a < r; ++a) s = s * dims[a] + src_idx[a];
    std::memcpy(&dst[i * width], &src[s * width], width);
  }
  return dst;
}

std::vector<uint8_t> pattern(uint64_t bytes) {
  std::vector<uint8_t> v(bytes);
  for (uint64_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 8) * 7 + 1);
  return v;
}

std::string text(std::span<const uint64_t> v) { return tarnel_ir::list_text(v); }

void expect_engine_matches(const std::vector<uint64_t>& dims, const std::vector<uint64_t>& perm, uint64_t width) {
  const std::vector<uint8_t> src = pattern(product(dims) * width);
  std::vector<uint8_t> dst(src.size(), 0xEE);
  permute_bytes(src, dst, dims, perm, width);
  ASSERT_EQ(dst, oracle(src, dims, perm, width)) << "dims " << text(dims) << " perm " << text(perm) << " width "
                                                 << width;
}

TEST(TransposeEngine, EveryPermutationOfRanksOneToSix) {
  const std::vector<std::vector<uint64_t>> shapes = {
      {5}, {3, 4}, {2, 3, 4}, {2, 1, 3, 4}, {2, 3, 1, 2, 3}, {2, 3, 1, 2, 2, 3}};
  for (const auto& dims : shapes) {
    std::vector<uint64_t> perm(dims.size());
    std::iota(perm.begin(), perm.end(), 0);
    do {
      for (uint64_t width : {1, 4}) expect_engine_matches(dims, perm, width);
    } while (std::next_permutation(perm.begin(), perm.end()));
  }
}

// Matrix and batched-matrix sizes around the tile, the block move and the
// element walk, at every element width; the larger cases cross the serial
// threshold, so they also run split into chunks.
TEST(TransposeEngine, TileEdgesWidthsAndParallelSplit) {
  struct Case {
    std::vector<uint64_t> dims, perm;
  };
  const std::vector<Case> cases = {
      {{63, 65}, {1, 0}},         {{64, 64}, {1, 0}},       {{65, 129}, {1, 0}},
      {{1, 200}, {1, 0}},         {{3, 65, 63}, {0, 2, 1}}, {{1, 128, 64}, {0, 2, 1}},
      {{300, 301}, {1, 0}},       {{9, 130, 70}, {0, 2, 1}}, {{40, 50, 40}, {1, 0, 2}},
      {{7, 9, 11, 13}, {2, 0, 3, 1}}, {{60, 70, 3}, {2, 1, 0}}, {{4, 5, 66, 67}, {0, 1, 3, 2}},
      // Block moves cut to a share per thread: one whose share ends inside a
      // block, and blocks larger than a share.
      {{128, 12, 64}, {1, 0, 2}}, {{3, 4, 25600}, {1, 0, 2}},
      // Walked in tiles: reversals whose rows fall a power of two apart, tile
      // edges on both axes, outer axes on either side, and one large enough
      // to split.
      {{16, 8, 64}, {2, 1, 0}}, {{9, 70, 66}, {2, 1, 0}}, {{66, 3, 130}, {2, 1, 0}},
      {{5, 12, 40, 9}, {3, 1, 0, 2}}, {{130, 9, 72}, {2, 1, 0}},
      // Past the inline rank of the engine's axis lists.
      {{2, 1, 2, 3, 1, 2, 2, 1, 2, 2, 1, 2, 2, 2, 1, 2, 2, 3},
       {17, 15, 13, 11, 9, 7, 5, 3, 1, 0, 2, 4, 6, 8, 10, 12, 14, 16}},
  };
  for (const Case& c : cases) {
    for (uint64_t width : {1, 2, 4, 8, 16}) {
      expect_engine_matches(c.dims, c.perm, width);
      tarnel_ep_cpu::task_runtime::testing::ForceSerial serial;
      expect_engine_matches(c.dims, c.perm, width);
    }
  }
}

using tarnel_test::LoggingHost;

// A single matrix between 64 KiB and 256 KiB splits only after a loop over
// the pool; batched matrices and block moves of that size stay here.
TEST(TransposeEngine, ShortMatricesSplitAfterALoopOverThePool) {
  namespace hp = tarnel_ep_api::host_parallel;
  LoggingHost host;
  hp::Installed installed(host.backend());
  if (tarnel_ep_cpu::task_runtime::loop_participants() < 2) GTEST_SKIP() << "one CPU: every move runs here";
  struct Case {
    std::vector<uint64_t> dims, perm;
    bool spread, split;
  };
  const Case cases[] = {
      {{288, 80}, {1, 0}, true, true},          // 92,160 bytes: the sequence of a text recognizer
      {{288, 80}, {1, 0}, false, false},
      {{100, 100}, {1, 0}, true, false},        // 40,000 bytes: below the spread minimum
      {{4, 120, 80}, {0, 2, 1}, true, false},   // batched matrices
      {{30, 40, 24}, {1, 0, 2}, true, false},   // a block move of 115,200 bytes
  };
  for (const Case& c : cases) {
    if (c.spread) {
      hp::HostParallel(host.backend()).run(2, [](size_t) {});
    } else {
      hp::note_local();
    }
    host.loops.clear();
    expect_engine_matches(c.dims, c.perm, 4);
    EXPECT_EQ(!host.loops.empty(), c.split) << "dims " << text(c.dims) << " spread " << c.spread;
  }
}

// The vector bands (2- and 4-byte elements) against the scalar band, over
// bands that start inside a tile and shapes around the 8 x 8 blocks (fewer
// rows than a stripe, and rows left after whole stripes, in blocks and one by
// one); the last band is big enough to be walked in tiles rather than in row
// stripes.
TEST(TransposeEngine, VectorBandsMatchTheScalarBand) {
  if (!tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx2)) GTEST_SKIP() << "the CPU has no AVX2";
  struct Case {
    uint64_t rows, columns, first, height;
  };
  for (const Case& c : std::vector<Case>{{8, 8, 0, 8}, {9, 17, 3, 13}, {8, 256, 0, 256}, {21, 30, 2, 27}, {45, 40, 1, 37},
                                         {70, 130, 5, 100}, {129, 64, 64, 0}, {600, 700, 3, 500}}) {
    for (uint64_t width : {2, 4}) {
      const std::vector<uint8_t> src = pattern(c.rows * c.columns * width);
      std::vector<uint8_t> fast(c.height * c.rows * width, 0), slow(fast.size(), 1);
      tarnel_ep_cpu::kernels::transpose::blocked_2d_band(src, fast, c.rows, c.columns, width, c.first);
      tarnel_ep_cpu::kernels::transpose::blocked_2d_band_scalar(src, slow, c.rows, c.columns, width, c.first);
      EXPECT_EQ(fast, slow) << c.rows << "x" << c.columns << " from " << c.first << " width " << width;
    }
  }
}

TEST(TransposeEngine, CollapseAndMoveChoice) {
  struct Case {
    std::vector<uint64_t> dims, perm;
    Collapsed collapsed;
    Move move;
  };
  const std::vector<Case> cases = {
      {{2, 1, 3, 4, 5}, {3, 4, 0, 2, 1}, {{6, 20}, {1, 0}}, Move::Tiled2d},
      {{1, 9}, {1, 0}, {{9}, {0}}, Move::Copy},
      {{1, 1}, {1, 0}, {{}, {}}, Move::Copy},
      {{2, 3, 4}, {0, 1, 2}, {{24}, {0}}, Move::Copy},
      {{4, 5, 6}, {0, 2, 1}, {{4, 5, 6}, {0, 2, 1}}, Move::BatchedTiled2d},
      {{1, 5, 6}, {0, 2, 1}, {{5, 6}, {1, 0}}, Move::Tiled2d},
      {{4, 5, 6}, {1, 0, 2}, {{4, 5, 6}, {1, 0, 2}}, Move::BlockMove},
      {{4, 5, 6}, {2, 0, 1}, {{20, 6}, {1, 0}}, Move::Tiled2d},
      {{4, 5, 6}, {1, 2, 0}, {{4, 30}, {1, 0}}, Move::Tiled2d},
      {{4, 5, 6}, {2, 1, 0}, {{4, 5, 6}, {2, 1, 0}}, Move::ElementWalk},
      {{8, 512, 16, 64}, {0, 2, 1, 3}, {{8, 512, 16, 64}, {0, 2, 1, 3}}, Move::BlockMove},
  };
  for (const Case& c : cases) {
    const Collapsed got = collapse(c.dims, c.perm);
    EXPECT_EQ(got, c.collapsed) << text(c.dims) << " " << text(c.perm) << " gave " << text(got.extents.view()) << " "
                                << text(got.perm.view());
    EXPECT_EQ(choose_move(got), c.move) << text(c.dims) << " " << text(c.perm);
  }
}

HostTensor iota_tensor(DataType dt, std::vector<uint64_t> dims) {
  const uint64_t width = tarnel_ir::element_width(dt);
  return HostTensor(dt, dims, pattern(product(dims) * width));
}

TEST(TransposeKernel, DirectStagedAndStridedPathsAgree) {
  const std::vector<uint64_t> dims = {3, 4, 5};
  const HostTensor in = iota_tensor(DataType::Float32, dims);
  const std::vector<uint8_t> want = oracle(in.bytes, dims, {2, 0, 1}, 4);
  TransposeKernel k(std::vector<int64_t>{2, 0, 1});

  HostTensor out = HostTensor::filled(DataType::Float32, {5, 3, 4});
  ASSERT_EQ(run_kernel(k, {&in}, {&out}), "ok");
  EXPECT_EQ(out.bytes, want);

  // Output strided: every other element of a wider buffer.
  HostTensor wide = HostTensor::filled(DataType::Float32, {5, 3, 8});
  wide.spec.dims = {5, 3, 4};
  wide.spec.strides = {24, 8, 2};
  ASSERT_EQ(run_kernel(k, {&in}, {&wide}), "ok");
  for (uint64_t i = 0; i < 60; ++i) EXPECT_EQ(std::memcmp(&wide.bytes[i * 8], &want[i * 4], 4), 0) << i;

  // Input strided: the same logical tensor read column-major.
  HostTensor cm = HostTensor::filled(DataType::Float32, dims);
  cm.spec.strides = {1, 3, 12};
  for (uint64_t i = 0; i < 60; ++i) {
    const uint64_t a = i / 20, b = i / 5 % 4, c = i % 5;
    std::memcpy(&cm.bytes[(a + 3 * b + 12 * c) * 4], &in.bytes[i * 4], 4);
  }
  HostTensor out2 = HostTensor::filled(DataType::Float32, {5, 3, 4});
  ASSERT_EQ(run_kernel(k, {&cm}, {&out2}), "ok");
  EXPECT_EQ(out2.bytes, want);

  // Output over the input's own bytes: staged, same result.
  HostTensor shared = in;
  HostTensor alias = shared;
  alias.spec.data = shared.bytes.data();
  alias.spec.dims = {5, 3, 4};
  alias.spec.strides = row_major_strides(alias.spec.dims);
  ASSERT_EQ(run_kernel(k, {&shared}, {&alias}), "ok");
  EXPECT_EQ(shared.bytes, want);
}

TEST(TransposeKernel, ElementKindsAndEdgeShapes) {
  for (DataType dt : {DataType::Bool, DataType::Complex128, DataType::Float8E4M3FN, DataType::Float16}) {
    const HostTensor in = iota_tensor(dt, {3, 70});
    HostTensor out = HostTensor::filled(dt, {70, 3});
    ASSERT_EQ(run_kernel(TransposeKernel(std::nullopt), {&in}, {&out}), "ok") << dt;
    EXPECT_EQ(out.bytes, oracle(in.bytes, {3, 70}, {1, 0}, tarnel_ir::element_width(dt))) << dt;
  }
  const HostTensor scalar = HostTensor::of<float>({}, {2.5f});
  HostTensor one = HostTensor::filled(DataType::Float32, {});
  ASSERT_EQ(run_kernel(TransposeKernel(std::nullopt), {&scalar}, {&one}), "ok");
  EXPECT_EQ(one.values<float>(), std::vector<float>{2.5f});
  // No perm past the inline rank: the reversed axes.
  const std::vector<uint64_t> deep = {2, 1, 3, 1, 2, 2, 1, 2, 3, 1, 2, 1, 2, 2, 1, 2, 3};
  std::vector<uint64_t> reversed(deep.size());
  std::iota(reversed.begin(), reversed.end(), 0);
  std::reverse(reversed.begin(), reversed.end());
  const HostTensor deep_in = iota_tensor(DataType::Float32, deep);
  HostTensor deep_out = HostTensor::filled(DataType::Float32, {deep.rbegin(), deep.rend()});
  ASSERT_EQ(run_kernel(TransposeKernel(std::nullopt), {&deep_in}, {&deep_out}), "ok");
  EXPECT_EQ(deep_out.bytes, oracle(deep_in.bytes, deep, reversed, 4));
  const HostTensor empty = HostTensor::filled(DataType::Float32, {2, 0, 3});
  HostTensor empty_out = HostTensor::filled(DataType::Float32, {3, 0, 2});
  EXPECT_EQ(run_kernel(TransposeKernel(std::nullopt), {&empty}, {&empty_out}), "ok");
}

TEST(TransposeKernel, ErrorTexts) {
  const HostTensor f = HostTensor::filled(DataType::Float32, {2, 3});
  HostTensor o = HostTensor::filled(DataType::Float32, {3, 2});
  HostTensor i32 = HostTensor::filled(DataType::Int32, {3, 2});
  HostTensor s = HostTensor::filled(DataType::String, {2, 3});
  HostTensor so = HostTensor::filled(DataType::String, {3, 2});
  s.spec.data = so.spec.data = &o;  // String views carry no bytes here
  struct Case {
    std::optional<std::vector<int64_t>> perm;
    std::vector<const HostTensor*> in;
    std::vector<HostTensor*> out;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {&f, &f}, {&o}, exec_error("Transpose: expected 1..=1 inputs, got 2")},
      {std::nullopt, {&f}, {}, exec_error("Transpose: expected at least 1 output(s), got 0")},
      {std::vector<int64_t>{0, 1, 2}, {&f}, {&o}, exec_error("Transpose: perm rank 3 != input rank 2")},
      {std::vector<int64_t>{0, 0}, {&f}, {&o}, exec_error("Transpose: perm [0, 0] is not a permutation of 0..2")},
      {std::vector<int64_t>{0, -1}, {&f}, {&o},
       exec_error("Transpose: perm [0, 18446744073709551615] is not a permutation of 0..2")},
      {std::nullopt, {&f}, {&i32}, exec_error("Transpose: output dtype Int32 must match input dtype Float32")},
      {std::nullopt, {&s}, {&so}, view_error("dtype String has no fixed-width byte layout")},
  };
  for (const Case& c : cases) EXPECT_EQ(run_kernel(TransposeKernel(c.perm), c.in, c.out), c.text);
}

TEST(TransposeKernel, ViewForm) {
  HostTensor in = HostTensor::filled(DataType::Float32, {2, 3, 4});
  in.spec.byte_offset = 8;
  const tarnel_ep_api::TensorView views[] = {in.in()};
  const auto v = TransposeKernel(std::vector<int64_t>{1, 2, 0}).view_outputs(views, {}, 1);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)[0], (tarnel_ep_api::OutputView{{3, 4, 2}, {4, 1, 12}, 0, 8}));
  EXPECT_TRUE(TransposeKernel(std::vector<int64_t>{0, 1, 2}).view_outputs(views, {}, 1).has_value());
  EXPECT_FALSE(TransposeKernel(std::vector<int64_t>{0, 0, 1}).view_outputs(views, {}, 1).has_value());
  EXPECT_FALSE(TransposeKernel(std::nullopt).view_outputs(views, {}, 2).has_value());
  const HostTensor i4 = HostTensor::filled(DataType::Int4, {2, 2});
  const tarnel_ep_api::TensorView sub[] = {i4.in()};
  EXPECT_FALSE(TransposeKernel(std::nullopt).view_outputs(sub, {}, 1).has_value());
}

}  // namespace
