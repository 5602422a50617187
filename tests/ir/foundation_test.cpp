// Element types, devices and the IR error texts.
#include <gtest/gtest.h>

#include "ir/device.h"
#include "ir/dtype.h"
#include "ir/error.h"
#include "ir/fault.h"

namespace tarnel_ir {
namespace {

// Pins the basic IR helpers to literal results: byte counts for packed element types, the ONNX
// number mapping, and the exact text of devices and errors. Most cases sit in tables whose rows
// are independent, so a failed row does not stop the next.
TEST(DataTypeTest, StorageBytes) {
  struct Case { DataType dt; uint64_t n; uint64_t bytes; };
  const Case cases[] = {
      {DataType::Int4, 3, 2},          {DataType::Uint2, 5, 2},      {DataType::Float4E2M1, 0, 0},
      {DataType::String, 1000, 0},     {DataType::Complex128, 2, 32}, {DataType::Float32, 3, 12},
      {DataType::Int2, 4, 1},          {DataType::Uint4, 1, 1},      {DataType::Float8E8M0, 7, 7},
      {DataType::Uint4, UINT64_MAX, (UINT64_MAX >> 1) + 1},
  };
  // Sub-byte types round up to whole bytes: five Uint2 elements are 10 bits, hence 2 bytes. The
  // UINT64_MAX row expects 2^63, which computing (n + 1) / 2 would miss because n + 1 wraps to 0.
  for (const auto& c : cases) EXPECT_EQ(storage_bytes(c.dt, c.n), c.bytes) << dtype_name(c.dt) << " x" << c.n;
}

// Undefined faults even for zero elements, and 2^61 Float64 elements need 2^64 bytes, one more
// than uint64_t holds. Both give the same text.
TEST(DataTypeTest, StorageBytesFaults) {
  for (auto [dt, n] : {std::pair{DataType::Undefined, uint64_t{0}}, std::pair{DataType::Float64, uint64_t{1} << 61}}) {
    try {
      storage_bytes(dt, n);
      ADD_FAILURE() << "no fault for " << dtype_name(dt);
    } catch (const Fault& f) {
      EXPECT_STREQ(f.what(), "storage_bytes overflow");
    }
  }
}

TEST(DataTypeTest, NamesFollowOnnxNumbering) {
  EXPECT_EQ(dtype_name(DataType::Float8E4M3FN), "Float8E4M3FN");
  EXPECT_EQ(dtype_name(*dtype_from_onnx(24)), "Float8E8M0");
  EXPECT_EQ(dtype_name(*dtype_from_onnx(26)), "Int2");
  EXPECT_FALSE(dtype_from_onnx(27).has_value());
  EXPECT_FALSE(dtype_from_onnx(-1).has_value());
}

TEST(DeviceTest, TextForms) {
  EXPECT_EQ(to_string(DeviceId{DeviceType(DeviceType::Custom, 7), 1}), "DeviceId { device_type: Custom(7), index: 1 }");
  EXPECT_EQ(to_string(DeviceId::cpu()), "DeviceId { device_type: Cpu, index: 0 }");
  EXPECT_TRUE(DeviceType(DeviceType::Mlx).is_host_accessible());
  EXPECT_FALSE(DeviceType(DeviceType::Cuda).is_host_accessible());
}

// Inside a validation list the domain is quoted and escaped, while UnsupportedOpset prints it
// bare. An empty shape prints as [].
TEST(IrErrorTest, Messages) {
  struct Case { IrError err; const char* text; };
  const Case cases[] = {
      {IrError::Validation{{GraphError::cycle_detected(), GraphError::dangling_node(NodeId(2))}},
       "graph validation failed: [CycleDetected, DanglingNode(NodeId(2))]"},
      {IrError::ShapeMismatch{{2, 3}, {}}, "shape mismatch: expected [2, 3], got []"},
      {IrError::BroadcastIncompatible{{2, 3}, {4}}, "broadcast incompatible: [2, 3] vs [4]"},
      {IrError::CycleDetected{}, "cycle detected in graph"},
      {IrError::UnknownValue{ValueId(5)}, "unknown value id: ValueId(5)"},
      {IrError::UnknownNode{NodeId(1)}, "unknown node id: NodeId(1)"},
      {IrError::UnsupportedOpset{"com.x", 3}, "unsupported opset: domain=com.x, version=3"},
      {IrError::Validation{{GraphError::invalid_opset_import("x\"y", 0)}},
       "graph validation failed: [InvalidOpsetImport { domain: \"x\\\"y\", version: 0 }]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.text);
}

}  // namespace
}  // namespace tarnel_ir
