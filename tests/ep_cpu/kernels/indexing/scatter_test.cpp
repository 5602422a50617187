// ScatterND and ScatterElements: duplicate targets under every reduction and
// element type, the wrapping, NaN and signed-zero rules of the combining step,
// the tuple and extent forms, Bool data and Int32 indices where they are
// accepted, and the failure texts with the output left untouched.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "ep_cpu/kernels/indexing/scatter.h"
#include "indexing_test_util.h"

namespace {

using namespace tarnel_test;
using tarnel_ep_cpu::kernels::indexing::scatter_combine;
using tarnel_ep_cpu::kernels::indexing::ScatterElementsFactory;
using tarnel_ep_cpu::kernels::indexing::ScatterElementsKernel;
using tarnel_ep_cpu::kernels::indexing::ScatterNDFactory;
using tarnel_ep_cpu::kernels::indexing::ScatterNDKernel;
using R = tarnel_ep_cpu::kernels::indexing::ScatterReduction;

// Exercises ScatterND and ScatterElements as whole kernels and scatter_combine, the step that
// merges one update into one target, on its own. Typed tests build their operands from doubles
// through v, so one table of cases serves every element type. Value tests read the output through
// run_into or from the tensor itself, while failure tests compare outcome texts and check in
// places that a sentinel-filled output was not written. The last test reads the reduction
// attribute through the factories.
template <class T>
T v(double x) {
  if constexpr (kIsHalf<T>) {
    // Half types have no plain cast from double here, so the value goes through f32; the small
    // whole numbers used in these tests lose nothing on the way.
    return T::from_f32(static_cast<float>(x));
  } else {
    return static_cast<T>(x);
  }
}

// An empty fixture is enough: the element type is the only thing that varies between the typed
// instances.
template <class T>
class ScatterDuplicates : public ::testing::Test {};
TYPED_TEST_SUITE(ScatterDuplicates, NumericTypes);

// Two updates of one target: none keeps the second, a reduction folds both
// in order. ScatterND reaches the target by a tuple and by its negative twin;
// ScatterElements by two update positions of one column.
TYPED_TEST(ScatterDuplicates, EveryReductionFoldsInOrder) {
  using T = TypeParam;
  struct Case {
    R r;
    // Base sits where folding order and operation show. Max from 6 ignores 5 and then takes 7; Min
    // from 6 takes 5 and then ignores 7; Mul from 1 gives 1 * 5 * 7 = 35, which still fits an
    // eight-bit type.
    double base, want;
  };
  // Target starts at `base`, then receives 5 and 7.
  const Case cases[] = {{R::None, 0, 7}, {R::Add, 0, 12}, {R::Mul, 1, 35}, {R::Max, 6, 7}, {R::Min, 6, 5}};
  for (const Case& c : cases) {
    // Dense operands are updated in the output itself, strided ones in a copy.
    for (Layout l : {Layout::Dense, Layout::EveryOther}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(c.r) << " " << layout_name(l));
      auto data = make_tensor<T>({4}, {v<T>(2), v<T>(c.base), v<T>(3), v<T>(4)}, l);
      // Two tuples of length 1 over an extent of 4: -3 + 4 = 1, so both reach element 1.
      auto idx = i64({2, 1}, {1, -3});
      auto upd = make_tensor<T>({2}, {v<T>(5), v<T>(7)}, l);
      auto got = run_into<T>(ScatterNDKernel(c.r), {4}, l, *data, *idx, *upd);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(same_value(got->at(1), v<T>(c.want))) << show(got->at(1));
      // Elements outside the target must come through from data unchanged.
      EXPECT_TRUE(same_value(got->at(0), v<T>(2)) && same_value(got->at(3), v<T>(4)));

      auto d2 = make_tensor<T>({2, 2}, {v<T>(c.base), v<T>(1), v<T>(1), v<T>(1)}, l);
      // Along axis 0 with extent 2, -2 wraps to 0, so both updates of column 0 hit element (0, 0).
      // Column 1 has no update because indices are only one column wide.
      auto i2 = i64({2, 1}, {0, -2});
      auto u2 = dense<T>({2, 1}, {v<T>(5), v<T>(7)});
      got = run_into<T>(ScatterElementsKernel(0, c.r), {2, 2}, Layout::Dense, *d2, *i2, *u2);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(same_value(got->at(0), v<T>(c.want))) << show(got->at(0));
    }
  }
}

// The output may be the data's own memory.
TEST(ScatterND, UpdatesInPlace) {
  auto data = dense<float>({3, 2}, {1, 2, 3, 4, 5, 6});
  auto idx = i64({1, 1}, {1});
  auto upd = dense<float>({1, 2}, {10, 20});
  // Data is passed as input and output at once. The single tuple {1} names row 1, so 3 + 10 and 4
  // + 20 are stored and the other rows keep their values.
  ASSERT_EQ(outcome(ScatterNDKernel(R::Add), {data->spec.in(), idx->spec.in(), upd->spec.in()}, {data->spec.out()}),
            "ok");
  EXPECT_EQ(data->logical(), (std::vector<float>{1, 2, 13, 24, 5, 6}));
}

TEST(ScatterCombine, WrapNaNAndSignedZeroRules) {
  // Integer results wrap modulo the type's width: 127 + 1 = 128 becomes -128, and 16 * 16 = 256
  // becomes 0.
  EXPECT_EQ(scatter_combine<int8_t>(R::Add, 127, 1), -128);
  EXPECT_EQ(scatter_combine<uint8_t>(R::Mul, 16, 16), 0);
  // 65535 * 65535 = 4294836225, which leaves 1 modulo 65536. In plain C++ uint16_t operands
  // promote to int, where this product overflows 32 bits, so the multiplication has to be done in
  // a wide enough unsigned type.
  EXPECT_EQ(scatter_combine<uint16_t>(R::Mul, 65535, 65535), 1);
  // The true product is 2^63, one more than int64_t can hold, so it wraps back to the minimum.
  EXPECT_EQ(scatter_combine<int64_t>(R::Mul, std::numeric_limits<int64_t>::min(), -1), std::numeric_limits<int64_t>::min());
  // Holds only with an unsigned comparison; as a signed value the same bits are -1 and 0 would
  // win.
  EXPECT_EQ(scatter_combine<uint32_t>(R::Max, 4294967295u, 0), 4294967295u);
  EXPECT_EQ(scatter_combine<int32_t>(R::Min, -5, 3), -5);
  // NaN on either side, any sign or payload, gives the positive quiet NaN.
  const float snan = std::bit_cast<float>(0xFF800001u);
  for (R r : {R::Max, R::Min}) {
    // A NaN never compares equal to itself, so results are compared as bits, which also pins sign
    // and payload.
    EXPECT_EQ(std::bit_cast<uint32_t>(scatter_combine<float>(r, snan, 1.0f)), 0x7FC00000u);
    EXPECT_EQ(std::bit_cast<uint32_t>(scatter_combine<float>(r, 1.0f, -std::nanf(""))), 0x7FC00000u);
    EXPECT_EQ(std::bit_cast<uint64_t>(scatter_combine<double>(r, std::nan(""), 1.0)), 0x7FF8000000000000u);
    EXPECT_EQ(scatter_combine<tarnel_ir::f16>(r, tarnel_ir::f16::from_bits(0xFE01), v<tarnel_ir::f16>(1)).bits, 0x7E00);
    EXPECT_EQ(scatter_combine<tarnel_ir::bf16>(r, v<tarnel_ir::bf16>(1), tarnel_ir::bf16::from_bits(0xFF81)).bits,
              0x7FC0);
  }
  // Equal values (also +0 against -0) store the update.
  EXPECT_TRUE(std::signbit(scatter_combine<float>(R::Max, 0.0f, -0.0f)));
  EXPECT_FALSE(std::signbit(scatter_combine<double>(R::Min, -0.0, 0.0)));
  // Half types compute in f32 and round once; none copies bits, NaN payloads too.
  EXPECT_EQ(scatter_combine<tarnel_ir::f16>(R::Add, v<tarnel_ir::f16>(65504), v<tarnel_ir::f16>(65504)).bits, 0x7C00);
  // The update's bits come back unchanged, whereas Max and Min above turn the same 0xFF81 into
  // 0x7FC0.
  EXPECT_EQ(scatter_combine<tarnel_ir::bf16>(R::None, v<tarnel_ir::bf16>(1), tarnel_ir::bf16::from_bits(0xFF81)).bits,
            0xFF81);
}

TEST(ScatterND, TupleAndExtentForms) {
  auto data = dense<float>({2, 3}, {1, 2, 3, 4, 5, 6});
  // One empty tuple: the whole tensor combined once.
  auto empty_tuple = i64({0}, {});
  // A tuple of length 0 indexes no dimension, so its slice is all of data and updates must have
  // the full shape [2, 3].
  auto whole = dense<float>({2, 3}, {10, 20, 30, 40, 50, 60});
  auto got = run_into<float>(ScatterNDKernel(R::Add), {2, 3}, Layout::Dense, *data, *empty_tuple, *whole);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<float>{11, 22, 33, 44, 55, 66}));
  // No tuples: the data unchanged, no index looked at.
  auto no_tuples = i64({0, 2}, {});
  // Indices of shape [0, 2] hold no tuples, and tuples of length 2 use up both data dimensions,
  // leaving updates the shape [0].
  auto no_updates = dense<float>({0}, {});
  got = run_into<float>(ScatterNDKernel(R::None), {2, 3}, Layout::Dense, *data, *no_tuples, *no_updates);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data->logical());
  // Rank-0 data accepts only empty tuples.
  auto scalar = dense<float>({}, {3});
  auto one = dense<float>({}, {4});
  got = run_into<float>(ScatterNDKernel(R::Mul), {}, Layout::Dense, *scalar, *empty_tuple, *one);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<float>{12}));
  // A zero slice still has its indices checked.
  auto zero_slice = dense<float>({3, 0}, {});
  // Extent 3 allows indices up to 2, so 3 is the first one past the end. No element would be
  // written, yet the call must still fail.
  auto bad = i64({1, 1}, {3});
  auto no_slice = dense<float>({1, 0}, {});
  auto out = zeroed<float>({3, 0});
  EXPECT_EQ(outcome(ScatterNDKernel(R::None), {zero_slice->spec.in(), bad->spec.in(), no_slice->spec.in()},
                    {out->spec.out()}),
            kExec + "ScatterND: index 3 out of range at tuple dimension 0");
}

TEST(ScatterElements, LongerIndicesAlongTheAxisBoolDataAndInt32Indices) {
  // Five update rows into two data rows, in order.
  auto data = dense<int32_t>({2, 3}, {0, 0, 0, 0, 0, 0});
  // Indices may be longer than data along the scatter axis, here 5 rows against 2. Column 0 sends
  // updates 1, 7 and 13 to row 0, giving 21, and 4 and 10 to row 1, giving 14.
  auto idx = i64({5, 3}, {0, 1, 0, 1, 1, 1, 0, 0, 0, 1, 0, 1, 0, 1, 1});
  auto upd = dense<int32_t>({5, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  auto got = run_into<int32_t>(ScatterElementsKernel(0, R::Add), {2, 3}, Layout::Dense, *data, *idx, *upd);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<int32_t>{21, 19, 12, 14, 21, 33}));
  // Bool data moves as bytes under None; Int32 indices are widened.
  auto flags = bools({2, 2}, {1, 0, 0, 1});
  // Column 0 goes to row 1 and column 1 to row 0, since -2 + 2 = 0. The flags 1 0 / 0 1 therefore
  // become 1 1 / 0 1.
  auto i32 = dense<int32_t>({1, 2}, {1, -2});
  auto vals = bools({1, 2}, {0, 1});
  // The fill of 7 appears in neither data nor updates, so an element the kernel failed to write
  // would show.
  auto out = bools({2, 2}, {7, 7, 7, 7});
  ASSERT_EQ(outcome(ScatterElementsKernel(0, R::None), {flags->spec.in(), i32->spec.in(), vals->spec.in()},
                    {out->spec.out()}),
            "ok");
  // Raw storage is compared, so the bytes themselves are pinned: four elements and one trailing
  // byte that reads 0.
  EXPECT_EQ(out->storage, (std::vector<uint8_t>{1, 1, 0, 1, 0}));
  // Bool is accepted only while nothing has to be combined; the same operands are refused under
  // Max. Only the start of the text is compared.
  EXPECT_TRUE(outcome(ScatterElementsKernel(0, R::Max), {flags->spec.in(), i32->spec.in(), vals->spec.in()},
                      {out->spec.out()})
                  .starts_with(kExec + "ScatterElements: unsupported element type Bool (W"));
}

TEST(Scatter, FailuresLeaveTheOutputUntouched) {
  auto data = dense<float>({2, 2}, {1, 2, 3, 4});
  // The first tuple is valid, so a kernel that checked each index just before writing would
  // already have changed the output.
  auto i64_ok = i64({2, 1}, {0, 2});  // the second tuple is out of range
  auto i32 = dense<int32_t>({1, 1}, {0});
  auto u_nd = dense<float>({2, 2}, {5, 6, 7, 8});
  auto u_bad = dense<float>({2, 3}, std::vector<float>(6));
  auto u16 = dense<tarnel_ir::f16>({2, 2}, std::vector<tarnel_ir::f16>(4));
  auto flags = bools({2, 2}, {0, 0, 0, 0});
  auto scalar = dense<float>({}, {1});
  auto out = make_tensor<float>({2, 2}, {-1, -1, -1, -1}, Layout::Dense);
  auto out3 = zeroed<float>({3, 2});
  // Runs ScatterND without reduction. The calls after the first reuse i64_ok with its bad index
  // yet report type or shape errors, so those checks come before the index range check.
  auto nd = [&](const TensorView& d, const TensorView& i, const TensorView& u, const TensorMut& o) {
    return outcome(ScatterNDKernel(R::None), {d, i, u}, {o});
  };
  EXPECT_EQ(nd(data->spec.in(), i64_ok->spec.in(), u_nd->spec.in(), out->spec.out()),
            kExec + "ScatterND: index 2 out of range at tuple dimension 0");
  // The -1 fill must survive the failed call in full.
  EXPECT_EQ(out->logical(), std::vector<float>(4, -1.0f));
  // ScatterND refuses Bool data even without a reduction, unlike ScatterElements. Updates and
  // output are Float32 here, so the element type is reported ahead of the dtype mismatch.
  EXPECT_TRUE(nd(flags->spec.in(), i64_ok->spec.in(), u_nd->spec.in(), out->spec.out())
                  .starts_with(kExec + "ScatterND: unsupported element type Bool"));
  // ScatterND takes Int64 indices only, whereas ScatterElements also widens Int32.
  EXPECT_EQ(nd(data->spec.in(), i32->spec.in(), u_nd->spec.in(), out->spec.out()),
            kExec + "ScatterND: indices must be Int64");
  EXPECT_EQ(nd(data->spec.in(), i64_ok->spec.in(), u16->spec.in(), out->spec.out()),
            kExec + "ScatterND: data, updates, and output must share a dtype");
  // The temporary tensor lives until the end of the full expression, so its view stays valid
  // during the call.
  EXPECT_EQ(nd(data->spec.in(), i64({}, {0})->spec.in(), u_nd->spec.in(), out->spec.out()),
            kExec + "ScatterND: indices must have rank at least 1");
  EXPECT_EQ(nd(data->spec.in(), i64_ok->spec.in(), u_nd->spec.in(), out3->spec.out()),
            kExec + "ScatterND: output shape must match data");
  EXPECT_EQ(nd(data->spec.in(), i64({1, 3}, {0, 0, 0})->spec.in(), u_nd->spec.in(), out->spec.out()),
            kExec + "ScatterND: index tuple length 3 exceeds data rank 2");
  // The required shape is the indices shape without its last dimension, [2], followed by the data
  // dimensions the tuple leaves over, [2].
  EXPECT_EQ(nd(data->spec.in(), i64_ok->spec.in(), u_bad->spec.in(), out->spec.out()),
            kExec + "ScatterND: updates shape [2, 3] must be [2, 2]");

  auto el = [&](int64_t axis, const TensorView& d, const TensorView& i, const TensorView& u, const TensorMut& o) {
    return outcome(ScatterElementsKernel(axis, R::None), {d, i, u}, {o});
  };
  // With extent 2 the lowest valid index is -2, so -3 fails, but only after the valid 0 at the
  // first position.
  auto idx = i64({1, 2}, {0, -3});
  auto upd = dense<float>({1, 2}, {5, 6});
  EXPECT_EQ(el(1, data->spec.in(), idx->spec.in(), upd->spec.in(), out->spec.out()),
            kExec + "ScatterElements: index -3 out of range at axis 1");
  EXPECT_EQ(out->logical(), std::vector<float>(4, -1.0f));
  EXPECT_EQ(el(0, data->spec.in(), idx->spec.in(), u_nd->spec.in(), out->spec.out()),
            kExec + "ScatterElements: indices and updates must have equal rank and shape");
  // Rank-0 data has no dimensions, so even axis 0 is out of range.
  EXPECT_EQ(el(0, scalar->spec.in(), i64({}, {0})->spec.in(), scalar->spec.in(), zeroed<float>({})->spec.out()),
            kExec + "ScatterElements: axis out of range");
  // The extent limit applies to dimensions other than the scatter axis: 3 index rows against 2
  // data rows fail on axis 0 because the scatter runs along axis 1.
  EXPECT_EQ(el(1, data->spec.in(), i64({3, 1}, {0, 0, 0})->spec.in(), dense<float>({3, 1}, {1, 1, 1})->spec.in(),
               out->spec.out()),
            kExec + "ScatterElements: indices dimension 3 exceeds data dimension 2 at axis 0");
  EXPECT_EQ(el(0, data->spec.in(), dense<float>({1, 2}, {0, 0})->spec.in(), upd->spec.in(), out->spec.out()),
            kExec + "ScatterElements: indices must be Int64 or Int32");
  EXPECT_EQ(el(0, data->spec.in(), idx->spec.in(), upd->spec.in(), out3->spec.out()),
            kExec + "ScatterElements: output shape must match data");
}

TEST(Scatter, ReductionAttribute) {
  // Returns the parsed reduction as its enum number in text, or the creation error, so both kinds
  // of result fit one string comparison.
  auto reduction = [](const Attrs& a) -> std::string {
    auto k = build<ScatterElementsFactory>(a);
    if (!k) return k.error().message();
    return std::to_string(static_cast<int>((*k)->as<ScatterElementsKernel>()->reduction()));
  };
  EXPECT_EQ(reduction({}), "0");
  EXPECT_EQ(reduction({{"reduction", text_attr("none")}}), "0");
  EXPECT_EQ(reduction({{"reduction", text_attr("mul")}}), "2");
  EXPECT_EQ(reduction({{"reduction", text_attr("min")}}), "4");
  // An attribute of the wrong kind is treated as absent: the integer 1 gives the default 0, not
  // the reduction numbered 1.
  EXPECT_EQ(reduction({{"reduction", int_attr(1)}}), "0");
  EXPECT_EQ(reduction({{"reduction", text_attr("Add")}}), kExec + "ScatterElements: unsupported reduction \"Add\"");
  // Names match exactly, and a refused name is quoted with its quote mark and newline escaped,
  // which keeps the message on one line.
  EXPECT_EQ(build<ScatterNDFactory>({{"reduction", text_attr("sum\"\n")}}).error().message(),
            kExec + "ScatterND: unsupported reduction \"sum\\\"\\n\"");
  EXPECT_EQ(kernel<ScatterNDFactory>({{"reduction", text_attr("max")}})->as<ScatterNDKernel>()->reduction(), R::Max);
}

}  // namespace
