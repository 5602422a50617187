// Our declaration of the host ABI against the real 1.30 host.
#include <gtest/gtest.h>

#include <cstddef>

#include "host_api/ort_api.h"
#include "host_harness/host.h"
#include "host_harness/models.h"

namespace tarnel_host_harness {
namespace {

namespace ort = zendra_ort_sys;

// The slots the binding names by number must be the ones it names by function.
static_assert(offsetof(ort::OrtApi, HardwareDevice_Type) == 307 * sizeof(void*));
static_assert(offsetof(ort::OrtApi, HardwareDevice_VendorId) == 308 * sizeof(void*));
static_assert(offsetof(ort::OrtApi, CreateKeyValuePairs) == 295 * sizeof(void*));
static_assert(offsetof(ort::OrtApi, ReleaseKeyValuePairs) == 300 * sizeof(void*));
static_assert(offsetof(ort::OrtApi, GetEpApi) == 317 * sizeof(void*));
static_assert(offsetof(ort::OrtApi, CreateMemoryInfo_V2) == 320 * sizeof(void*));
static_assert(offsetof(ort::OrtApi, ReleaseMemoryInfo) == 94 * sizeof(void*));
static_assert(offsetof(ort::OrtApi, GetAllocatorWithDefaultOptions) == 78 * sizeof(void*));
static_assert(offsetof(ort::OrtApi, ReleaseCustomOpDomain) == 101 * sizeof(void*));
static_assert(offsetof(ort::OrtEpApi, CreateEpDevice) == 0);
static_assert(offsetof(ort::OrtEpApi, EpDevice_AddAllocatorInfo) == 5 * sizeof(void*));
static_assert(offsetof(ort::OrtEpFactory, CreateDataTransfer) == 88);
static_assert(sizeof(ort::OrtApi) == 426 * sizeof(void*) && sizeof(ort::OrtEpApi) == 74 * sizeof(void*));

const Host& host() {
  static const Host* h = [] {
    auto r = Host::get();
    if (!r) ADD_FAILURE() << r.error();
    return r ? *r : nullptr;
  }();
  return *h;
}

TEST(HostAbi, LoadsTheReleasedHost) {
  auto h = Host::get();
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ((*h)->version(), "1.30.0");
  // Every version up to the host's own gives the one table, and no later one.
  EXPECT_EQ((*h)->base().GetApi(ort::kHostApiVersion), &(*h)->api());
  EXPECT_EQ((*h)->base().GetApi(1), &(*h)->api());
}

TEST(HostAbi, TableLengthsMatchTheBinary) {
  ASSERT_TRUE(Host::get()) << Host::get().error();
  // In the 1.30 binary the OrtApiBase table follows the last OrtApi slot, so a
  // table one slot too short or too long would not end where the base begins.
  const auto* api_end = reinterpret_cast<const char*>(&host().api()) + sizeof(ort::OrtApi);
  EXPECT_EQ(api_end, reinterpret_cast<const char*>(&host().base()));
  const void* const* slots = reinterpret_cast<const void* const*>(&host().ep_api());
  for (size_t i = 0; i < ort::kOrtEpApiSlotCount; ++i) EXPECT_NE(slots[i], nullptr) << "OrtEpApi slot " << i;
}

TEST(HostAbi, LaterSlotsReachTheirFunctions) {
  ASSERT_TRUE(Host::get()) << Host::get().error();
  const auto& api = host().api();
  // Slot 424 and ep slot 73 are a setter/getter pair added last: a round trip
  // through both proves the far ends of both tables.
  auto so = SessionOptions::create();
  ASSERT_TRUE(so) << so.error();
  const uint8_t model[4] = {1, 2, 3, 4};
  ASSERT_TRUE(
      host().check(api.SessionOptionsSetWeightlessSourceModelBuffer(so->get(), model, sizeof model), "set"));
  const void* data = nullptr;
  size_t size = 0;
  ASSERT_TRUE(host().check(
      host().ep_api().SessionOptionsGetWeightlessSourceModelBuffer(so->get(), &data, &size), "get"));
  EXPECT_EQ(data, model);
  EXPECT_EQ(size, sizeof model);
  EXPECT_NE(std::string(api.GetBuildInfoString()).find("f2c39fe2f"), std::string::npos);
}

// Element types 24-26: the host reads them in ONNX numbering (FLOAT8E8M0 takes
// a byte per element, UINT2 and INT2 a quarter byte) and reports them in its
// header's order, which element_type_from_report undoes.
TEST(HostAbi, ElementTypesGoInAsOnnxNumbersAndComeBackMapped) {
  ASSERT_TRUE(Host::get()) << Host::get().error();
  const auto& api = host().api();
  struct Case {
    ort::ONNXTensorElementDataType type;
    size_t bytes_for_8;
    int reported;
  } cases[] = {
      {ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT4, 4, 21},
      {ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT4, 4, 22},
      {ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT4E2M1, 4, 23},
      {ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E8M0, 8, 26},
      {ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT2, 2, 24},
      {ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT2, 2, 25},
      {ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16, 16, 16},
  };
  ort::OrtAllocator* alloc = nullptr;
  ASSERT_TRUE(host().check(api.GetAllocatorWithDefaultOptions(&alloc), "alloc"));
  for (const Case& c : cases) {
    const int64_t shape[] = {8};
    ort::OrtValue* raw = nullptr;
    ASSERT_TRUE(host().check(api.CreateTensorAsOrtValue(alloc, shape, 1, c.type, &raw), "create")) << c.type;
    OwnedValue value(raw);
    size_t bytes = 0;
    ASSERT_TRUE(host().check(api.GetTensorSizeInBytes(value.get(), &bytes), "size"));
    EXPECT_EQ(bytes, c.bytes_for_8) << "element type " << c.type;
    ort::ONNXTensorElementDataType back{};
    const int64_t* dims = nullptr;
    size_t rank = 0;
    ASSERT_TRUE(host().check(api.GetTensorElementTypeAndShapeDataReference(value.get(), &back, &dims, &rank),
                             "type"));
    EXPECT_EQ(back, c.reported) << "element type " << c.type;
    EXPECT_EQ(ort::element_type_from_report(back), c.type);
  }
}

// The same through a model: a session reports its input's type in header order
// and accepts a feed in ONNX numbering.
TEST(HostAbi, SessionsReportElementTypesInHeaderOrder) {
  auto env = Env::create();
  ASSERT_TRUE(env) << env.error();
  const auto& api = host().api();
  for (int type : {24, 25, 26}) {
    SCOPED_TRACE(type);
    auto c = build_model(
        "shape",
        {{"dtype", std::to_string(type)}, {"shape", "[3, 5]"}, {"opset", "25"}, {"ir_version", "11"}});
    ASSERT_TRUE(c) << c.error();
    auto session = make_session(*env, c->model);
    ASSERT_TRUE(session) << session.error();
    ort::OrtTypeInfo* info = nullptr;
    ASSERT_TRUE(host().check(api.SessionGetInputTypeInfo(session->get(), 0, &info), "type info"));
    const ort::OrtTensorTypeAndShapeInfo* tensor_info = nullptr;
    ort::ONNXTensorElementDataType reported{};
    ASSERT_TRUE(host().check(api.CastTypeInfoToTensorInfo(info, &tensor_info), "cast"));
    ASSERT_TRUE(host().check(api.GetTensorElementType(tensor_info, &reported), "element type"));
    api.ReleaseTypeInfo(info);
    EXPECT_EQ(ort::element_type_from_report(reported), type);
    auto out = session->run(c->data_sets[0].inputs);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(compare_outputs(*out, c->data_sets[0].outputs), "");
  }
}

}  // namespace
}  // namespace tarnel_host_harness
