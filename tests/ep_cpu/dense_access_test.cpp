// Dense copies in and out of views, in-place slices, and their messages.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ep_cpu/kernels/dense_access.h"
#include "ir/text.h"
#include "test_views.h"

namespace tarnel_ep_cpu::kernels {
namespace {

using tarnel_ep_api::EpError;
using tarnel_test::ViewSpec;

// Takes a result of whatever value type, since it only asks whether there is a value. A success
// becomes "(ok)", so an unexpected success shows up as a readable mismatch against the expected
// message.
std::string err(const auto& r) { return r.has_value() ? std::string("(ok)") : r.error().message(); }

TEST(DenseAccessTest, ElemSize) {
  struct Case { DataType dt; uint64_t width; };
  const Case cases[] = {{DataType::Float32, 4},   {DataType::Uint32, 4},    {DataType::BFloat16, 2},
                        {DataType::Complex64, 8}, {DataType::Complex128, 16}, {DataType::Float8E8M0, 1},
                        {DataType::Bool, 1},      {DataType::Uint64, 8}};
  for (const Case& c : cases) EXPECT_EQ(elem_size(c.dt).value(), c.width) << c.dt;
  // These have no whole number of bytes per element: the small types pack several elements into a
  // byte, and strings and undefined have no width at all.
  for (DataType dt : {DataType::Int4, DataType::Uint2, DataType::Float4E2M1, DataType::String, DataType::Undefined}) {
    auto r = elem_size(dt);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<EpError::InvalidTensorView>());
    EXPECT_EQ(r.error().message(), tarnel_ir::cat("invalid tensor view: dtype ", dt, " has no fixed-width byte layout"));
  }
}

// The same values through a contiguous view (block copy) and a transposed
// one (walk) come out in row-major order, for bytes and for f32.
TEST(DenseAccessTest, ReadsContiguousAndStrided) {
  const float m[6] = {1, 2, 3, 4, 5, 6};  // 2x3
  ViewSpec dense({2, 3}, m, DataType::Float32);
  // Strides count elements. With {1, 3}, element (i, j) lies at i + 3j, so the second row reads
  // offsets 1 and 4, the values 2 and 5.
  ViewSpec transposed({3, 2}, {1, 3}, m, DataType::Float32);
  EXPECT_EQ(to_dense_f32(dense.in()).value(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(to_dense_f32(transposed.in()).value(), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  auto bytes = to_dense_bytes(transposed.in()).value();
  ASSERT_EQ(bytes.size(), 24u);
  float back[6];
  std::memcpy(back, bytes.data(), 24);
  EXPECT_EQ(back[1], 4.0f);
  EXPECT_EQ(back[5], 6.0f);

  const double scalar[2] = {0.0, -2.5};
  // The last argument is a byte offset, so 8 skips one double and the view sees -2.5. A shape
  // without dimensions still holds one element, hence 8 bytes rather than none.
  ViewSpec rank0({}, {}, scalar, DataType::Float64, 8);
  auto b0 = to_dense_bytes(rank0.in()).value();
  ASSERT_EQ(b0.size(), 8u);
  EXPECT_EQ(std::memcmp(b0.data(), &scalar[1], 8), 0);

  ViewSpec empty_half({2, 0}, m, DataType::Float16);
  EXPECT_TRUE(to_dense_bytes(empty_half.in()).value().empty());

  ViewSpec ints({3}, m, DataType::Int32);
  EXPECT_EQ(err(to_dense_f32(ints.in())), "invalid tensor view: f32 kernel input requires Float32, got Int32");
  // The type is wrong here as well, so the message shows that the null pointer is checked before
  // the dtype.
  ViewSpec null_view({3}, nullptr, DataType::Int32);
  EXPECT_EQ(err(to_dense_f32(null_view.in())), "invalid tensor view: data pointer is null");
}

TEST(DenseAccessTest, ToDenseI64) {
  const int32_t i32[4] = {-1, 7, INT32_MIN, 3};
  // Strides {1, 2} visit offsets 0, 2, 1, 3, which moves INT32_MIN ahead of 7. Negative values
  // must keep their sign when widened.
  ViewSpec v32({2, 2}, {1, 2}, i32, DataType::Int32);
  EXPECT_EQ(to_dense_i64(v32.in()).value(), (std::vector<int64_t>{-1, INT32_MIN, 7, 3}));
  const int64_t i64[3] = {INT64_MIN, 0, INT64_MAX};
  ViewSpec v64({3}, i64, DataType::Int64);
  EXPECT_EQ(to_dense_i64(v64.in()).value(), (std::vector<int64_t>{INT64_MIN, 0, INT64_MAX}));

  const float f[1] = {1.0f};
  // An empty tensor is accepted whatever its dtype, here Float32, while the same type with one
  // element is refused just below.
  ViewSpec empty_f32({0}, f, DataType::Float32);
  EXPECT_TRUE(to_dense_i64(empty_f32.in()).value().empty());
  ViewSpec f32({1}, f, DataType::Float32);
  EXPECT_EQ(err(to_dense_i64(f32.in())), "invalid tensor view: index tensor must be Int64 or Int32, got Float32");
}

TEST(DenseAccessTest, WritesContiguousAndStrided) {
  std::vector<float> dst(6, 0.0f);
  // Reverses the transposed read: the second value, 4, belongs to (0, 1) and lands at offset 3,
  // which restores the 2x3 order.
  ViewSpec transposed({3, 2}, {1, 3}, dst.data(), DataType::Float32);
  const std::vector<float> vals{1, 4, 2, 5, 3, 6};
  ASSERT_TRUE(write_dense_f32(transposed.out(), vals).has_value());
  EXPECT_EQ(dst, (std::vector<float>{1, 2, 3, 4, 5, 6}));

  std::vector<int32_t> ints(6, 0);
  // Stride 2 touches offsets 0, 2 and 4. The zeros between them must survive, so a block copy
  // would be wrong here.
  ViewSpec strided({3}, {2}, ints.data(), DataType::Int32);
  const int32_t src[3] = {10, 20, 30};
  std::vector<uint8_t> bytes(12);
  std::memcpy(bytes.data(), src, 12);
  ASSERT_TRUE(write_dense_bytes(strided.out(), bytes).has_value());
  EXPECT_EQ(ints, (std::vector<int32_t>{10, 0, 20, 0, 30, 0}));
  ViewSpec dense({3}, ints.data(), DataType::Int32);
  ASSERT_TRUE(write_dense_bytes(dense.out(), bytes).has_value());
  // Was 0 after the strided write; the dense write now fills offsets 0 to 2 without gaps.
  EXPECT_EQ(ints[1], 20);
}

TEST(DenseAccessTest, WriteErrorsLeaveTheOutputAlone) {
  std::vector<float> dst(6, 9.0f);
  ViewSpec out23({2, 3}, dst.data(), DataType::Float32);
  const std::vector<float> four(4, 1.0f);
  auto r = write_dense_f32(out23.out(), four);
  EXPECT_TRUE(!r.has_value() && r.error().is<EpError::Execution>());
  EXPECT_EQ(err(r), "kernel execution failed: output element count 6 does not match produced 4");

  // Four values for three elements would fail the count check too, so getting the dtype message
  // fixes the order of the two checks.
  ViewSpec as_i32({3}, dst.data(), DataType::Int32);
  EXPECT_EQ(err(write_dense_f32(as_i32.out(), four)),
            "invalid tensor view: f32 kernel output requires Float32, got Int32");
  const std::vector<uint8_t> eleven(11, 0);
  auto b = write_dense_bytes(as_i32.out(), eleven);
  EXPECT_TRUE(!b.has_value() && b.error().is<EpError::Execution>());
  EXPECT_EQ(err(b), "kernel execution failed: output byte count 12 does not match produced 11");

  ViewSpec int4({4}, dst.data(), DataType::Int4);
  EXPECT_EQ(err(write_dense_bytes(int4.out(), eleven)),
            "invalid tensor view: dtype Int4 has no fixed-width byte layout");
  // Every write above failed, and since the checks come before the first store, no element may
  // have changed.
  for (float x : dst) EXPECT_EQ(x, 9.0f);

  ViewSpec empty({0, 3}, dst.data(), DataType::Float32);
  EXPECT_TRUE(write_dense_f32(empty.out(), {}).has_value());
  EXPECT_TRUE(write_dense_bytes(empty.out(), {}).has_value());
}

TEST(DenseAccessTest, InPlaceSlices) {
  alignas(8) uint8_t u8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ViewSpec rank0({}, {}, u8, DataType::Uint8, 3);
  auto one = contiguous_u8_slice(rank0.in()).value();
  ASSERT_EQ(one.size(), 1u);
  // Comparing addresses rather than values proves that the slice points into the caller's buffer
  // and is not a copy, so it is valid only as long as that buffer.
  EXPECT_EQ(one.data(), u8 + 3);

  const float f[6] = {1, 2, 3, 4, 5, 6};
  ViewSpec dense({2, 3}, f, DataType::Float32);
  auto s = contiguous_f32_slice(dense.in()).value();
  EXPECT_EQ(s.data(), f);
  EXPECT_EQ(s.size(), 6u);
  ViewSpec mlx({2, 3}, f, DataType::Float32);
  // An Mlx tensor counts as host-accessible and can be sliced in place, unlike the Cuda one in the
  // error cases below.
  mlx.device = tarnel_ir::DeviceId{tarnel_ir::DeviceType::Mlx, 1};
  EXPECT_TRUE(contiguous_f32_slice(mlx.in()).has_value());
}

TEST(DenseAccessTest, InPlaceSliceErrors) {
  const float f[6] = {};
  const uint64_t big = 1ull << 32;
  ViewSpec transposed({3, 2}, {1, 3}, f, DataType::Float32);
  ViewSpec cuda({6}, f, DataType::Float32);
  cuda.device = tarnel_ir::DeviceId{tarnel_ir::DeviceType::Cuda, 0};
  // Views whose extents are absurd but whose strides are dense: nothing is
  // read, only the size checks run.
  ViewSpec wraps({big, big}, {big, 1}, f, DataType::Float32);
  // 2^61 floats take 2^63 bytes, one more than the signed size limit of 2^63 - 1. One element
  // fewer takes 2^63 - 4 bytes and is accepted.
  ViewSpec f32_too_big({1ull << 61}, f, DataType::Float32);
  ViewSpec f32_just_fits({(1ull << 61) - 1}, f, DataType::Float32);
  ViewSpec u8_too_big({1ull << 63}, f, DataType::Uint8);
  ViewSpec u8_wraps({big, big}, {big, 1}, f, DataType::Uint8);
  ViewSpec u8_cuda({6}, f, DataType::Uint8);
  u8_cuda.device = cuda.device;

  // The flag picks the u8 or the f32 slice, and a null message means that the call must succeed.
  // The last two rows pass a view of the wrong type that is also strided or on a device, which
  // shows that the dtype is checked first.
  struct Case { const ViewSpec* v; bool u8; const char* msg; };
  const Case cases[] = {
      {&transposed, false, "direct f32 slice requires a contiguous host-accessible tensor"},
      {&cuda, false, "direct f32 slice requires a contiguous host-accessible tensor"},
      {&wraps, false, "direct f32 slice element count overflow"},
      {&f32_too_big, false, "direct f32 slice byte count overflow or exceeds isize::MAX"},
      {&f32_just_fits, false, nullptr},
      {&u8_too_big, true, "direct u8 slice exceeds isize::MAX"},
      {&u8_wraps, true, "direct u8 slice element count overflow"},
      {&u8_cuda, true, "direct u8 slice requires a contiguous host-accessible tensor"},
      {&transposed, true, "u8 kernel input requires Uint8, got Float32"},
      {&u8_cuda, false, "f32 kernel input requires Float32, got Uint8"},
  };
  for (const Case& c : cases) {
    std::string got = c.u8 ? err(contiguous_u8_slice(c.v->in())) : err(contiguous_f32_slice(c.v->in()));
    EXPECT_EQ(got, c.msg ? std::string("invalid tensor view: ") + c.msg : "(ok)");
  }
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels
