// Reading a kernel context's inputs, obtaining outputs and scratch memory
// through the fake host.
#include "ep_plugin/kernel_ctx.h"

#include <gtest/gtest.h>

#include "fake_host.h"

namespace tarnel_ep_plugin::testing {
namespace {

using kernel_ctx::OwnedInput;
using tarnel_ir::DataType;
using tarnel_ir::DeviceId;
using tarnel_ir::DeviceType;

// Copies the list into a plain vector, so that a shape compares with a literal whether the input
// holds it inline or not.
std::vector<uint64_t> dims_of(const OwnedInput& in) { return {in.dims.begin(), in.dims.end()}; }
std::vector<uint64_t> strides_of(const OwnedInput& in) { return {in.strides.begin(), in.strides.end()}; }

TEST(KernelContextInputs, BoundUnboundScalarAndWideInputs) {
  FakeHost host;
  // Strides count elements, not bytes, in row-major order: for {2, 3} one step along axis 0 passes
  // 3 elements, so {3, 1} is expected below.
  FakeValue x = make_value<float>(kFloat, {2, 3}, std::vector<float>(6, 1.0f));
  FakeValue s = make_value<int64_t>(kInt64, {}, {5});
  // Ranks 8 and 9 lie on either side of what a dimension list holds inline, so both forms of
  // storage are read in one call.
  FakeValue r8 = make_value<float>(kFloat, {1, 1, 1, 1, 1, 1, 1, 2}, {1, 2});
  FakeValue r9 = make_value<float>(kFloat, {1, 1, 1, 1, 1, 1, 1, 1, 2}, {1, 2});
  FakeKernelContext ctx;
  // The null slot stands for an optional input left unbound. It keeps its place in the result, so
  // the inputs after it must still be found at their own indices.
  ctx.inputs = {&x, nullptr, &s, &r8, &r9};

  std::vector<OwnedInput> in;
  auto r = kernel_ctx::read_inputs_into(host.api, ctx.handle(), in);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(in.size(), 5u);
  EXPECT_EQ(dims_of(in[0]), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(strides_of(in[0]), (std::vector<uint64_t>{3, 1}));
  EXPECT_EQ(in[0].data, x.bytes.data());
  EXPECT_EQ(in[0].dtype, DataType::Float32);
  EXPECT_EQ(in[0].device, DeviceId::cpu());

  EXPECT_TRUE(in[1].dims.empty());  // unbound: no dims, null data, Float
  EXPECT_EQ(in[1].data, nullptr);
  EXPECT_EQ(in[1].dtype, DataType::Float32);

  EXPECT_TRUE(in[2].dims.empty());
  EXPECT_TRUE(in[2].strides.empty());
  EXPECT_EQ(in[2].dtype, DataType::Int64);

  EXPECT_TRUE(in[3].dims.is_inline());
  EXPECT_FALSE(in[4].dims.is_inline());
  EXPECT_FALSE(in[4].strides.is_inline());
  // The first stride is the product of all later extents, seven ones and the final 2.
  EXPECT_EQ(strides_of(in[4]).front(), 2u);
  // Counts the statuses still held from the fake host; anything above zero would be one the reader
  // forgot to release.
  EXPECT_EQ(host.live_statuses, 0);
}

// A provider whose tensors all live in host memory takes every input as Cpu 0
// without asking the host where it lives; others read the memory info.
TEST(KernelContextInputs, HostResidentInputsSkipTheMemoryInfo) {
  FakeHost host;
  FakeMemInfo cuda{"Cuda", 1, 1};
  FakeValue x = make_value<float>(kFloat, {2}, {1.0f, 2.0f});
  // The value keeps this Cuda memory info for both reads, so a Cpu result in the second one can't
  // have come from the host.
  x.mem = &cuda;
  FakeKernelContext ctx;
  ctx.inputs = {&x};
  std::vector<OwnedInput> in;
  ASSERT_TRUE(kernel_ctx::read_inputs_into(host.api, ctx.handle(), in));
  EXPECT_EQ(in[0].device, (DeviceId{DeviceType::Cuda, 1}));

  // The host now fails this call, so the second read can succeed only by leaving it out.
  host.failing = {"GetTensorMemoryInfo"};
  // Emptied first, so that what is checked below must come from the second read.
  in.clear();
  auto r = kernel_ctx::read_inputs_into(host.api, ctx.handle(), in, /*host_resident=*/true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(in[0].device, DeviceId::cpu());
  EXPECT_EQ(in[0].data, x.bytes.data());
  EXPECT_EQ(host.live_statuses, 0);
}

// A constant input's shape and type are read through the host once and kept
// while the host hands over the same memory; other inputs, and a constant in
// other memory, are read on every call.
TEST(KernelContextInputs, ConstantInputsAreReadOncePerMemory) {
  FakeHost host;
  FakeValue x = make_value<float>(kFloat, {2}, {1.0f, 2.0f});
  FakeValue c = make_value<int64_t>(kInt64, {3}, {1, 2, 3});
  FakeValue other = make_value<int64_t>(kInt64, {1}, {7});
  FakeKernelContext ctx;
  ctx.inputs = {&x, &c};
  // One flag for each input: input 0 may change between calls, input 1 is constant.
  kernel_ctx::ConstantInputs constants({false, true});
  std::vector<OwnedInput> in;
  // This first read, with the host still answering, is the one that stores the shape and type of c
  // for the calls that follow.
  ASSERT_TRUE(kernel_ctx::read_inputs_into(host.api, ctx.handle(), in, true, &constants));

  // With the host's shape reads failing, only a kept input still reads.
  host.failing = {"GetTensorElementTypeAndShapeDataReference"};
  // Input 0 is unbound here because x isn't constant and would need the failing shape read. That
  // leaves the kept entry of c as the sole thing under test.
  ctx.inputs = {nullptr, &c};
  in.clear();
  auto r = kernel_ctx::read_inputs_into(host.api, ctx.handle(), in, true, &constants);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dims_of(in[1]), std::vector<uint64_t>{3});
  EXPECT_EQ(in[1].data, c.bytes.data());
  EXPECT_EQ(in[1].dtype, DataType::Int64);

  // Both lists must fail, for different reasons. In the first, x isn't constant, so its shape is
  // read anew although c is still kept. In the second, the constant slot holds other memory, so
  // what was kept for c must not be used for it.
  for (const auto& inputs : {std::vector<FakeValue*>{&x, &c}, std::vector<FakeValue*>{nullptr, &other}}) {
    ctx.inputs = inputs;
    in.clear();
    EXPECT_FALSE(kernel_ctx::read_inputs_into(host.api, ctx.handle(), in, true, &constants));
  }
  host.failing.clear();
  in.clear();
  // The context still holds the last list of the loop. Extent 1 instead of 3 shows that the shape
  // belongs to the new memory and not to the entry kept for c.
  ASSERT_TRUE(kernel_ctx::read_inputs_into(host.api, ctx.handle(), in, true, &constants));
  EXPECT_EQ(dims_of(in[1]), std::vector<uint64_t>{1});
  EXPECT_EQ(in[1].data, other.bytes.data());
  EXPECT_EQ(host.live_statuses, 0);
}

TEST(KernelContextInputs, TheTypeAndShapeFamilyServesWithoutTheDirectRoute) {
  FakeHost host;
  // With the single-call entry gone, the reader must take the shape from the separate
  // type-and-shape calls.
  host.api.GetTensorElementTypeAndShapeDataReference = nullptr;
  FakeValue x = make_value<float>(kFloat, {4}, std::vector<float>(4));
  FakeKernelContext ctx;
  ctx.inputs = {&x};
  std::vector<OwnedInput> in;
  ASSERT_TRUE(kernel_ctx::read_inputs_into(host.api, ctx.handle(), in));
  EXPECT_EQ(dims_of(in[0]), std::vector<uint64_t>{4});

  // That family hands out an object which has to be released, so without the release entry it
  // counts as missing altogether, even though its other entries are still there.
  host.api.ReleaseTensorTypeAndShapeInfo = nullptr;
  in.clear();
  auto r = kernel_ctx::read_inputs_into(host.api, ctx.handle(), in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "OrtApi exposes neither GetTensorElementTypeAndShapeDataReference nor the GetTensorTypeAndShape family; "
            "input shapes cannot be read");
  // A failed read leaves no partly filled list behind.
  EXPECT_TRUE(in.empty());
}

TEST(KernelContextInputs, ElementTypesAsTheHostReportsThem) {
  FakeHost host;
  // The type codes are given as bare numbers. 26 is the highest code accepted; the failure table
  // below shows 27 and 0 refused.
  FakeValue e8m0 = make_value<uint8_t>(26, {1}, {1});
  // Four elements of two bits each fit in one byte, hence the single byte of storage for a shape
  // of {4}.
  FakeValue u2 = make_value<uint8_t>(24, {4}, {1});
  FakeKernelContext ctx;
  ctx.inputs = {&e8m0, &u2};
  std::vector<OwnedInput> in;
  ASSERT_TRUE(kernel_ctx::read_inputs_into(host.api, ctx.handle(), in));
  EXPECT_EQ(in[0].dtype, DataType::Float8E8M0);
  EXPECT_EQ(in[1].dtype, DataType::Uint2);
}

TEST(KernelContextInputs, EmptyTensorsWithoutMemoryStayPresent) {
  FakeHost host;
  FakeValue empty = make_value<float>(kFloat, {0, 3}, std::vector<float>{});
  // Makes the host report a null data pointer, which is legitimate as long as the shape has no
  // elements.
  empty.null_data = true;
  FakeKernelContext ctx;
  ctx.inputs = {&empty};
  std::vector<OwnedInput> in;
  auto r = kernel_ctx::read_inputs_into(host.api, ctx.handle(), in);
  ASSERT_TRUE(r) << r.error();
  // A null pointer is how an unbound input reads, so an empty tensor must get some other pointer
  // or a kernel would take it for absent.
  EXPECT_NE(in[0].data, nullptr);
  EXPECT_EQ(dims_of(in[0]), (std::vector<uint64_t>{0, 3}));
}

// Each row reads one input at index 0 and compares the whole error text. The two overflow rows
// fail at different steps: 2^40 times 2^40 elements is already beyond 64 bits, while 2^62 elements
// still fit and only the multiplication by 4 bytes reaches 2^64.
TEST(KernelContextInputs, Failures) {
  struct Case {
    const char* what;
    FakeValue value;
    // Changes the host before the read, by making a call fail or removing its entry; null where
    // the value alone causes the error.
    void (*setup)(FakeHost&);
    std::string message;
  } cases[] = {
      {"negative extent", make_value<float>(kFloat, {2, -1}, {}), nullptr,
       "input 0 dim[1] is -1 \xE2\x80\x94 negative dimensions are invalid at Compute time (symbolic/dynamic dims "
       "must be resolved before execution)"},
      {"code above 26", make_value<float>(27, {1}, {1.0f}), nullptr, "unsupported element type 27 for input 0"},
      {"code 0", make_value<float>(0, {1}, {1.0f}), nullptr, "unsupported element type 0 for input 0"},
      {"null data", [] {
         // One element and no pointer: unlike the empty tensor above, this input has data that
         // can't be reached, so it is refused.
         FakeValue v = make_value<float>(kFloat, {1}, {1.0f});
         v.null_data = true;
         return v;
       }(),
       nullptr, "input 0 data pointer is null (device-only memory not supported)"},
      {"element count overflow", make_value<float>(kFloat, {1LL << 40, 1LL << 40}, {}), nullptr,
       "input 0 shape [1099511627776, 1099511627776] overflows usize in element count"},
      {"byte length overflow", make_value<float>(kFloat, {1LL << 62}, {}), nullptr,
       "input 0 byte length overflows: 4611686018427387904 elements \xC3\x97 4 bytes/element"},
      {"input count fails", make_value<float>(kFloat, {1}, {1.0f}),
       [](FakeHost& h) { h.failing = {"KernelContext_GetInputCount"}; }, "KernelContext_GetInputCount failed"},
      {"input fails", make_value<float>(kFloat, {1}, {1.0f}),
       [](FakeHost& h) { h.failing = {"KernelContext_GetInput"}; }, "KernelContext_GetInput(0) failed"},
      {"shape read fails", make_value<float>(kFloat, {1}, {1.0f}),
       [](FakeHost& h) { h.failing = {"GetTensorElementTypeAndShapeDataReference"}; },
       "GetTensorElementTypeAndShapeDataReference failed for input 0"},
      {"no memory info entry", make_value<float>(kFloat, {1}, {1.0f}),
       [](FakeHost& h) { h.api.GetTensorMemoryInfo = nullptr; }, "OrtApi.GetTensorMemoryInfo is null"},
      {"no data entry", make_value<float>(kFloat, {1}, {1.0f}), [](FakeHost& h) { h.api.GetTensorData = nullptr; },
       "OrtApi.GetTensorData is null"},
      {"no input entry", make_value<float>(kFloat, {1}, {1.0f}),
       [](FakeHost& h) { h.api.KernelContext_GetInput = nullptr; }, "OrtApi.KernelContext_GetInput is null"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new host for every row, since the setups alter its entry table and list of failing calls
    // and must not affect later rows.
    FakeHost host;
    if (c.setup) c.setup(host);
    FakeKernelContext ctx;
    ctx.inputs = {&c.value};
    std::vector<OwnedInput> in;
    auto r = kernel_ctx::read_inputs_into(host.api, ctx.handle(), in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // The error paths have to release the host's statuses as well, in particular those of the
    // calls made to fail.
    EXPECT_EQ(host.live_statuses, 0);
  }
}

// The name decides the device, whatever its case and surrounding blanks. Pinned Cuda memory counts
// as Cpu because the host can address it, and a name that isn't recognised becomes a Custom device
// carrying the numeric device type, here 3.
TEST(KernelContextDevices, MemoryInfoNamesPickTheDevice) {
  FakeHost host;
  struct Case {
    FakeMemInfo mem;
    DeviceId want;
  } cases[] = {
      {{"  CUDA ", 1, 1}, DeviceId{DeviceType::Cuda, 1}},
      {{"CudaPinned", 0, 0}, DeviceId::cpu()},
      {{"metal", 1, 0}, DeviceId{DeviceType::Mlx, 0}},
      {{"WebGPU_Buffer", 1, 2}, DeviceId{DeviceType::WebGpu, 2}},
      {{"Other", 3, 0}, DeviceId{DeviceType(DeviceType::Custom, 3), 0}},
  };
  for (const Case& c : cases) {
    // The host's memory info is an opaque type, so the address of the fake's own struct is passed
    // in its place.
    auto d = kernel_ctx::device_from_memory_info(host.api, reinterpret_cast<const ort::OrtMemoryInfo*>(&c.mem),
                                                 "input 0");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(*d, c.want) << c.mem.name;
  }
  // Here the host call succeeds but gives a negative id, which can't be a device index. The error
  // has the same text as a failed call, and names the input it was given.
  FakeMemInfo negative{"Cpu", 0, -1};
  auto bad = kernel_ctx::device_from_memory_info(host.api, reinterpret_cast<const ort::OrtMemoryInfo*>(&negative),
                                                 "input 2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "MemoryInfoGetId failed for input 2 or returned invalid id -1");
  auto none = kernel_ctx::device_from_memory_info(host.api, nullptr, "input 1");
  EXPECT_EQ(none.error().message(), "input 1 has null OrtMemoryInfo");
}

TEST(KernelContextOutputs, AllocationViewAndScratch) {
  FakeHost host;
  FakeKernelContext ctx;
  const std::vector<uint64_t> shape{2, 5};
  // Output 1 is obtained before output 0, so outputs may be asked for in any order.
  auto out = kernel_ctx::allocate_output(host.api, ctx.handle(), 1, shape, DataType::Int64, true);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(ctx.output(1).dims, (std::vector<int64_t>{2, 5}));
  EXPECT_EQ(out->memory_info, reinterpret_cast<const ort::OrtMemoryInfo*>(&host.cpu_mem));
  // The view points straight at the host's buffer, so what a kernel writes through it lands in the
  // output without a copy. Its strides are derived from the shape: {2, 5} gives {5, 1}.
  auto view = out->view_mut();
  EXPECT_EQ(view.data, ctx.output(1).bytes.data());
  EXPECT_EQ(std::vector<uint64_t>(view.strides.begin(), view.strides.end()), (std::vector<uint64_t>{5, 1}));
  EXPECT_EQ(view.dtype, DataType::Int64);
  EXPECT_FALSE(view.absent);

  auto empty = kernel_ctx::allocate_output(host.api, ctx.handle(), 0, std::vector<uint64_t>{0}, DataType::Float32, false);
  ASSERT_TRUE(empty) << empty.error();  // no memory for no elements is fine
  // As with empty inputs, an output of no elements gets a pointer that isn't null.
  EXPECT_NE(empty->data, nullptr);

  host.failing = {"KernelContext_GetOutput"};
  auto failed = kernel_ctx::allocate_output(host.api, ctx.handle(), 3, shape, DataType::Float32, false);
  EXPECT_EQ(failed.error().message(), "KernelContext_GetOutput(3) failed");
  host.failing.clear();

  // Takes the one host entry and not the whole table, which lets the null-entry case below pass
  // nullptr without changing the host.
  auto scratch = kernel_ctx::alloc_scratch(host.api.KernelContext_GetScratchBuffer, ctx.handle(), nullptr, 0);
  ASSERT_TRUE(scratch);
  EXPECT_EQ(ctx.scratch.back().size(), 1u + 128u);  // a request of 0 bytes is raised to 1
  EXPECT_EQ(kernel_ctx::alloc_scratch(nullptr, ctx.handle(), nullptr, 8).error().message(),
            "OrtApi.KernelContext_GetScratchBuffer is null");
  EXPECT_EQ(host.live_statuses, 0);
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
