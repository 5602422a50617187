// TensorScatter: linear and circular write positions, the default write
// indices, the axis rule, half-precision caches copied bit for bit, and the
// failure texts with the output left untouched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/kv_cache/tensor_scatter.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::tensor_scatter::resolve_write_position;
using tarnel_ep_cpu::kernels::tensor_scatter::TensorScatterFactory;
using tarnel_ep_cpu::kernels::tensor_scatter::TensorScatterKernel;
using tarnel_ir::DataType;

// Folds the position and the error into one string, so a case can list good offsets and a failing
// one side by side.
std::string position(int64_t w, uint64_t s, uint64_t C, bool circular) {
  auto p = resolve_write_position(w, s, C, circular);
  return p ? std::to_string(*p) : p.error().message();
}

TEST(TensorScatter, WritePositions) {
  struct Case {
    int64_t w;
    bool circular;
    std::vector<std::string> want;  // offsets 0, 1, 2 with C = 8
  };
  // The text names the position that was reached, 6 + 2 = 8, and not the write index 6 that was
  // passed in.
  const std::string past_end =
      exec_error("TensorScatter: linear write position 8 exceeds cache capacity 8; use mode=\"circular\" for a ring "
                 "buffer");
  // Circular positions are (w + offset) mod 8: index 6 at offset 2 wraps to 0, and 21 starts at 5,
  // so a write index may lie beyond the capacity. A negative index is refused even in circular
  // mode.
  const Case cases[] = {
      {5, false, {"5", "6", "7"}},
      {6, false, {"6", "7", past_end}},
      {6, true, {"6", "7", "0"}},
      {21, true, {"5", "6", "7"}},
      {-1, true, {exec_error("TensorScatter: write index -1 must not be negative")}},
  };
  for (const Case& c : cases) {
    for (size_t s = 0; s < c.want.size(); ++s) EXPECT_EQ(position(c.w, s, 8, c.circular), c.want[s]) << c.w;
  }
  // The sum is 2^64 - 2, beyond the signed 64-bit range, so the expected value is computed in 128
  // bits. It comes to 0, because 2^64 leaves 2 when divided by 7.
  EXPECT_EQ(position(INT64_MAX, UINT64_MAX / 2, 7, true), std::to_string(static_cast<uint64_t>(
      (static_cast<unsigned __int128>(INT64_MAX) + UINT64_MAX / 2) % 7)));
}

// Cache [B=2, C=4, D=2] holding 100 * b + 10 * c + d.
HostTensor cache(DataType t = DataType::Float32) {
  // The value spells out its own position, so a misplaced row can be recognised in a failure: 121
  // is batch 1, row 2, element 1.
  std::vector<float> v;
  for (int b = 0; b < 2; ++b)
    for (int c = 0; c < 4; ++c)
      for (int d = 0; d < 2; ++d) v.push_back(static_cast<float>(100 * b + 10 * c + d));
  HostTensor h = HostTensor::of<float>({2, 4, 2}, v);
  h.spec.dtype = t;
  return h;
}

TEST(TensorScatter, LinearCircularAndDefaultIndices) {
  const HostTensor past = cache();
  // The update is negative throughout and the cache is not, so written and kept rows can be told
  // apart. Batch 0 brings rows (-1, -2) and (-3, -4), batch 1 (-5, -6) and (-7, -8).
  const HostTensor update = HostTensor::of<float>({2, 2, 2}, {-1, -2, -3, -4, -5, -6, -7, -8});
  struct Case {
    bool circular;
    std::vector<int64_t> writes;  // empty: two inputs
    std::vector<float> want;
  };
  // Each batch has its own start: writes {1, 2} fill rows 1 and 2 of batch 0 but rows 2 and 3 of
  // batch 1. In the circular case 3 and 7 both mean row 3 of 4, and the second update row wraps to
  // row 0. Without write indices, both batches start at row 0.
  const std::vector<Case> cases = {
      {false, {1, 2}, {0, 1, -1, -2, -3, -4, 30, 31, 100, 101, 110, 111, -5, -6, -7, -8}},
      {true, {3, 7}, {-3, -4, 10, 11, 20, 21, -1, -2, -7, -8, 110, 111, 120, 121, -5, -6}},
      {false, {}, {-1, -2, -3, -4, 20, 21, 30, 31, -5, -6, -7, -8, 120, 121, 130, 131}},
  };
  for (const Case& c : cases) {
    // Axis -2 of a rank 3 cache is the sequence axis 1; the kernel built after the loop names the
    // same axis as 1.
    TensorScatterKernel k(-2, c.circular);
    HostTensor out = HostTensor::filled(DataType::Float32, {2, 4, 2});
    const HostTensor writes = HostTensor::of<int64_t>({2}, c.writes);
    std::vector<const HostTensor*> in = {&past, &update};
    if (!c.writes.empty()) in.push_back(&writes);
    ASSERT_EQ(run_kernel(k, in, {&out}), "ok");
    EXPECT_EQ(out.values<float>(), c.want);
  }
  // No update rows: the cache comes back as it was.
  TensorScatterKernel k(1, false);
  const HostTensor none = HostTensor::of<float>({2, 0, 2}, {});
  // An index of -1 is refused when there is a row to place, yet with no update rows the run must
  // succeed.
  const HostTensor negative = HostTensor::of<int64_t>({2}, {-1, -1});
  HostTensor out = HostTensor::filled(DataType::Float32, {2, 4, 2});
  ASSERT_EQ(run_kernel(k, {&past, &none, &negative}, {&out}), "ok");
  EXPECT_EQ(out.values<float>(), past.values<float>());
}

TEST(TensorScatter, HalfPrecisionMovesBits) {
  for (DataType t : {DataType::Float16, DataType::BFloat16}) {
    // Signalling NaN payloads survive: nothing passes through f32.
    const HostTensor past = HostTensor::of<uint16_t>({1, 2, 1}, {0x7C01, 0xFFFF}, t);
    const HostTensor update = HostTensor::of<uint16_t>({1, 1, 1}, {0x7F81}, t);
    HostTensor out = HostTensor::filled(t, {1, 2, 1});
    ASSERT_EQ(run_kernel(TensorScatterKernel(1, false), {&past, &update}, {&out}), "ok");
    // The comparison is made on integers because a NaN never equals itself as a float. The single
    // update row replaces row 0, the default start, and row 1 keeps its bits.
    EXPECT_EQ(out.values<uint16_t>(), (std::vector<uint16_t>{0x7F81, 0xFFFF}));
  }
}

TEST(TensorScatter, Failures) {
  const HostTensor past = cache();
  const HostTensor update = HostTensor::of<float>({2, 1, 2}, {1, 2, 3, 4});
  // Batch 0 could be written at row 0, but batch 1 points at row 4 of 4. As the output must stay
  // untouched, the positions of all batches have to be checked before the first row is copied.
  const HostTensor writes = HostTensor::of<int64_t>({2}, {0, 4});
  struct Case {
    int64_t axis;
    std::vector<const HostTensor*> in;
    std::vector<uint64_t> out_dims;
    std::string message;
  };
  const HostTensor wide = HostTensor::of<float>({2, 5, 2}, std::vector<float>(20));
  const HostTensor other = HostTensor::of<float>({2, 1, 3}, std::vector<float>(6));
  const HostTensor i32 = HostTensor::of<int32_t>({2}, {0, 0});
  const HostTensor three = HostTensor::of<int64_t>({3}, {0, 0, 0});
  const HostTensor flags = HostTensor::bools({2, 4, 2}, std::vector<uint8_t>(16));
  const HostTensor empty_cache = HostTensor::of<float>({2, 0, 2}, {});
  const HostTensor empty_update = HostTensor::of<float>({2, 0, 2}, {});
  // Axis -3 resolves to dimension 0, the batch, while 3 lies just past the last dimension. The
  // update may differ from the cache only along the sequence axis, and there it may be shorter but
  // not longer: 5 rows don't fit into 4. A capacity of zero is refused even when there is nothing
  // to write.
  const std::vector<Case> cases = {
      {-2, {&past}, {2, 4, 2}, "TensorScatter: expected 2..=3 inputs, got 1"},
      {-2, {&past, &update, &writes}, {2, 4, 2},
       "TensorScatter: linear write position 4 exceeds cache capacity 4; use mode=\"circular\" for a ring buffer"},
      {-3, {&past, &update}, {2, 4, 2}, "TensorScatter: axis must not select the batch dimension"},
      {3, {&past, &update}, {2, 4, 2}, "TensorScatter: axis 3 is out of range for rank 3"},
      {-2, {&past, &wide}, {2, 4, 2}, "TensorScatter: update sequence length 5 exceeds cache capacity 4"},
      {-2, {&past, &other}, {2, 4, 2},
       "TensorScatter: update dimension 3 at index 2 must match past_cache dimension 2 (only the sequence axis 1 may "
       "differ)"},
      {-2, {&past, &update, &i32}, {2, 4, 2}, "TensorScatter: write_indices must be Int64"},
      {-2, {&past, &update, &three}, {2, 4, 2}, "TensorScatter: write_indices has 3 entries but the batch is 2"},
      {-2, {&past, &update}, {2, 4, 3}, "TensorScatter: present_cache shape must match past_cache"},
      {-2, {&empty_cache, &empty_update}, {2, 0, 2}, "TensorScatter: cache capacity must be non-zero"},
  };
  for (const Case& c : cases) {
    HostTensor out = HostTensor::of<float>(c.out_dims, std::vector<float>(c.out_dims[0] * c.out_dims[1] * c.out_dims[2], 7));
    EXPECT_EQ(run_kernel(TensorScatterKernel(c.axis, false), c.in, {&out}), exec_error(c.message));
    // The output was filled with 7 before the run, so one changed element would reveal a write
    // made ahead of the failure.
    EXPECT_EQ(out.values<float>(), std::vector<float>(out.values<float>().size(), 7.0f)) << c.message;
  }
  // The same Bool tensor serves as cache and update, so the shapes agree and the element type is
  // what is left to refuse. Only the beginning of the text is compared.
  HostTensor out = HostTensor::filled(DataType::Bool, {2, 4, 2});
  EXPECT_TRUE(run_kernel(TensorScatterKernel(-2, false), {&flags, &flags}, {&out})
                  .starts_with(exec_error("TensorScatter: unsupported element type Bool (WHAT")));

  tarnel_ir::Node node;
  node.attributes.insert_or_assign("mode", tarnel_ir::Attribute::String("ring"));
  EXPECT_EQ(TensorScatterFactory().create(node, {}).error().message(),
            exec_error("TensorScatter: unsupported mode \"ring\" (expected \"linear\" or \"circular\")"));
  // Both attributes now have the wrong type. They are ignored rather than refused, so the kernel
  // gets the defaults checked below, axis -2 and linear mode. A String with an unknown mode, as
  // above, is an error.
  node.attributes.insert_or_assign("mode", tarnel_ir::Attribute::Int(1));
  node.attributes.insert_or_assign("axis", tarnel_ir::Attribute::Float(1.0f));
  auto k = TensorScatterFactory().create(node, {});
  ASSERT_TRUE(k);
  const auto* ts = (*k)->as<TensorScatterKernel>();
  EXPECT_EQ(ts->axis(), -2);
  EXPECT_FALSE(ts->circular());
}

}  // namespace
