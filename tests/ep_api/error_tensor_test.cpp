// EpError display texts and the tensor-view checks.
#include <gtest/gtest.h>

#include <vector>

#include "ep_api/error.h"
#include "ep_api/tensor.h"

namespace tarnel_ep_api {
namespace {

using tarnel_ir::DataType;

// Each row pairs an error with its exact message(), so rewording a text fails here. The IrError,
// WeightHandleError and MemoryError rows convert into EpError and expect the wrapped error's own
// text with no prefix, while execution() expects one.
TEST(EpErrorTest, DisplayTexts) {
  struct Case { EpError err; const char* text; };
  const Case cases[] = {
      {EpError::NoHandler{"com.microsoft", "MoE", 1}, "no EP handler for com.microsoft::MoE at opset 1 on any available device"},
      {EpError::execution("Add: boom"), "kernel execution failed: Add: boom"},
      // The binding's message names these stages; the error adds nothing.
      {EpError::compile("Floor: no kernel for Float64"), "Floor: no kernel for Float64"},
      {EpError::initialization("ZENDRA_CPU_DECODE_AFFINITY: bad"), "ZENDRA_CPU_DECODE_AFFINITY: bad"},
      {EpError::Panicked{}, "EP panicked during execution"},
      {EpError::PluginLoad{"/x/lib.so", "nope"}, "EP plugin load failed: /x/lib.so: nope"},
      {EpError::DeviceOom{10, 4}, "device OOM: requested 10 bytes, available 4"},
      {EpError::AlignmentMismatch{}, "allocation alignment mismatch"},
      {EpError::NotInitialized{}, "EP not initialized"},
      {EpError::UnknownContextSource{}, "no EP is registered for EPContext source key None"},
      {EpError::UnknownContextSource{"k\n"}, "no EP is registered for EPContext source key Some(\"k\\n\")"},
      {EpError::ContextUnsupported{"cpu"}, "EP cpu does not support EPContext save/load"},
      {EpError::DuplicateContextSource{"k", EpId{1}, EpId{2}},
       "duplicate EPContext source key \"k\": already registered to EpId(1), cannot re-register to EpId(2)"},
      {tarnel_ir::IrError(tarnel_ir::IrError::CycleDetected{}), "cycle detected in graph"},
      {WeightHandleError(WeightHandleError::MissingExternalRegion{}), "lazy weight requires at least one external mmap region"},
      {tarnel_memory_api::MemoryError(tarnel_memory_api::MemoryError::ReservationRefused{"host", "why", 1}),
       "cannot reserve 1 bytes of host memory: why"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.text);
}

// The rows drop one fault at a time to pin the order of the checks. The first view has a null
// pointer, mismatched ranks and offset 6 on a 4-byte type, yet only the null pointer may be
// reported; the second keeps the other two faults and must report the ranks.
TEST(TensorViewTest, ValidationOrderAndMessages) {
  const float data[4] = {};
  std::vector<uint64_t> d3{1, 2, 2}, s2{2, 1}, d2{2, 2};
  // A null err marks a view that must pass. dims and strides are spans over the vectors above, so
  // those vectors have to outlive the table.
  struct Case { const void* ptr; std::span<const uint64_t> dims, strides; DataType dt; uint64_t off; const char* err; };
  const Case cases[] = {
      {nullptr, d3, s2, DataType::Float32, 6, "invalid tensor view: data pointer is null"},
      {data, d3, s2, DataType::Float32, 6, "invalid tensor view: rank mismatch: shape has 3 dims but strides has 2"},
      {data, d2, s2, DataType::String, 0, "invalid tensor view: String dtype has no fixed-width raw layout"},
      {data, d2, s2, DataType::Float32, 6, "invalid tensor view: byte_offset 6 is not a multiple of element size 4"},
      {data, d2, s2, DataType::Uint8, 3, nullptr},
      {data, d2, s2, DataType::Int4, 3, nullptr},
      {data, d2, s2, DataType::Undefined, 3, nullptr},
  };
  for (const auto& c : cases) {
    TensorView v{TensorBacking::host(), c.dims, c.strides, c.ptr, c.off, tarnel_ir::DeviceId::cpu(), c.dt};
    auto r = v.validate();
    if (c.err) {
      // ASSERT leaves the test here if validation passed, so error() is not read on a success.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

// Strides count elements, and the packed ones for {2, 1, 3} are {3, 3, 1}. Extents of 1 and 0 get
// no exemption: stride 7 on the extent of 1 breaks contiguity, and {3, 0} needs an outer stride of
// 0 * 1 = 0.
TEST(TensorViewTest, ContiguityNumelByteSize) {
  struct Case { std::vector<uint64_t> dims, strides; bool contiguous; uint64_t numel; };
  const Case cases[] = {
      {{}, {}, true, 1},
      {{2, 1, 3}, {3, 7, 1}, false, 6},
      {{2, 1, 3}, {3, 3, 1}, true, 6},
      {{3, 0}, {1, 1}, false, 0},
      {{3, 0}, {0, 1}, true, 0},
      {{4}, {2}, false, 4},
  };
  // One float backs shapes of up to six elements, so the calls below must answer from the view's
  // metadata without reading data.
  const float x = 0;
  for (const auto& c : cases) {
    TensorView v{TensorBacking::host(), c.dims, c.strides, &x, 0, tarnel_ir::DeviceId::cpu(), DataType::Float32};
    EXPECT_EQ(v.is_contiguous(), c.contiguous);
    EXPECT_EQ(v.numel(), c.numel);
    // The size counts elements, not the span they stretch over: {4} with stride 2 gives 16 bytes.
    EXPECT_EQ(v.byte_size(), c.numel * 4);
  }
  // With no dims there is one element, but String has no fixed width, so the size is 0 and
  // validate() is what reports the problem.
  TensorView s{TensorBacking::host(), {}, {}, &x, 0, tarnel_ir::DeviceId::cpu(), DataType::String};
  EXPECT_EQ(s.byte_size(), 0u);
  EXPECT_FALSE(s.validate().has_value());
}

}  // namespace
}  // namespace tarnel_ep_api
