// Device staging and memory placement over the fake host and the arena
// provider: the staging decisions with their trace lines, the memory a call,
// a workspace and an intermediate are placed in, device-sized kernel outputs,
// and compiled nodes of a device provider run end to end through Compute.
#include "ep_plugin/compute_staging.h"

#include <gtest/gtest.h>

#include "arena_provider.h"
#include "ep_plugin/compute.h"
#include "ep_plugin/ep.h"
#include "ep_plugin/kernel_ctx.h"
#include "ep_plugin/telemetry.h"
#include "ep_plugin/text.h"
#include "fake_host.h"
#include "test_provider.h"
#include "compute_entries.h"

namespace tarnel_ep_plugin::testing {
namespace {

using compute::DeviceStaging;
using compute::OperandMemory;
using compute::Placement;
using tarnel_ep_api::KernelSizedOutputMetadata;
using tarnel_ep_api::KernelSizedOutputPolicy;

// The fake structs stand in for the host's opaque type, so the cast just relabels the pointer.
// Tests compare these pointers by identity, which tells apart two memory infos that carry the same
// name.
const ort::OrtMemoryInfo* as_info(const FakeMemInfo& m) { return reinterpret_cast<const ort::OrtMemoryInfo*>(&m); }

// Shared ground for the staging tests: a fake host, a log that owns the arena playing device
// memory, and a kernel context wired to that arena. Because device bytes come from the arena,
// `contains` can tell a device pointer from a host one, and the log records the uploads that
// happened.
struct StagingFixture : ::testing::Test {
  FakeHost host;
  std::shared_ptr<ArenaLog> log = std::make_shared<ArenaLog>();
  // Has the same name and device type as the info `staging()` asks for. A name check alone
  // therefore cannot tell an operand's own memory from the reconstructed one, so tests that care
  // compare pointers.
  FakeMemInfo device_mem{"arena_ep", 1, 0};
  FakeKernelContext ctx;

  void SetUp() override {
    compute::testing::set_staging_trace(false);
    // The memory info argument is ignored: a request for any device memory, `arena_out` included,
    // is served from the one arena with 64-byte alignment. The name asked for has to be checked
    // through `ctx.scratch_memory` instead.
    ctx.device_memory = [this](const FakeMemInfo&, size_t n) { return log->arena->allocate(n, 64); };
  }
  void TearDown() override { compute::testing::set_staging_trace(std::nullopt); }

  // A float tensor already on the device.
  FakeValue on_device(std::vector<int64_t> dims, const std::vector<float>& values) {
    // The values are first built in host bytes and then copied to the arena block that `external`
    // points at. Asking for at least one byte gives an empty tensor a real request too. The block
    // belongs to the log's arena, not to the returned value.
    FakeValue v = make_value<float>(kFloat, std::move(dims), values);
    v.mem = &device_mem;
    v.external = log->arena->allocate(std::max<size_t>(v.bytes.size(), 1), 64);
    std::memcpy(v.external, v.bytes.data(), v.bytes.size());
    return v;
  }
  // Type 1 yields a staging in state Device and type 0 one in state Host, both named `arena_ep`.
  // The copier writes to the fixture's log, so uploads through different stagings end up in one
  // list.
  DeviceStaging staging(int memory_device_type = 1) {
    DeviceStaging s;
    compute::set_device_staging(s, std::make_shared<ArenaCopier>(log), "arena_ep", memory_device_type, 0);
    return s;
  }
};

// A view over a fake value's data, as the compute call makes them.
struct Operand {
  std::vector<uint64_t> dims;
  DataType dtype = DataType::Float32;
  const void* data = nullptr;
  // Hands on the data pointer without copying the bytes, so the fake value or local behind it has
  // to outlive the view. Staging later swaps the pointer in the view and leaves the operand as it
  // was.
  TensorView view() const {
    TensorView v;
    v.dims = dims;
    v.data = data;
    v.dtype = dtype;
    return v;
  }
};

// Each case starts from a working staging and sets it again. The count of live memory infos then
// shows three things: a replacement does not leak the old info, a failed replacement holds none,
// and destruction gives back whatever remains.
TEST_F(StagingFixture, SetDeviceStagingMakesTheMemoryInfoOnceAndReleasesTheOld) {
  // The last name is eight bytes long with a zero byte in the middle. A C string would end after
  // `arena`, so the name is turned down and the state becomes Unavailable rather than naming
  // another memory.
  struct Case {
    int type;
    std::string name;
    const char* failing;
    Placement state;
  } cases[] = {
      {1, "arena_ep", nullptr, Placement::Device},
      {0, "arena_ep", nullptr, Placement::Host},
      {1, "arena_ep", "CreateMemoryInfo_V2", Placement::Unavailable},
      {1, std::string("arena\0ep", 8), nullptr, Placement::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state == Placement::Unavailable ? "unavailable" : c.name);
    // The previous case may have left a failing call behind, and the first `staging()` below has
    // to succeed for its count of one to hold.
    host.failing.clear();
    {
      DeviceStaging s = staging();
      EXPECT_EQ(host.live_memory_infos, 1);
      // Armed only after the first staging exists, so the failure hits the replacement and not the
      // setup.
      if (c.failing) host.failing = {c.failing};
      EXPECT_EQ(compute::set_device_staging(s, std::make_shared<ArenaCopier>(log), c.name, c.type, 7), c.state);
      EXPECT_EQ(s.state, c.state);
      // One live info after success means the old one was released when the new one was made. Zero
      // after a failure means the old one is not kept as a fallback.
      EXPECT_EQ(host.live_memory_infos, c.state == Placement::Unavailable ? 0 : 1);
      if (s.memory_info) {
        EXPECT_EQ(reinterpret_cast<FakeMemInfo*>(s.memory_info)->device_type, c.type);
        EXPECT_EQ(reinterpret_cast<FakeMemInfo*>(s.memory_info)->name, "arena_ep");
      }
    }
    // The inner scope has closed, so this checks the destructor: a staging that still held an info
    // has released it, and one that held none has not released anything twice.
    EXPECT_EQ(host.live_memory_infos, 0);
    EXPECT_EQ(host.live_statuses, 0);
  }
  EXPECT_EQ(compute::staging_memory_device_type(tarnel_ir::DeviceType::Cpu), 0);
  EXPECT_EQ(compute::staging_memory_device_type(tarnel_ir::DeviceType::Qnn), 3);
  EXPECT_EQ(compute::staging_memory_device_type(tarnel_ir::DeviceType::Cuda), 1);
}

// Lines up one operand for each reason to skip, followed by one that has to be uploaded. Comparing
// the whole trace pins the reason given for each operand as well as the outcome.
TEST_F(StagingFixture, EveryOperandsDecisionIsTracedAndOnlyHostResidentOnesAreUploaded) {
  compute::testing::set_staging_trace(true);
  FakeValue control = make_value<int64_t>(7, {1}, {2});
  FakeValue absent = make_value<float>(kFloat, {1}, {0});
  FakeValue empty = make_value<float>(kFloat, {0}, {});
  FakeValue text = make_value<uint8_t>(8, {1}, {0});
  FakeValue dev = on_device({2}, {5, 6});
  FakeValue x = make_value<float>(kFloat, {3}, {1, 2, 3});
  // The null entry is host input 4. It gives op[5] a bound slot with no value behind it, which is
  // reported as having no memory info and is not treated as host data.
  ctx.inputs = {&control, &absent, &empty, &text, nullptr, &dev, &x};
  const float other = 9;
  // Operand order matters, since the trace numbers them op[0] to op[7]. The String operand has one
  // element and a data pointer, yet it is reported as empty just like the zero-length one, so it
  // is not copied as raw bytes.
  Operand ops[] = {{{1}, DataType::Float32, &other},
                   {{1}, DataType::Int64, control.data()},
                   {{1}, DataType::Float32, nullptr},
                   {{0}, DataType::Float32, kernel_ctx::empty_tensor_address()},
                   {{1}, DataType::String, text.data()},
                   {{1}, DataType::Float32, &other},
                   {{2}, DataType::Float32, dev.data()},
                   {{3}, DataType::Float32, x.data()}};
  std::vector<TensorView> views;
  for (const Operand& o : ops) views.push_back(o.view());
  // Maps operand position to host input number. Here op[i] reads input i-1, and op[0] reads none,
  // so the two numberings differ by one and a mix-up between them would show in the trace.
  const std::vector<std::optional<uint64_t>> slots = {std::nullopt, 0, 1, 2, 3, 4, 5, 6};
  // Counts operand positions, not host inputs: the 1 means op[1], which is bound to host input 0.
  const uint64_t host_operands[] = {1};
  DeviceStaging s = staging();

  ::testing::internal::CaptureStderr();
  auto r = compute::stage_host_boundary_inputs("Compute: node 0", host.api, ctx.handle(), s, views, slots,
                                               host_operands, {});
  const std::string trace = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  // Three floats of four bytes make the 12 bytes checked here. The view now points into the arena
  // with the same contents, while op[6] and op[0] below keep their original pointers.
  ASSERT_TRUE(log->arena->contains(views[7].data, 12));
  EXPECT_EQ(std::memcmp(views[7].data, x.data(), 12), 0);
  EXPECT_EQ(views[6].data, dev.data());
  EXPECT_EQ(views[0].data, &other);
  EXPECT_EQ(log->taken_ops(), std::vector<std::string>{"upload 12"});
  // Staged into the memory of the operand already on the device.
  EXPECT_EQ(ctx.scratch_memory, std::vector<std::string>{"arena_ep"});
  // The escapes are the UTF-8 bytes of an arrow and a dash. The literal is split before `device`
  // because `d` and `e` are hex digits and would otherwise be read as part of the escape `\x92`.
  EXPECT_EQ(trace,
            "[plugin/staging #982] Compute: node 0: enter operands=8 host_operands=[1]\n"
            "[plugin/staging #982] Compute: node 0: op[0] skip (not ORT-bound)\n"
            "[plugin/staging #982] Compute: node 0: op[1] ort_idx=0 skip (host control operand)\n"
            "[plugin/staging #982] Compute: node 0: op[2] ort_idx=1 skip (absent/null)\n"
            "[plugin/staging #982] Compute: node 0: op[3] ort_idx=2 skip (empty)\n"
            "[plugin/staging #982] Compute: node 0: op[4] ort_idx=3 skip (empty)\n"
            "[plugin/staging #982] Compute: node 0: op[5] ort_idx=4 skip (no mem info)\n"
            "[plugin/staging #982] Compute: node 0: op[6] ort_idx=5 skip (already device, dev_type=Some(1))\n"
            "[plugin/staging #982] Compute: node 0: op[7] ort_idx=6 HOST (dev_type=Some(0)) \xE2\x86\x92 will stage\n"
            "[plugin/staging #982] Compute: node 0: staging op[7] byte_len=12 mem_dev=1 dst=" +
                address_text(views[7].data) +
                " \xE2\x80\x94 issuing host\xE2\x86\x92" "device upload\n"
                "[plugin/staging #982] Compute: node 0: op[7] host\xE2\x86\x92" "device upload complete\n");
  EXPECT_EQ(host.live_statuses, 0);
}

TEST_F(StagingFixture, WhereTheUploadGoes) {
  FakeValue x = make_value<float>(kFloat, {2}, {1, 2});
  ctx.inputs = {&x};
  Operand op{{2}, DataType::Float32, x.data()};
  const std::vector<std::optional<uint64_t>> slots = {0};

  // An output on the device decides when no input is there.
  {
    TensorView views[] = {op.view()};
    FakeMemInfo out_mem{"arena_out", 1, 0};
    // The host memory comes first on purpose: the search has to pass over it and go on to the
    // device output. The name `arena_out` differs from the staging's `arena_ep`, so the recorded
    // scratch request shows which source won.
    const ort::OrtMemoryInfo* outputs[] = {as_info(host.cpu_mem), as_info(out_mem)};
    DeviceStaging s = staging();
    ASSERT_TRUE(compute::stage_host_boundary_inputs("Compute: node 0", host.api, ctx.handle(), s, views, slots, {},
                                                    outputs));
    EXPECT_EQ(ctx.scratch_memory.back(), "arena_out");
  }
  // Otherwise the memory info made at Compile, with a line saying so.
  {
    compute::testing::set_staging_trace(true);
    TensorView views[] = {op.view()};
    DeviceStaging s = staging();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(
        compute::stage_host_boundary_inputs("Compute: node 2", host.api, ctx.handle(), s, views, slots, {}, {}));
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("[plugin/staging #982] Compute: node 2: no device OrtValue found; falling back to "
                         "reconstructed EP memory info recon=" + address_text(s.memory_info) + "\n"),
              std::string::npos)
        << trace;
    EXPECT_TRUE(log->arena->contains(views[0].data, 8));
    compute::testing::set_staging_trace(false);
  }
  // With no device memory anywhere the kernel is not launched on a host pointer.
  {
    TensorView views[] = {op.view()};
    // A default-constructed staging has no memory info, and the single input is on the host, so no
    // source of device memory is left.
    DeviceStaging none;
    auto r = compute::stage_host_boundary_inputs("Compute: node 3", host.api, ctx.handle(), none, views, slots, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Compute: node 3: a host-resident boundary input must be uploaded to the device, but no device memory "
              "info is available (no device-resident operand and no reconstructed EP memory info). Refusing to "
              "launch a device kernel on a host pointer.");
    // A refused call leaves the view on its original host pointer; it is not half rewritten.
    EXPECT_EQ(views[0].data, x.data());
  }
  // All operands already on the device: nothing to upload.
  {
    FakeValue dev = on_device({2}, {1, 2});
    ctx.inputs = {&dev};
    Operand d{{2}, DataType::Float32, dev.data()};
    TensorView views[] = {d.view()};
    DeviceStaging none;
    // The earlier blocks already added scratch requests to the same context, so the check is that
    // the count does not grow. It also shows that a missing staging memory is no error when
    // nothing needs uploading.
    const size_t asked = ctx.scratch_memory.size();
    ASSERT_TRUE(
        compute::stage_host_boundary_inputs("Compute: node 0", host.api, ctx.handle(), none, views, slots, {}, {}));
    EXPECT_EQ(ctx.scratch_memory.size(), asked);
    EXPECT_EQ(views[0].data, dev.data());
  }
}

TEST_F(StagingFixture, UploadFailuresNameTheNode) {
  FakeValue x = make_value<float>(kFloat, {2}, {1, 2});
  ctx.inputs = {&x};
  Operand op{{2}, DataType::Float32, x.data()};
  const std::vector<std::optional<uint64_t>> slots = {0};
  DeviceStaging s = staging();
  TensorView views[] = {op.view()};
  log->upload_error = "link down";
  // Runs the same staging again under different failures. Whether the input needs an upload
  // depends on the memory of its host value, so the views can be reused from call to call.
  auto stage = [&] {
    return compute::stage_host_boundary_inputs("Compute: node 1", host.api, ctx.handle(), s, views, slots, {}, {});
  };
  EXPECT_EQ(stage().error().message(),
            "Compute: node 1: host\xE2\x86\x92" "device upload failed: " + execution("link down"));
  // The upload error is still set, yet the message is about the allocation. Scratch is obtained
  // before the copy is issued, so its failure is the one reported.
  host.failing = {"KernelContext_GetScratchBuffer"};
  EXPECT_EQ(stage().error().message(),
            "Compute: node 1: staging scratch alloc failed: KernelContext_GetScratchBuffer failed");
  // Without the device-type query an input counts as host-resident.
  host.failing.clear();
  log->upload_error.reset();
  // Removes the entry from the function table instead of making it fail. The trace then reads
  // `None` rather than `Some(0)`, and the input is still uploaded.
  host.api.MemoryInfoGetDeviceType = nullptr;
  compute::testing::set_staging_trace(true);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(compute::stage_host_boundary_inputs("Compute: node 1", host.api, ctx.handle(), s, views, slots, {}, {}));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("op[0] ort_idx=0 HOST (dev_type=None)"), std::string::npos);
  EXPECT_EQ(host.live_statuses, 0);
}

TEST_F(StagingFixture, TheCallsMemoryAndTheOperandsMemory) {
  FakeValue h = make_value<float>(kFloat, {1}, {1});
  FakeValue d = on_device({1}, {1});
  // Differs from `device_mem` in the last field alone. Sharing a name and a device type is
  // therefore not enough for two operands to count as being in the same memory.
  FakeMemInfo other_device{"arena_ep", 1, 1};
  FakeValue d1 = on_device({1}, {1});
  d1.mem = &other_device;
  const DeviceStaging device_staging = staging(1), host_staging = staging(0);

  // The cases run down the order of precedence: a device input even when a host input precedes it,
  // then the staging's memory, then the first host input. The third case shows that a staging
  // memory that is itself on the host still wins over the `Cpu` memory of the input.
  struct Case {
    const char* what;
    std::vector<FakeValue*> inputs;
    const DeviceStaging* staging;
    std::string memory;  // name of the memory info answered, "" for none
    Placement placement;
  } cases[] = {
      {"an input on the device", {&h, &d}, &device_staging, "arena_ep", Placement::Device},
      {"the staging's memory before host inputs", {&h}, &device_staging, "arena_ep", Placement::Device},
      {"a host staging memory", {&h}, &host_staging, "arena_ep", Placement::Host},
      {"the first host input", {&h}, nullptr, "Cpu", Placement::Host},
      {"nothing to read", {}, nullptr, "", Placement::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ctx.inputs = c.inputs;
    auto [info, placement] = compute::device_mem_info(host.api, ctx.handle(), c.staging);
    EXPECT_EQ(placement, c.placement);
    EXPECT_EQ(info ? reinterpret_cast<const FakeMemInfo*>(info)->name : "", c.memory);
  }

  // Operands: one memory for all, different memories, or the call's.
  ctx.inputs = {&d, &d1, &h};
  const std::optional<uint64_t> one[] = {0}, two[] = {0, std::nullopt, 1}, none[] = {std::nullopt};
  // Taken after the table above so that its lookups stay out of the difference checked later.
  const uint64_t before = telemetry::workspace_placement_queries();
  OperandMemory m = compute::operand_mem_info(host.api, {ctx.handle(), one, {}, nullptr, nullptr});
  EXPECT_EQ(m.kind, OperandMemory::Kind::Shared);
  EXPECT_EQ(m.info, as_info(device_mem));
  m = compute::operand_mem_info(host.api, {ctx.handle(), two, {}, nullptr, nullptr});
  EXPECT_EQ(m.kind, OperandMemory::Kind::Mixed);
  // These are host input numbers, not operand positions. The unbound operand sits between the two,
  // so positions would have been 0 and 2.
  EXPECT_EQ(m.first, 0u);
  EXPECT_EQ(m.second, 1u);
  // With routing, the intermediate has no host value to ask and is passed over. Graph input 2 is
  // `h`, so its host memory is the one shared answer.
  const NodeInputSource routed[] = {NodeInputSource::intermediate(0), NodeInputSource::graph_input(2)};
  m = compute::operand_mem_info(host.api, {ctx.handle(), {}, routed, nullptr, nullptr});
  EXPECT_EQ(m.kind, OperandMemory::Kind::Shared);
  EXPECT_EQ(m.info, as_info(host.cpu_mem));
  compute::CallMemoryInfo call;
  // No operand is bound, so the answer falls back to the call's memory and is stored in `call`.
  // The pointer is that of input `d`, not the staging's info of the same name, since a device
  // input comes first.
  m = compute::operand_mem_info(host.api, {ctx.handle(), none, {}, &call, &device_staging});
  EXPECT_EQ(m.kind, OperandMemory::Kind::Call);
  EXPECT_EQ(m.info, as_info(device_mem));
  EXPECT_TRUE(call.device);
  // The call's answer is kept for the rest of the call.
  ctx.inputs = {&h};
  // A fresh lookup would now find a host input and no staging, and so answer `Cpu`. Getting the
  // device memory again proves that the stored answer was used.
  EXPECT_EQ(compute::operand_mem_info(host.api, {ctx.handle(), none, {}, &call, nullptr}).info, as_info(device_mem));
  // Five operand lookups ran since the baseline: one shared, one mixed, one routed and two for the
  // call. The last counts too, although its answer was already stored.
  EXPECT_EQ(telemetry::workspace_placement_queries(), before + 5);

  // If the comparison itself fails, the two memories are reported neither as shared nor as mixed.
  // The failure status also has to be released, which the count below checks.
  host.failing = {"CompareMemoryInfo"};
  ctx.inputs = {&d, &d1};
  EXPECT_EQ(compute::operand_mem_info(host.api, {ctx.handle(), two, {}, nullptr, nullptr}).kind,
            OperandMemory::Kind::Unavailable);
  EXPECT_EQ(host.live_statuses, 0);
}

// Sizes its outputs on the device: reports `metadata`, then fills each
// present output with its element index.
class DeviceSizedKernel : public tarnel_ep_api::Kernel {
 public:
  DeviceSizedKernel(std::shared_ptr<ArenaLog> log, std::vector<std::optional<KernelSizedOutputMetadata>> metadata,
                    KernelSizedOutputPolicy policy = KernelSizedOutputPolicy::DeviceWorkspace)
      : log_(std::move(log)), metadata_(std::move(metadata)), policy_(policy) {}
  // Fails on purpose: a caller that took the ordinary route instead of prepare and materialize
  // would get this error rather than a silent success.
  Result<void> execute(std::span<const TensorView>, std::span<const TensorMut>) const override {
    return std::unexpected(tarnel_ep_api::EpError::execution("DeviceSizedKernel: execute is not the entry"));
  }
  bool has_kernel_sized_outputs() const override { return true; }
  KernelSizedOutputPolicy kernel_sized_output_policy() const override { return policy_; }
  // Returns the records given at construction whatever the inputs are, so a test can feed the
  // caller inconsistent metadata. An input with a null data pointer passes the check; any other
  // must point into the arena.
  Result<std::vector<std::optional<KernelSizedOutputMetadata>>> prepare_kernel_sized_device(
      std::span<const TensorView> inputs, const std::vector<bool>&) const override {
    for (const TensorView& v : inputs)
      if (v.data && !log_->arena->contains(v.data)) return arena_fail("an input is not in device memory");
    return metadata_;
  }
  Result<void> materialize_kernel_sized_device(std::span<const TensorView>, std::span<const TensorMut> outputs,
                                               std::optional<WorkspaceRegion>) const override {
    for (const TensorMut& o : outputs) {
      if (o.absent) continue;
      // Eight bytes per element because the outputs are written as int64. A record of three
      // elements needs 24 bytes inside the arena and receives 0, 1, 2.
      if (!log_->arena->contains(o.data, o.numel() * 8)) return arena_fail("an output is not in device memory");
      for (uint64_t i = 0; i < o.numel(); ++i) o.typed<int64_t>()[i] = static_cast<int64_t>(i);
    }
    return {};
  }

 private:
  std::shared_ptr<ArenaLog> log_;
  std::vector<std::optional<KernelSizedOutputMetadata>> metadata_;
  KernelSizedOutputPolicy policy_;
};

TEST_F(StagingFixture, DeviceSizedOutputsAreCheckedAgainstTheGraph) {
  using Meta = std::optional<KernelSizedOutputMetadata>;
  const Meta i64 = KernelSizedOutputMetadata{DataType::Int64, {3}};
  // Most rows break one rule between the kernel's records, the presence flags and the declared
  // types. The extent 2^63 is one above the largest int64. In the last row each extent of 2^40
  // fits, but their product is 2^80, which does not fit in 64 bits.
  struct Case {
    const char* what;
    std::vector<Meta> metadata;
    std::vector<bool> present;
    std::vector<DataType> declared;
    std::string error;  // "" for success
  } cases[] = {
      {"matching", {i64, std::nullopt}, {true, false}, {DataType::Int64, DataType::Int64}, ""},
      {"flags and types disagree", {i64}, {true}, {DataType::Int64, DataType::Int64},
       "n: output metadata mismatch: 1 requested slots but 2 declared dtypes"},
      {"too few records", {i64}, {true, true}, {DataType::Int64, DataType::Int64},
       "n: kernel-sized metadata count mismatch: kernel returned 1, node has 2 slots"},
      {"present slot without metadata", {std::nullopt}, {true}, {DataType::Int64},
       "n: present output slot 0 returned no device metadata"},
      {"absent slot with metadata", {i64}, {false}, {DataType::Int64},
       "n: absent output slot 0 unexpectedly returned device metadata"},
      {"another type", {i64}, {true}, {DataType::Int32},
       "n: kernel-sized output slot 0 returned dtype Int64, but the graph declares Int32"},
      {"a packed type", {KernelSizedOutputMetadata{DataType::Int4, {3}}}, {true}, {DataType::Int4},
       "n: kernel-sized output slot 0 has unsupported dtype Int4"},
      {"an extent past the host's range", {KernelSizedOutputMetadata{DataType::Int64, {1ull << 63}}}, {true},
       {DataType::Int64}, "n: kernel-sized output slot 0 extent 9223372036854775808 exceeds ORT's i64 shape range"},
      {"an element count past 64 bits", {KernelSizedOutputMetadata{DataType::Int64, {1ull << 40, 1ull << 40}}}, {true},
       {DataType::Int64}, "n: kernel-sized output slot 0 shape [1099511627776, 1099511627776] overflows usize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceSizedKernel k(log, c.metadata);
    auto r = compute::run_device_kernel_sized(k, {}, c.present, c.declared, "n");
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error);
  }
  // The metadata, flags and types are the valid ones from the first row, so the policy is the sole
  // reason for the refusal.
  DeviceSizedKernel host_owned(log, {i64}, KernelSizedOutputPolicy::HostOwned);
  EXPECT_EQ(compute::run_device_kernel_sized(host_owned, {}, {true}, {DataType::Int64}, "Compute: node 0")
                .error()
                .message(),
            "Compute: node 0: device-workspace shape strategy requires an explicitly opted-in device policy");
}

// ---- CompiledInfos nodes of a device provider through Compute ---------------------------------

// out[i] = sum of inputs at i, refusing anything not in device memory.
std::unique_ptr<LambdaKernel> device_sum(std::shared_ptr<ArenaLog> log, tarnel_ep_api::WorkspaceRequirement ws = {}) {
  // The element count comes from the output, and each input is read for that many floats, so
  // inputs need the output's size; nothing is broadcast. With a single input the sum is a plain
  // copy. The kernel holds the log by shared pointer, which keeps the arena alive while the kernel
  // exists.
  return std::make_unique<LambdaKernel>(
      [log](std::span<const TensorView> in, std::span<const TensorMut> out, auto) -> Result<void> {
        const uint64_t n = out[0].numel();
        for (const TensorView& v : in)
          if (!log->arena->contains(v.data, n * 4)) return arena_fail("an input is not in device memory");
        if (!log->arena->contains(out[0].data, n * 4)) return arena_fail("the output is not in device memory");
        for (uint64_t i = 0; i < n; ++i) {
          float acc = 0;
          for (const TensorView& v : in) acc += v.typed<float>()[i];
          out[0].typed<float>()[i] = acc;
        }
        return {};
      },
      ws);
}

std::vector<float> floats_at(const void* p, size_t n) {
  std::vector<float> v(n);
  std::memcpy(v.data(), p, n * 4);
  return v;
}

// Owns the compute infos that Compile hands out as plain tables. `from_table` gets back from a
// table to the object around it, which is what has to be deleted.
struct CompiledInfos {
  std::vector<ort::OrtNodeComputeInfo*> infos;
  ~CompiledInfos() {
    for (auto* i : infos) delete ExportedComputeInfo::from_table(i);
  }
  ExportedComputeInfo& info(size_t k) { return *ExportedComputeInfo::from_table(infos.at(k)); }
};

TEST_F(StagingFixture, ACompiledNodeUploadsItsHostInputsBeforeItsKernelRuns) {
  auto provider = std::make_unique<ArenaProvider>(log);
  // This kernel reports an error for host memory, so a successful run below is itself proof that
  // `x` was uploaded before the kernel started.
  provider->with("Add", [this] { return device_sum(log); });
  auto ep = ep::ExportedEp::new_with_registry_and_entries(std::move(provider), {}, test_registrations());
  FakeGraphBuilder b;
  b.input("x", kFloat, {3});
  b.input("y", kFloat, {3});
  b.node("Add", {"x", "y"}, {"z"});
  b.output("z", kFloat, {3});
  const ort::OrtGraph* graphs[] = {b.handle()};
  CompiledInfos c;
  c.infos.assign(1, nullptr);
  ASSERT_EQ(take(ep->Compile(ep.get(), graphs, nullptr, 1, c.infos.data(), nullptr)).message, "");
  ExportedComputeInfo& info = c.info(0);
  ASSERT_TRUE(info.device_staging);
  EXPECT_EQ(info.device_staging->state, Placement::Device);
  EXPECT_EQ(reinterpret_cast<FakeMemInfo*>(info.device_staging->memory_info)->name, "arena_ep");
  EXPECT_FALSE(info.host_resident);

  FakeValue x = make_value<float>(kFloat, {3}, {1, 2, 3});
  FakeValue y = on_device({3}, {10, 20, 30});
  ctx.inputs = {&x, &y};
  // Places the node's output in device memory, which the kernel's own check on its output demands.
  ctx.output_mem = &device_mem;
  compute::testing::set_staging_trace(true);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(take(compute::compute_execute(info.table(), nullptr, ctx.handle())).message, "");
  const std::string trace = ::testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 makes this a test of the prefix alone. Later trace lines
  // contain an address that changes from run to run, so the full text is not compared.
  EXPECT_EQ(trace.rfind("[plugin/staging #982] compute_execute enter: entries=1 routing=false device_staging=true\n"
                        "[plugin/staging #982] Compute: node 0: enter operands=2 host_operands=[]\n",
                        0),
            0u)
      << trace;
  EXPECT_EQ(floats_at(ctx.output(0).data(), 3), (std::vector<float>{11, 22, 33}));
  // `x` was on the host and accounts for the 12 bytes; `y` was already on the device and adds no
  // entry.
  EXPECT_EQ(log->taken_ops(), std::vector<std::string>{"upload 12"});
  EXPECT_EQ(host.live_statuses, 0);
}

TEST_F(StagingFixture, ADeviceGroupKeepsIntermediatesAndWorkspacesInDeviceMemory) {
  auto provider = std::make_unique<ArenaProvider>(log);
  provider->with("Add", [this] { return device_sum(log); });
  // The workspace requirement makes this second node ask for scratch of its own, besides the
  // scratch used for the intermediate `a`. With one input the kernel copies its values through.
  provider->with("Relu", [this] { return device_sum(log, {64, 32, 1, false}); });
  auto ep = ep::ExportedEp::new_with_registry_and_entries(std::move(provider), {}, test_registrations());
  FakeGraphBuilder b;
  b.input("x", kFloat, {2});
  b.input("y", kFloat, {2});
  b.node("Add", {"x", "y"}, {"a"});
  b.node("Relu", {"a"}, {"z"});
  b.output("z", kFloat, {2});
  const ort::OrtGraph* graphs[] = {b.handle()};
  CompiledInfos c;
  c.infos.assign(1, nullptr);
  ASSERT_EQ(take(ep->Compile(ep.get(), graphs, nullptr, 1, c.infos.data(), nullptr)).message, "");

  FakeValue x = on_device({2}, {1, 2});
  FakeValue y = on_device({2}, {3, 4});
  ctx.inputs = {&x, &y};
  ctx.output_mem = &device_mem;
  EXPECT_EQ(take(compute::compute_execute(c.info(0).table(), nullptr, ctx.handle())).message, "");
  EXPECT_EQ(floats_at(ctx.output(0).data(), 2), (std::vector<float>{4, 6}));
  // The intermediate and the second node's workspace, both in the device's memory.
  EXPECT_EQ(ctx.scratch_memory, (std::vector<std::string>{"arena_ep", "arena_ep"}));
  // Both inputs start on the device and the intermediate stays there, so no copy between host and
  // device is expected anywhere in the group.
  EXPECT_TRUE(log->taken_ops().empty());
}

TEST_F(StagingFixture, KernelSizedOutputsOnTheDevice) {
  const KernelSizedOutputMetadata three{DataType::Int64, {3}};
  FakeValue x = make_value<float>(kFloat, {2}, {1, 2});
  ctx.inputs = {&x};
  ctx.output_mem = &device_mem;

  // A single node: its host input is staged, its output sized, allocated on
  // the device and written in place.
  {
    std::vector<CompiledKernelEntry> e;
    e.push_back(entry(std::make_unique<DeviceSizedKernel>(log, std::vector<std::optional<KernelSizedOutputMetadata>>{
                                                                   three}),
                      SI::KernelSized{}, {0}, {DataType::Int64}));
    ExportedComputeInfo info(std::move(e));
    info.set_device_staging(std::make_shared<ArenaCopier>(log), "arena_ep", 1, 0);
    const uint64_t executed = telemetry::executed_node_count();
    EXPECT_EQ(take(compute::compute_execute(info.table(), nullptr, ctx.handle())).message, "");
    EXPECT_EQ(ctx.output(0).dims, (std::vector<int64_t>{3}));
    int64_t got[3];
    std::memcpy(got, ctx.output(0).data(), sizeof got);
    EXPECT_EQ(std::vector<int64_t>(got, got + 3), (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(telemetry::executed_node_count(), executed + 1);
    // Two floats make the 8 bytes. The sized output adds no entry, since the kernel writes it
    // directly where it was allocated.
    EXPECT_EQ(log->taken_ops(), std::vector<std::string>{"upload 8"});
  }
  // Routed: the sized output becomes an intermediate in device scratch that
  // the next node reads.
  {
    FakeValue d = on_device({2}, {1, 2});
    ctx.inputs = {&d};
    // Drops the output of the block above, so the context starts this run without it.
    ctx.outputs.clear();
    const void* seen = nullptr;
    std::vector<CompiledKernelEntry> e;
    e.push_back(entry(std::make_unique<DeviceSizedKernel>(log, std::vector<std::optional<KernelSizedOutputMetadata>>{
                                                                   three}),
                      SI::KernelSized{}, {0}, {DataType::Int64}));
    e.push_back(entry(std::make_unique<LambdaKernel>([&](std::span<const TensorView> in, auto, auto) -> Result<void> {
                        seen = in[0].data;
                        return {};
                      }),
                      SI::SameAsInput{0}, {0}, {DataType::Int64}));
    // No staging is set here. The device placement of the scratch has to come from the call
    // itself, through its input `d`.
    ExportedComputeInfo info(std::move(e));
    // Graph input 0 feeds the first node, whose output goes to intermediate 0; the second node
    // reads that and is bound to graph output 0.
    info.set_routing({{{NodeInputSource::graph_input(0)}, {NodeInputSource::intermediate(0)}},
                      {{NodeOutputSink::intermediate(0)}, {NodeOutputSink::graph_output(0)}},
                      1});
    EXPECT_EQ(take(compute::compute_execute(info.table(), nullptr, ctx.handle())).message, "");
    // The intermediate holds three int64 values, hence 24 bytes. The second kernel does nothing
    // but note the pointer it was given.
    EXPECT_TRUE(log->arena->contains(seen, 24));

    // A host-resident group has no device scratch for it.
    info.host_resident = true;
    EXPECT_EQ(take(compute::compute_execute(info.table(), nullptr, ctx.handle())).message,
              "Compute: device kernel-sized intermediate has no device scratch placement");
  }
  // A host-owned kernel-sized node refuses to run for a staged provider.
  {
    ctx.inputs = {&x};
    std::vector<CompiledKernelEntry> e;
    e.push_back(entry(std::make_unique<SizedKernel>(std::vector<std::optional<KernelSizedOutput>>{}),
                      SI::KernelSized{}, {0}, {DataType::Int64}));
    ExportedComputeInfo info(std::move(e));
    info.host_resident = true;
    // The group is marked host-resident and still refuses to run: having device staging is enough
    // to rule out outputs sized on the host. The kernel's empty list of outputs plays no part in
    // the message.
    info.set_device_staging(std::make_shared<ArenaCopier>(log), "arena_ep", 1, 0);
    EXPECT_EQ(take(compute::compute_execute(info.table(), nullptr, ctx.handle())).message,
              "Compute: node 0: kernel-sized outputs are host-only, but this EP uses device-resident tensors; place "
              "this node on a host EP (implicit D2H payload copies are not allowed)");
  }
  EXPECT_EQ(host.live_statuses, 0);
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
