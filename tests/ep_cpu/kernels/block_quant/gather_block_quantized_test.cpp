// GatherBlockQuantized against a plain reference of its value rule over bit
// widths, zero points, block sizes, ranks and scale types; the factory and
// execute checks, including the lengths and element types of the buffers the
// kernel reads in place.
#include <gtest/gtest.h>

#include <random>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/block_quant/gather_block_quantized.h"
#include "ep_cpu/kernels/op_test_util.h"
#include "ir/half.h"
#include "ir/text.h"

namespace gather_block_quantized_test {

using namespace tarnel_ep_cpu::kernels::gather_block_quantized;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;
using tarnel_test::exec_error;
using tarnel_test::HostTensor;
using tarnel_test::run_kernel;

// A packed data tensor with its quantization tables, flattened to rows of the last dim. kq is the
// number of unpacked values in a row, nb the blocks per row and zp_row the zero-point bytes per
// row; scales holds rows x nb entries in row order. Empty zero_points, with zp_row 0, stand for a
// node without that input.
struct Table {
  std::vector<uint64_t> dims;  // packed bytes per row in the last dim
  int bits, block;
  std::vector<uint8_t> data, zero_points;
  std::vector<float> scales;
  uint64_t rows, kq, nb, zp_row;
};

// Fills the table from a seeded generator, so a failing case repeats exactly. The last dim counts
// bytes, not values: {5, 24} at 4 bits gives 5 rows of kq 48 and, with block 16, nb 3.
Table make_table(std::vector<uint64_t> dims, int bits, int block, bool zp, uint32_t seed) {
  std::mt19937 rng(seed);
  Table t{dims, bits, block, {}, {}, {}, 0, 0, 0, 0};
  const uint64_t per_byte = 8 / bits;
  uint64_t bytes = 1;
  for (uint64_t d : dims) bytes *= d;
  t.kq = dims.back() * per_byte;
  t.rows = bytes / dims.back();
  // Rounds up, because a row's last block may be short and still has its own scale: {3, 2, 10} at
  // 2 bits has kq 40, which block 16 splits into 16, 16 and 8 values.
  t.nb = (t.kq + block - 1) / block;
  t.data.resize(bytes);
  for (uint8_t& b : t.data) b = static_cast<uint8_t>(rng());
  // Multiples of one eighth from 0.25 to 2.125: their products with a small integer difference are
  // exact in float, which lets the test compare with plain equality.
  for (uint64_t i = 0; i < t.rows * t.nb; ++i) t.scales.push_back(0.25f + static_cast<float>(rng() % 16) / 8.0f);
  if (zp) {
    // Zero points are packed like the data, but each row starts on a fresh byte: 3 blocks at 4
    // bits take 2 bytes, and the high nibble of the second is padding that gets random bits as
    // well.
    t.zp_row = bits == 8 ? t.nb : (t.nb + per_byte - 1) / per_byte;
    t.zero_points.resize(t.rows * t.zp_row);
    for (uint8_t& b : t.zero_points) b = static_cast<uint8_t>(rng());
  }
  return t;
}

// Reads the j-th packed value, lowest bits first: at 4 bits, j = 5 lies in byte 2 and is shifted
// down by 4, so it is the high nibble.
uint32_t field(const uint8_t* bytes, uint64_t j, int bits) {
  const uint64_t per_byte = 8 / bits;
  return (bytes[j / per_byte] >> (bits * (j % per_byte))) & ((1u << bits) - 1);
}

// Slice v: rows v * (u / Kq) ...; value = scale x (q - zero point).
std::vector<float> reference(const Table& t, const std::vector<int64_t>& idx) {
  const int64_t g = static_cast<int64_t>(t.dims[0]);
  // Rows under one index of axis 0: {4, 3, 8} has 12 rows, so an index selects 3 consecutive ones.
  const uint64_t slice_rows = t.rows / t.dims[0];
  std::vector<float> out;
  for (int64_t v : idx) {
    if (v < 0) v += g;
    for (uint64_t r = 0; r < slice_rows; ++r) {
      const uint64_t row = static_cast<uint64_t>(v) * slice_rows + r;
      for (uint64_t c = 0; c < t.kq; ++c) {
        const uint64_t s = row * t.nb + c / t.block;
        // The lookup steps to the row's first zero-point byte and then counts blocks within the
        // row, since padding at a row's end rules out one running index. The data index below can
        // run on over all rows, because a data row fills whole bytes.
        const uint32_t z = t.zero_points.empty() ? 1u << (t.bits - 1)
                                                 : field(&t.zero_points[row * t.zp_row], c / t.block, t.bits);
        // Subtracts as signed integers, since q may lie below the zero point: 3 - 8 has to give -5
        // and not wrap around.
        const int q = static_cast<int>(field(t.data.data(), row * t.kq + c, t.bits));
        out.push_back(t.scales[s] * static_cast<float>(q - static_cast<int>(z)));
      }
    }
  }
  return out;
}

// The defaults gather along axis 0 and quantize along the last axis, the pairing that uint8 data
// requires; the refusal cases pass other axes.
std::unique_ptr<tarnel_ep_api::Kernel> kernel_for(int bits, int block, int64_t gather = 0, int64_t quantize = -1) {
  const GatherBlockQuantizedFactory f;
  return tarnel_test::make_kernel(f, tarnel_test::node_with("GatherBlockQuantized",
                                                            {{"bits", Attribute::Int(bits)},
                                                             {"block_size", Attribute::Int(block)},
                                                             {"gather_axis", Attribute::Int(gather)},
                                                             {"quantize_axis", Attribute::Int(quantize)}}));
}

TEST(GatherBlockQuantized, MatchesTheValueRule) {
  struct Case {
    std::vector<uint64_t> dims;
    int bits, block;
    bool zp;
    DataType scale_type;
  };
  // The shapes cover whole blocks (48 values in blocks of 16), a short last block (40 values in
  // blocks of 32) and a single block longer than its row (40 values, block 128).
  const Case cases[] = {
      {{5, 24}, 4, 16, true, DataType::Float32},   {{5, 24}, 4, 16, false, DataType::Float32},
      {{4, 3, 8}, 4, 16, true, DataType::Float32}, {{6, 40}, 8, 32, true, DataType::Float32},
      {{6, 40}, 8, 128, false, DataType::Float16}, {{3, 2, 10}, 2, 16, true, DataType::Float32},
      {{3, 12}, 2, 32, false, DataType::Float32},  {{4, 64}, 4, 128, true, DataType::Float16},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << tarnel_ir::list_text(c.dims) << " bits " << c.bits << " block " << c.block
                                    << (c.zp ? " zp " : " ") << c.scale_type);
    Table t = make_table(c.dims, c.bits, c.block, c.zp, seed++);
    if (c.scale_type == DataType::Float16) {  // the scales as the kernel will read them
      for (float& s : t.scales) s = tarnel_ir::f16::from_f32(s).to_f32();
    }
    // Names the last slice twice, as a positive index and as -1, so duplicates and negative
    // indices are both covered. The fixed 2 needs a first dim of at least 3 in every case.
    const std::vector<int64_t> idx = {static_cast<int64_t>(c.dims[0]) - 1, 0, -1, 2};
    const HostTensor data = HostTensor::of<uint8_t>(c.dims, t.data);
    const HostTensor indices = HostTensor::of<int64_t>({2, 2}, idx);
    // Scales have the data's shape with the last dim replaced by the block count; zero points
    // below do the same with their bytes per row.
    std::vector<uint64_t> scale_dims(c.dims.begin(), c.dims.end() - 1);
    scale_dims.push_back(t.nb);
    std::vector<tarnel_ir::f16> halves;
    for (float s : t.scales) halves.push_back(tarnel_ir::f16::from_f32(s));
    const HostTensor scales = c.scale_type == DataType::Float16 ? HostTensor::of(scale_dims, halves, DataType::Float16)
                                                                : HostTensor::of<float>(scale_dims, t.scales);
    std::vector<uint64_t> zp_dims(c.dims.begin(), c.dims.end() - 1);
    zp_dims.push_back(t.zp_row);
    const HostTensor zp = HostTensor::of<uint8_t>(zp_dims, t.zero_points);
    // The shape of the indices takes the place of axis 0 and the last dim grows from bytes to
    // values: {4, 3, 8} at 4 bits gives {2, 2, 3, 16}.
    std::vector<uint64_t> out_dims = {2, 2};
    out_dims.insert(out_dims.end(), c.dims.begin() + 1, c.dims.end());
    out_dims.back() *= 8 / c.bits;
    HostTensor out = HostTensor::filled(DataType::Float32, out_dims);
    auto k = kernel_for(c.bits, c.block);
    std::vector<const HostTensor*> in = {&data, &indices, &scales};
    if (c.zp) in.push_back(&zp);
    ASSERT_EQ(run_kernel(*k, in, {&out}), "ok");
    EXPECT_EQ(out.values<float>(), reference(t, idx));
  }
}

// bits 4, block 16, data [2, 12] (Kq 24, two blocks per row): value 17 of
// row 1 uses scale 3 and the high nibble of zero-point byte 1.
TEST(GatherBlockQuantized, BlockAndZeroPointOfAValue) {
  std::vector<uint8_t> data(24, 0x99);  // every value 9
  const HostTensor d = HostTensor::of<uint8_t>({2, 12}, data);
  // Int32 indices here; the value-rule test uses Int64.
  const HostTensor idx = HostTensor::of<int32_t>({1}, {1});
  const HostTensor scales = HostTensor::of<float>({2, 2}, {1, 2, 4, 8});
  const HostTensor zp = HostTensor::of<uint8_t>({2, 1}, {0x00, 0x53});  // row 1: blocks 3 and 5
  HostTensor out = HostTensor::filled(DataType::Float32, {1, 24});
  ASSERT_EQ(run_kernel(*kernel_for(4, 16), {&d, &idx, &scales, &zp}, {&out}), "ok");
  const auto v = out.values<float>();
  EXPECT_EQ(v[0], 4.0f * (9 - 3));
  // 17 / 16 is block 1 of row 1, so the scale is entry 1 * 2 + 1 of the list, which is 8, and the
  // zero point is the 5 of 0x53.
  EXPECT_EQ(v[17], 8.0f * (9 - 5));
  // Without zero points 8 is subtracted; bits 2 subtracts 2, bits 8 128.
  ASSERT_EQ(run_kernel(*kernel_for(4, 16), {&d, &idx, &scales}, {&out}), "ok");
  // 8 * (9 - 8): the same value with the default zero point of 4 bits.
  EXPECT_EQ(out.values<float>()[17], 8.0f);
}

TEST(GatherBlockQuantized, Refusals) {
  const GatherBlockQuantizedFactory f;
  auto with = [](int64_t bits, int64_t block) {
    return tarnel_test::node_with("GatherBlockQuantized",
                                  {{"bits", Attribute::Int(bits)}, {"block_size", Attribute::Int(block)}});
  };
  EXPECT_EQ(tarnel_test::create_outcome(f, with(4, 24)),
            exec_error("GatherBlockQuantized: block_size must be a power of two >= 16, got 24"));
  EXPECT_EQ(tarnel_test::create_outcome(f, with(4, 8)),
            exec_error("GatherBlockQuantized: block_size must be a power of two >= 16, got 8"));
  EXPECT_EQ(tarnel_test::create_outcome(f, with(3, 16)),
            exec_error("GatherBlockQuantized: only uint8 data with bits in {2, 4, 8} is supported, got bits=3"));
  // A node without any attributes is accepted, so each of them has a default.
  EXPECT_EQ(tarnel_test::create_outcome(f, tarnel_test::node_with("GatherBlockQuantized")), "ok");

  // The base case for the refusals: 8 bytes at 4 bits are 16 values, one block per row, so 4 rows
  // need 4 scales and 4 zero-point bytes, and two indices produce 32 values.
  const HostTensor d2 = HostTensor::filled(DataType::Uint8, {4, 8});
  const HostTensor d3 = HostTensor::filled(DataType::Uint8, {2, 4, 8});
  const HostTensor d1 = HostTensor::filled(DataType::Uint8, {8});
  const HostTensor d_i8 = HostTensor::filled(DataType::Int8, {4, 8});
  const HostTensor idx = HostTensor::of<int64_t>({2}, {0, 3});
  const HostTensor idx_far = HostTensor::of<int64_t>({1}, {4});
  const HostTensor idx_f = HostTensor::filled(DataType::Float32, {1});
  const HostTensor scales = HostTensor::of<float>({4, 1}, {1, 1, 1, 1});
  const HostTensor scales_short = HostTensor::of<float>({3, 1}, {1, 1, 1});
  const HostTensor scales_i32 = HostTensor::filled(DataType::Int32, {4, 1});
  const HostTensor zp_short = HostTensor::filled(DataType::Uint8, {3, 1});
  const HostTensor zp_i8 = HostTensor::filled(DataType::Int8, {4, 1});
  HostTensor out = HostTensor::filled(DataType::Float32, {2, 16});
  HostTensor out_wrong = HostTensor::filled(DataType::Float32, {2, 15});
  const std::string g = "GatherBlockQuantized: ";
  struct Case {
    std::unique_ptr<tarnel_ep_api::Kernel> k;
    std::vector<const HostTensor*> in;
    HostTensor* out;
    std::string want;
  };
  // Some rows also fix the order of the checks. The rank 3 data would need 8 scales and has no
  // index 3, yet the axis error is the one expected. Gather axis -2 on rank 2 is axis 0 and
  // therefore passes.
  Case cases[] = {
      {kernel_for(4, 16), {&d2, &idx}, &out, exec_error(g + "expected 3..=4 inputs, got 2")},
      {kernel_for(4, 16), {&d1, &idx, &scales}, &out, exec_error(g + "data must be rank >= 2, got shape [8]")},
      {kernel_for(4, 16, 2), {&d2, &idx, &scales}, &out, exec_error(g + "axis 2 out of range for rank 2")},
      {kernel_for(4, 16, -2), {&d2, &idx, &scales}, &out, "ok"},
      {kernel_for(4, 16, 0, 1), {&d3, &idx, &scales}, &out,
       exec_error(g + "uint8 data requires gather_axis=0 and quantize_axis=last, got gather_axis=0, quantize_axis=1 "
                      "(rank 3)")},
      {kernel_for(4, 16), {&d_i8, &idx, &scales}, &out, exec_error(g + "data must have dtype Uint8, got Int8")},
      {kernel_for(4, 16), {&d2, &idx_far, &scales}, &out, exec_error(g + "index 4 out of bounds for gather axis dim 4")},
      {kernel_for(4, 16), {&d2, &idx_f, &scales}, &out,
       tarnel_test::view_error("index tensor must be Int64 or Int32, got Float32")},
      {kernel_for(4, 16), {&d2, &idx, &scales_short}, &out,
       exec_error(g + "scales must hold 4 values (4 rows of 1 blocks), got 3")},
      {kernel_for(4, 16), {&d2, &idx, &scales, &zp_short}, &out,
       exec_error(g + "zero_points must hold 4 bytes (4 rows of 1 blocks at 4 bits), got 3")},
      {kernel_for(4, 16), {&d2, &idx, &scales, &zp_i8}, &out, exec_error(g + "zero_points must have dtype Uint8, got Int8")},
      {kernel_for(4, 16), {&d2, &idx, &scales}, &out_wrong,
       exec_error("GatherBlockQuantized: output element count 30 does not match produced 32")},
  };
  for (Case& c : cases) EXPECT_EQ(run_kernel(*c.k, c.in, {c.out}), c.want);
  // Compares only the start of the message: rfind with position 0 returns 0 exactly when the text
  // begins with the given prefix.
  EXPECT_EQ(run_kernel(*kernel_for(4, 16), {&d2, &idx, &scales_i32}, {&out}).rfind(
                exec_error("GatherBlockQuantized: unsupported element type Int32 "), 0),
            0u);

  // No indices: nothing decoded, an empty output.
  const HostTensor none = HostTensor::of<int64_t>({0}, {});
  HostTensor empty = HostTensor::filled(DataType::Float32, {0, 16});
  EXPECT_EQ(run_kernel(*kernel_for(4, 16), {&d2, &none, &scales}, {&empty}), "ok");
}

}  // namespace gather_block_quantized_test
