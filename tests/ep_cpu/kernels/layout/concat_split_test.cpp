// Concat and Split: joins over contiguous and strided inputs and empty
// pieces, the even split rule, and the WHAT/WHY/HOW texts of both.
#include <gtest/gtest.h>

#include <numeric>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/layout/concat.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::concat::ConcatKernel;
using tarnel_ep_cpu::kernels::split::even_split;
using tarnel_ep_cpu::kernels::split::SplitKernel;
using tarnel_ir::DataType;

// Gives n consecutive values from `from` upwards, so an element's value also tells its flat
// row-major position: iota16(8, 0) is 0 to 7. Keep from + n - 1 within int16_t, or the values stop
// rising with the position.
std::vector<int16_t> iota16(size_t n, int16_t from) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(Concat, JoinsContiguousStridedAndEmptyInputs) {
  // Outer index 0 holds 0 to 3 and outer index 1 holds 4 to 7, as two rows of two.
  const HostTensor a = HostTensor::of<int16_t>({2, 2, 2}, iota16(8, 0));
  // The zero extent lies on the joined axis. The other extents still have to match those of the
  // other inputs, but the piece adds no elements to the output.
  const HostTensor empty = HostTensor::filled(DataType::Int16, {2, 0, 2});
  // [[[10, 11]], [[12, 13]]] stored with its axes reversed.
  HostTensor b = HostTensor::of<int16_t>({2, 1, 2}, {10, 12, 11, 13});
  // Strides count elements, not bytes: element (i, 0, k) lies at i * 1 + k * 2. The stored 10, 12,
  // 11, 13 therefore reads as 10, 11 for i = 0 and 12, 13 for i = 1, and a plain copy of the bytes
  // would give the wrong order. The middle stride has no effect, as that axis has extent 1.
  b.spec.strides = {1, 2, 2};
  HostTensor out = HostTensor::filled(DataType::Int16, {2, 3, 2});
  // Axis -2 of rank 3 is axis 1, where the extents 2 + 0 + 1 give the 3 of the output.
  ASSERT_EQ(run_kernel(ConcatKernel(-2), {&a, &empty, &b}, {&out}), "ok");
  // For each outer index come the two rows of `a` and then the single row of `b`, so 10, 11 stands
  // between 3 and 4.
  EXPECT_EQ(out.values<int16_t>(), (std::vector<int16_t>{0, 1, 2, 3, 10, 11, 4, 5, 6, 7, 12, 13}));

  // A single input is a valid join and comes out byte for byte.
  HostTensor copy = HostTensor::filled(DataType::Int16, {2, 2, 2});
  ASSERT_EQ(run_kernel(ConcatKernel(0), {&a}, {&copy}), "ok");
  EXPECT_EQ(copy.bytes, a.bytes);
  // Here the zero extent is outside the joined axis, so the output has no elements at all. Its
  // shape must still add up, 3 + 3 = 6, and the run must succeed instead of treating the lack of
  // work as an error.
  const HostTensor flat = HostTensor::filled(DataType::Int16, {0, 3});
  HostTensor none = HostTensor::filled(DataType::Int16, {0, 6});
  EXPECT_EQ(run_kernel(ConcatKernel(1), {&flat, &flat}, {&none}), "ok");
}

// An output large enough to split over the task runtime, in pieces that start
// and end inside the inputs' slabs, with an empty input between them.
TEST(Concat, LargeJoinSplitsAcrossTasks) {
  // The output has 16 * 9 * 1000 = 144000 elements. Each outer index takes 9000 of them, in runs
  // of 3000, 0, 5000 and 1000 from the four inputs.
  const uint64_t outer = 16, inner = 1000;
  const std::vector<uint64_t> extents = {3, 0, 5, 1};
  std::vector<HostTensor> ins;
  for (size_t k = 0; k < extents.size(); ++k) {
    std::vector<int32_t> v(outer * extents[k] * inner);
    // Input k counts up from k * 1000000. The largest input has 16 * 5 * 1000 = 80000 elements, so
    // the value ranges do not overlap and a wrong element shows both the input and the position it
    // came from.
    std::iota(v.begin(), v.end(), static_cast<int32_t>(k) * 1'000'000);
    ins.push_back(HostTensor::of<int32_t>({outer, extents[k], inner}, v));
  }
  // The reference is built serially from the definition: for outer index j, input k gives its
  // elements from j * extents[k] * inner up to (j + 1) * extents[k] * inner. The empty input gives
  // an empty range.
  std::vector<int32_t> want;
  for (uint64_t j = 0; j < outer; ++j) {
    for (size_t k = 0; k < extents.size(); ++k) {
      const auto& v = ins[k].values<int32_t>();
      want.insert(want.end(), v.begin() + j * extents[k] * inner, v.begin() + (j + 1) * extents[k] * inner);
    }
  }
  // The joined extent is 3 + 0 + 5 + 1 = 9.
  HostTensor out = HostTensor::filled(DataType::Int32, {outer, 9, inner});
  ASSERT_EQ(run_kernel(ConcatKernel(1), {&ins[0], &ins[1], &ins[2], &ins[3]}, {&out}), "ok");
  EXPECT_EQ(out.values<int32_t>(), want);
}

TEST(Concat, ErrorTexts) {
  const HostTensor r3 = HostTensor::filled(DataType::Float32, {2, 3, 4});
  const HostTensor r2 = HostTensor::filled(DataType::Float32, {2, 3});
  const HostTensor other = HostTensor::filled(DataType::Float32, {2, 5, 4});
  const HostTensor i32 = HostTensor::filled(DataType::Int32, {2, 3, 4});
  const HostTensor scalar = HostTensor::filled(DataType::Float32, {});
  HostTensor out = HostTensor::filled(DataType::Float32, {2, 3, 8});
  HostTensor wrong = HostTensor::filled(DataType::Float32, {2, 3, 9});
  HostTensor out_i32 = HostTensor::filled(DataType::Int32, {2, 3, 4});
  HostTensor strided = HostTensor::filled(DataType::Float32, {2, 3, 8});
  // These are the strides of the reversed axis order: 1, then 2, then 2 * 3 = 6. Row-major order
  // for [2, 3, 8] would be [24, 8, 1].
  strided.spec.strides = {1, 2, 6};
  HostTensor s4 = HostTensor::filled(DataType::Int4, {2, 3, 8});
  // The rows hold pointers to the tensors above, so those must outlive the table. Outputs are not
  // const because a kernel writes to them.
  struct Case {
    int64_t axis;
    std::vector<const HostTensor*> in;
    std::vector<HostTensor*> out;
    std::string text;
  };
  // The order of the checks is part of what is tested, since some rows break more than one rule.
  // One input of extent 4 does not fill the 8 of `strided` or `s4`, yet the strides and the dtype
  // layout are what is reported, so both are checked before the joined shape. The Int32 row would
  // add up to 8, which leaves the dtype as its only fault.
  const std::vector<Case> cases = {
      {0, {}, {&out}, "Concat: WHAT: received no inputs. WHY: concatenation requires at least one tensor. HOW: connect "
                      "one or more tensors to the Concat node."},
      {0, {&r3}, {}, "Concat: WHAT: received no output view. WHY: the kernel needs the executor's pre-shaped output "
                     "allocation. HOW: allocate and pass one Concat output."},
      {0, {&scalar}, {&out}, "Concat: WHAT: input 0 is scalar (shape []). WHY: a scalar has no axis to concatenate. "
                             "HOW: provide rank-1-or-higher inputs."},
      {3, {&r3}, {&out}, "Concat: WHAT: axis 3 is out of range for input 0 shape [2, 3, 4] (rank 3). WHY: the axis "
                         "must identify an existing dimension. HOW: use an axis in [-3, 3)."},
      {2, {&r3}, {&strided}, "Concat: WHAT: output shape [2, 3, 8] has non-contiguous strides [1, 2, 6]. WHY: direct "
                             "slab copies require a contiguous executor-provided output. HOW: allocate the Concat "
                             "output in contiguous row-major layout."},
      {2, {&r3}, {&s4}, "Concat: WHAT: output dtype Int4 has no supported fixed-width byte layout: invalid tensor "
                        "view: dtype Int4 has no fixed-width byte layout. WHY: byte-agnostic Concat copies whole "
                        "fixed-width elements. HOW: use a fixed-width tensor dtype."},
      {2, {&r3, &r2}, {&out}, "Concat: WHAT: input 1 shape [2, 3] has rank 2, but input 0 shape [2, 3, 4] has rank "
                              "3. WHY: all inputs must have the same rank. HOW: reshape input 1 to rank 3 before "
                              "concatenating along axis 2."},
      {2, {&r3, &i32}, {&out}, "Concat: WHAT: input 1 dtype Int32 differs from output dtype Float32. WHY: Concat "
                               "joins tensors of one dtype. HOW: cast input 1 to Float32 before concatenating along "
                               "axis 2."},
      {0, {&i32}, {&out_i32}, ""},
      {2, {&r3, &other}, {&out}, "Concat: WHAT: input 1 shape [2, 5, 4] is incompatible with input 0 shape [2, 3, 4] "
                                 "at dimension 1 while concatenating axis 2. WHY: every non-concat dimension must "
                                 "match. HOW: make dimension 1 equal to 3 for input 1."},
      {-1, {&r3, &r3}, {&wrong}, "Concat: WHAT: executor supplied output shape [2, 3, 9], but inputs require [2, 3, "
                                 "8] for axis 2. WHY: the output must contain every input exactly once. HOW: allocate "
                                 "the Concat output with shape [2, 3, 8]."},
  };
  // An empty text stands for success. The one such row copies an Int32 input to an Int32 output,
  // which shows that the refusal before it is about differing dtypes and not about Int32.
  for (const Case& c : cases) {
    EXPECT_EQ(run_kernel(ConcatKernel(c.axis), c.in, c.out), c.text.empty() ? "ok" : exec_error(c.text));
  }
}

// The chunk size is the extent divided by the count, rounded up, and the last chunk takes the
// rest. For 10 in 3 the size is 4 and the rest 10 - 2 * 4 = 2; for 2 in 3 the size is 1 and the
// rest 0.
TEST(Split, EvenSplitRule) {
  EXPECT_EQ(even_split(10, 3).value(), (std::vector<int64_t>{4, 4, 2}));
  EXPECT_EQ(even_split(2, 3).value(), (std::vector<int64_t>{1, 1, 0}));
  EXPECT_EQ(even_split(0, 2).value(), (std::vector<int64_t>{0, 0}));
  // The size is 2, so the first three chunks already take 6 of 5 and the last would be -1.
  EXPECT_EQ(even_split(5, 4).error().message(),
            exec_error("Split: WHAT: cannot split axis extent 5 into 4 parts. WHY: the even chunk size 2 leaves a "
                       "negative final remainder. HOW: reduce `num_outputs` to at most the axis extent 5."));
  // A count of zero comes back as an error value, as there is no chunk size to compute.
  EXPECT_EQ(even_split(3, 0).error().message(),
            exec_error("Split: WHAT: zero outputs requested. WHY: Split needs at least one output. HOW: give the "
                       "Split node one or more outputs (or a positive `num_outputs`)."));
}

TEST(Split, SizesFromInputAttributeOrEvenly) {
  // The two rows are 0 to 4 and 5 to 9, split along the columns below.
  const HostTensor data = HostTensor::of<int16_t>({2, 5}, iota16(10, 0));
  HostTensor a = HostTensor::filled(DataType::Int16, {2, 2});
  HostTensor b = HostTensor::filled(DataType::Int16, {2, 0});
  HostTensor c = HostTensor::filled(DataType::Int16, {2, 3});
  // The sizes tensor may be Int32 as well as Int64. A zero size is valid and leaves the next chunk
  // starting at the same column, so `c` begins at column 2.
  const HostTensor sizes = HostTensor::of<int32_t>({3}, {2, 0, 3});
  ASSERT_EQ(run_kernel(SplitKernel(-1, std::nullopt, std::nullopt), {&data, &sizes}, {&a, &b, &c}), "ok");
  EXPECT_EQ(a.values<int16_t>(), (std::vector<int16_t>{0, 1, 5, 6}));
  EXPECT_EQ(c.values<int16_t>(), (std::vector<int16_t>{2, 3, 4, 7, 8, 9}));

  HostTensor d = HostTensor::filled(DataType::Int16, {2, 3});
  HostTensor e = HostTensor::filled(DataType::Int16, {2, 2});
  // With neither a sizes input nor an attribute, num_outputs 2 over extent 5 gives 3 and 2, the
  // same sizes that the attribute below states outright.
  ASSERT_EQ(run_kernel(SplitKernel(1, std::nullopt, 2), {&data}, {&d, &e}), "ok");
  EXPECT_EQ(e.values<int16_t>(), (std::vector<int16_t>{3, 4, 8, 9}));
  ASSERT_EQ(run_kernel(SplitKernel(1, std::vector<int64_t>{3, 2}, std::nullopt), {&data}, {&d, &e}), "ok");
  EXPECT_EQ(d.values<int16_t>(), (std::vector<int16_t>{0, 1, 2, 5, 6, 7}));
}

TEST(Split, ErrorTexts) {
  const HostTensor data = HostTensor::filled(DataType::Float32, {5});
  const HostTensor scalar = HostTensor::filled(DataType::Float32, {});
  // The entries are refused for the sign of the second one, before their sum of 1 is compared with
  // the extent 5.
  const HostTensor neg = HostTensor::of<int64_t>({2}, {2, -1});
  HostTensor x = HostTensor::filled(DataType::Float32, {3});
  HostTensor y = HostTensor::filled(DataType::Float32, {3});
  HostTensor y2 = HostTensor::filled(DataType::Float32, {2});
  // Axis, sizes and num_outputs are constructor arguments, so each row carries a kernel of its
  // own.
  struct Case {
    SplitKernel kernel;
    std::vector<const HostTensor*> in;
    std::vector<HostTensor*> out;
    std::string text;
  };
  // The sizes are picked so that one rule fails at a time. [-2, 7] sums to the extent 5, so only
  // the sign check can refuse it; [5] also sums to 5 but gives one size for two outputs; [3, 3]
  // matches both output shapes but sums to 6. In the last row the first output fits [2] and the
  // second should have been [3].
  const std::vector<Case> cases = {
      {SplitKernel(0, std::nullopt, std::nullopt), {}, {&x},
       "Split: WHAT: expected 1..=2 inputs, got 0. WHY: Split takes `data` and an optional `split` tensor. HOW: "
       "connect `data` (and optionally a `split` int64 tensor)."},
      {SplitKernel(0, std::nullopt, std::nullopt), {&data}, {},
       "Split: WHAT: no output views. WHY: Split writes each chunk into a distinct executor-provided output. HOW: give "
       "the Split node one or more outputs."},
      {SplitKernel(0, std::nullopt, std::nullopt), {&scalar}, {&x},
       "Split: WHAT: input 0 is scalar (shape []). WHY: a scalar has no axis to split. HOW: provide a "
       "rank-1-or-higher input."},
      {SplitKernel(1, std::nullopt, std::nullopt), {&data}, {&x},
       "Split: WHAT: axis 1 is out of range for input shape [5] (rank 1). WHY: the axis must identify an existing "
       "dimension. HOW: use an axis in [-1, 1)."},
      {SplitKernel(0, std::nullopt, 3), {&data}, {&x, &y}, "Split: `num_outputs` must equal the positive output count "
                                                           "2, got 3"},
      {SplitKernel(0, std::nullopt, -1), {&data}, {&x, &y}, "Split: `num_outputs` must be positive, got -1"},
      {SplitKernel(0, std::nullopt, std::nullopt), {&data, &neg}, {&x, &y},
       "Split: WHAT: `split` entry -1 is negative. WHY: split sizes must be non-negative. HOW: provide non-negative "
       "split sizes."},
      {SplitKernel(0, std::vector<int64_t>{-2, 7}, std::nullopt), {&data}, {&x, &y},
       "Split: WHAT: `split` attribute entry -2 is negative. WHY: split sizes must be non-negative. HOW: provide "
       "non-negative split sizes."},
      {SplitKernel(0, std::vector<int64_t>{5}, std::nullopt), {&data}, {&x, &y},
       "Split: WHAT: resolved 1 split sizes but the node has 2 outputs. WHY: exactly one size is needed per output. "
       "HOW: align the split sizes / `num_outputs` with the output count."},
      {SplitKernel(0, std::vector<int64_t>{3, 3}, std::nullopt), {&data}, {&x, &y},
       "Split: WHAT: split sizes [3, 3] sum to 6, but axis 0 has extent 5. WHY: the chunks must cover the axis "
       "exactly once. HOW: make the split sizes sum to 5."},
      {SplitKernel(0, std::vector<int64_t>{2, 3}, std::nullopt), {&data}, {&y2, &y2},
       "Split: output 1 must have dtype Float32 and shape [3], got Float32[2]"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_kernel(c.kernel, c.in, c.out), exec_error(c.text));
}

}  // namespace
