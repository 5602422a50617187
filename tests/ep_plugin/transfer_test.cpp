// The data-transfer object over the fake host and the arena provider: how
// copies are classified, the copies themselves in every direction, the
// failures the host is handed, and the transfer trace with its exact lines.
#include "ep_plugin/transfer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "arena_provider.h"
#include "ep_plugin/text.h"
#include "fake_host.h"

namespace tarnel_ep_plugin::testing {
namespace {

using transfer::DeviceDataTransferFull;

// The fake host's device handle is simply the address of a FakeMemInfo, so two objects with equal
// fields are still two different handles, and the object must outlive the handle's use.
const ort::OrtMemoryDevice* device_of(const FakeMemInfo& m) { return reinterpret_cast<const ort::OrtMemoryDevice*>(&m); }

struct TransferFixture : ::testing::Test {
  // The host and the log are declared before t because t's initializer uses both. Members are
  // destroyed in reverse order, so t also goes while the API tables it points to still exist.
  FakeHost host;
  std::shared_ptr<ArenaLog> log = std::make_shared<ArenaLog>();
  // gpu0 and gpu0_again have equal type and id but different addresses, which tells a comparison
  // by id from one by handle.
  FakeMemInfo cpu{"Cpu", 0, 0}, gpu0{"arena_ep", 1, 0}, gpu0_again{"arena_ep", 1, 0}, gpu1{"arena_ep", 1, 1};
  // The transfer object takes over the provider, so the tests follow what the provider does
  // through the shared log.
  std::unique_ptr<DeviceDataTransferFull> t = DeviceDataTransferFull::new_owned(
      std::make_unique<ArenaProvider>(log), device::DeviceSupport{{0, 1}, "arena_ep", 0, false, false}, &host.api,
      &host.ep_api);

  // Forced off, so a trace variable in the environment of the test run cannot turn the trace on.
  void SetUp() override { transfer::testing::set_transfer_trace(false); }
  void TearDown() override {
    // Drops the forced setting, so the next use reads the environment again and no test inherits
    // this one's choice.
    transfer::testing::set_transfer_trace(std::nullopt);
    ::unsetenv("ZENDRA_PLUGIN_TRANSFER_TRACE_FILE");
    ::unsetenv("ZENDRA_PLUGIN_TRANSFER_TRACE");
  }

  // A float tensor in device memory (the arena).
  FakeValue on_device(std::vector<int64_t> dims, const FakeMemInfo& mem = FakeMemInfo{"arena_ep", 1, 0}) {
    FakeValue v;
    v.elem = kFloat;
    // Starting from 1 makes a tensor without dimensions one element. Extents {2, 3} give 6
    // elements and 24 bytes; the product must be taken before dims is moved away.
    size_t n = 1;
    for (int64_t d : dims) n *= static_cast<size_t>(d);
    v.dims = std::move(dims);
    // The parameter may refer to a temporary, so a copy is kept. A deque leaves its elements where
    // they are when it grows at the end, so the pointers held by earlier values stay valid; a
    // vector could move them.
    v.mem = &device_mems.emplace_back(mem);
    // A zero extent still asks the arena for one byte rather than none.
    v.external = log->arena->allocate(std::max<size_t>(n * 4, 1), 16);
    return v;
  }
  StatusText copy(std::vector<FakeValue*> src, std::vector<FakeValue*> dst, std::vector<int> streams = {}) {
    // Arrays that exist even when empty.
    std::vector<const ort::OrtValue*> s;
    std::vector<ort::OrtValue*> d;
    s.reserve(1);
    d.reserve(1);
    for (FakeValue* v : src) s.push_back(reinterpret_cast<const ort::OrtValue*>(v));
    for (FakeValue* v : dst) d.push_back(reinterpret_cast<ort::OrtValue*>(v));
    std::vector<ort::OrtSyncStream*> st;
    // A non-zero entry becomes a non-null stream, for which any address will do, and 0 becomes a
    // null one. An empty list passes no stream array at all; otherwise it needs one entry per
    // tensor.
    for (int k : streams) st.push_back(k ? reinterpret_cast<ort::OrtSyncStream*>(&stream_dummy) : nullptr);
    // The count comes from src alone, so dst must be at least as long.
    return take(t->CopyTensors(t.get(), s.data(), d.data(), streams.empty() ? nullptr : st.data(), s.size()));
  }

  std::deque<FakeMemInfo> device_mems;
  int stream_dummy = 0;
};

TEST_F(TransferFixture, CanCopyBetweenHostAndDeviceAndWithinOneDevice) {
  struct Case {
    const FakeMemInfo* src;
    const FakeMemInfo* dst;
    bool answer;
  } cases[] = {
      {&cpu, &cpu, false},  {&cpu, &gpu0, true},        {&gpu0, &cpu, true},
      {&gpu0, &gpu0, true}, {&gpu0, &gpu0_again, true}, {&gpu0, &gpu1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.src->device_type << "/" << c.src->id << " -> " << c.dst->device_type << "/"
                                      << c.dst->id);
    EXPECT_EQ(t->CanCopy(t.get(), device_of(*c.src), device_of(*c.dst)), c.answer);
  }
  // A null device or a null transfer object is answered with false, since CanCopy has no status in
  // which to report an error.
  EXPECT_FALSE(t->CanCopy(t.get(), nullptr, device_of(gpu0)));
  EXPECT_FALSE(transfer::transfer_full_can_copy(nullptr, device_of(cpu), device_of(gpu0)));

  // Without the id query only the very same memory device counts as the same device.
  host.ep_api.MemoryDevice_GetDeviceId = nullptr;
  EXPECT_TRUE(t->CanCopy(t.get(), device_of(gpu0), device_of(gpu0)));
  EXPECT_FALSE(t->CanCopy(t.get(), device_of(gpu0), device_of(gpu0_again)));
  // t points at host.ep_api itself, so a cleared entry takes effect on the next call. Without the
  // type query neither side can be classified, and even host to device is refused.
  host.ep_api.MemoryDevice_GetDeviceType = nullptr;
  EXPECT_FALSE(t->CanCopy(t.get(), device_of(cpu), device_of(gpu0)));
  t->ep_api = nullptr;
  EXPECT_FALSE(t->CanCopy(t.get(), device_of(cpu), device_of(gpu0)));
  t->ep_api = &host.ep_api;
  t->support.host_allocator = true;
  EXPECT_FALSE(t->CanCopy(t.get(), device_of(cpu), device_of(gpu0)));
}

TEST_F(TransferFixture, CopiesThroughTheProvidersCopyOperations) {
  FakeValue host_in = make_value<float>(kFloat, {2, 3}, {1, 2, 3, 4, 5, 6});
  FakeValue dev = on_device({2, 3}), dev2 = on_device({2, 3}), dev3 = on_device({2, 3});
  FakeValue host_out = make_value<float>(kFloat, {2, 3}, std::vector<float>(6, 0));
  EXPECT_EQ(copy({&host_in}, {&dev}).message, "");
  // Two copies in one call, and their order matters: the second reads what the first wrote to
  // dev2. The first has a stream and goes through copy_async, the second has a null one and goes
  // through copy.
  EXPECT_EQ(copy({&dev, &dev2}, {&dev2, &dev3}, {1, 0}).message, "");
  EXPECT_EQ(copy({&dev3}, {&host_out}).message, "");
  EXPECT_EQ(host_out.values<float>(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // Each length is 24 because six floats take four bytes apiece.
  EXPECT_EQ(log->taken_ops(),
            (std::vector<std::string>{"copy_from_host 24", "copy_async 24", "copy 24", "copy_to_host 24"}));
  // The single wait belongs to the one asynchronous copy; the other three operations have no
  // fence.
  EXPECT_EQ(log->fence_waits, 1);

  // Nothing to copy needs no host table at all.
  t->api = nullptr;
  t->ep_api = nullptr;
  // A count of zero succeeds before the tables are looked at; with one tensor the same null
  // pointers are errors, as MissingPiecesAreNamed shows.
  EXPECT_EQ(copy({}, {}).message, "");
  EXPECT_EQ(host.live_statuses, 0);
}

TEST_F(TransferFixture, PackedTypesCopyTheirPackedBytesAndStringsAreRefused) {
  // Five 4-bit elements take 20 bits, which round up to three bytes; the last byte is half used.
  FakeValue int4 = make_value<uint8_t>(22, {5}, {0x21, 0x43, 0x05});
  FakeValue dev = on_device({5});
  EXPECT_EQ(copy({&int4}, {&dev}).message, "");
  // The destination is labelled as five floats, 20 bytes, so a length of 3 shows that the size is
  // worked out from the source.
  EXPECT_EQ(log->taken_ops(), (std::vector<std::string>{"copy_from_host 3"}));
  FakeValue text = make_value<uint8_t>(8, {1}, {0});
  EXPECT_EQ(copy({&text}, {&dev}).message, "CopyTensors: unsupported element type 8 at index 0");
}

TEST_F(TransferFixture, FailuresEndTheCallWithTheirIndex) {
  FakeValue a = make_value<float>(kFloat, {2}, {1, 2}), b = make_value<float>(kFloat, {2}, {0, 0});
  FakeValue dev = on_device({2});
  FakeValue lost = on_device({2});
  // The tensor has real device memory, but the host cannot say where it lives. It serves as source
  // in one case and as destination in another, as the two have different messages.
  lost.unknown_device = true;
  FakeValue no_data = make_value<float>(kFloat, {2}, {1, 2});
  no_data.null_data = true;
  FakeValue odd = make_value<float>(27, {2}, {1, 2});
  FakeValue negative = make_value<float>(kFloat, {2, -1}, {1, 2});
  struct Case {
    const char* what;
    std::vector<FakeValue*> src, dst;
    std::string message;
  } cases[] = {
      {"host to host", {&a}, {&b}, "CopyTensors: unsupported copy direction HostToHost at index 0"},
      {"null tensor", {&a, nullptr}, {&dev, &dev}, "CopyTensors: null tensor at index 1"},
      {"unknown source device", {&lost}, {&b},
       "CopyTensors: source memory device is unknown at index 0; refusing to guess host-vs-device. Copying with a "
       "wrong classification hangs in a synchronous driver memcpy rather than failing (#982)."},
      {"unknown destination device", {&a}, {&lost},
       "CopyTensors: destination memory device is unknown at index 0; refusing to guess host-vs-device (#982)."},
      {"null source data", {&no_data}, {&dev}, "CopyTensors: null src data pointer at index 0"},
      {"null destination data", {&dev}, {&no_data}, "CopyTensors: null dst data pointer at index 0"},
      {"element type outside the host's", {&odd}, {&dev}, "CopyTensors: unsupported element type 27 at index 0"},
      {"negative extent", {&negative}, {&dev},
       "CopyTensors[0] dim[1] is -1 \xE2\x80\x94 negative dimensions are invalid at Compute time (symbolic/dynamic "
       "dims must be resolved before execution)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StatusText st = copy(c.src, c.dst);
    EXPECT_EQ(st.code, 1);
    EXPECT_EQ(st.message, c.message);
  }
  // Only the copy before the null tensor was made.
  EXPECT_EQ(log->taken_ops(), std::vector<std::string>{"copy_from_host 8"});

  struct HostCase {
    const char* failing;
    std::string message;
  } host_cases[] = {
      {"GetTensorData", "GetTensorData failed in fake"},  // the host's own status, unchanged
      {"GetTensorMutableData", "GetTensorMutableData failed in fake"},
      {"GetTensorTypeAndShape", "CopyTensors: GetTensorTypeAndShape failed at index 0"},
      {"GetTensorElementType", "CopyTensors: GetTensorElementType failed at index 0"},
      {"GetDimensionsCount", "CopyTensors: GetDimensionsCount failed at index 0"},
      {"GetDimensions", "CopyTensors: GetDimensions failed at index 0"},
  };
  for (const HostCase& c : host_cases) {
    SCOPED_TRACE(c.failing);
    // Assigning replaces the whole set, so exactly one host function fails in each round.
    host.failing = {c.failing};
    EXPECT_EQ(copy({&a}, {&dev}).message, c.message);
  }
  // Cleared first, or the calls below would fail in the host before they reach the provider.
  host.failing.clear();

  // The four calls below each choose another provider operation by direction and stream, so each
  // message has to name the operation that really ran.
  log->copy_error = "bus error";
  EXPECT_EQ(copy({&a}, {&dev}).message, "CopyTensors: copy_from_host failed at index 0: " + execution("bus error"));
  EXPECT_EQ(copy({&dev}, {&b}).message, "CopyTensors: copy_to_host failed at index 0: " + execution("bus error"));
  EXPECT_EQ(copy({&dev}, {&dev}, {1}).message, "CopyTensors: copy_async failed at index 0: " + execution("bus error"));
  EXPECT_EQ(copy({&dev}, {&dev}).message, "CopyTensors: copy failed at index 0: " + execution("bus error"));
  EXPECT_EQ(host.live_statuses, 0);
}

TEST_F(TransferFixture, MissingPiecesAreNamed) {
  FakeValue a = make_value<float>(kFloat, {2}, {1, 2});
  FakeValue dev = on_device({2});
  EXPECT_EQ(take(transfer::transfer_full_copy_tensors(nullptr, nullptr, nullptr, nullptr, 1)).message,
            "CopyTensors: null this_ptr");
  // The count is 1, so the missing arrays would be read if they were not checked first.
  EXPECT_EQ(take(t->CopyTensors(t.get(), nullptr, nullptr, nullptr, 1)).message,
            "CopyTensors: null tensor array pointer");
  t->ep_api = nullptr;
  EXPECT_EQ(copy({&a}, {&dev}).message, "CopyTensors: null EpApi pointer \xE2\x80\x94 cannot classify copy direction");
  t->ep_api = &host.ep_api;

  const char* needed[] = {"Value_GetMemoryDevice", "MemoryDevice_GetDeviceType", "GetTensorData",
                          "GetTensorMutableData", "GetTensorTypeAndShape", "GetTensorElementType",
                          "GetDimensionsCount", "GetDimensions", "ReleaseTensorTypeAndShapeInfo"};
  for (const char* name : needed) {
    SCOPED_TRACE(name);
    // Fresh copies of both tables each round, so exactly one entry is missing at a time and the
    // host's own tables stay whole.
    ort::OrtApi api = host.api;
    ort::OrtEpApi ep_api = host.ep_api;
    const std::string n = name;
    // Each name in needed must have its branch here. A name without one would clear nothing, the
    // copy would succeed, and the expectation below would fail.
    if (n == "Value_GetMemoryDevice") ep_api.Value_GetMemoryDevice = nullptr;
    if (n == "MemoryDevice_GetDeviceType") ep_api.MemoryDevice_GetDeviceType = nullptr;
    if (n == "GetTensorData") api.GetTensorData = nullptr;
    if (n == "GetTensorMutableData") api.GetTensorMutableData = nullptr;
    if (n == "GetTensorTypeAndShape") api.GetTensorTypeAndShape = nullptr;
    if (n == "GetTensorElementType") api.GetTensorElementType = nullptr;
    if (n == "GetDimensionsCount") api.GetDimensionsCount = nullptr;
    if (n == "GetDimensions") api.GetDimensions = nullptr;
    if (n == "ReleaseTensorTypeAndShapeInfo") api.ReleaseTensorTypeAndShapeInfo = nullptr;
    t->api = &api;
    t->ep_api = &ep_api;
    EXPECT_EQ(copy({&a}, {&dev}).message, "CopyTensors: " + n + " not available");
  }
  t->api = nullptr;
  EXPECT_EQ(copy({&a}, {&dev}).message, "CopyTensors: null API pointer");
  t->api = &host.api;
  t->ep_api = &host.ep_api;

  // Both tables are valid here, so the absent provider is the one thing left to report. The arrays
  // are built by hand because copy() works on t.
  DeviceDataTransferFull unreachable(device::EpRef::owned(nullptr), t->support, &host.api, &host.ep_api);
  const ort::OrtValue* src[] = {reinterpret_cast<const ort::OrtValue*>(&a)};
  ort::OrtValue* dst[] = {reinterpret_cast<ort::OrtValue*>(&dev)};
  EXPECT_EQ(take(unreachable.CopyTensors(&unreachable, src, dst, nullptr, 1)).message,
            "CopyTensors: EP pointer is null");
  EXPECT_EQ(host.live_statuses, 0);
}

std::string read_file(const std::filesystem::path& p) {
  // A file that cannot be opened reads as an empty string, so a missing trace shows up as a failed
  // comparison.
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(TransferFixture, TraceLinesGoToStandardErrorAndTheTraceFile) {
  transfer::testing::set_transfer_trace(true);
  // The process id keeps test processes that run side by side out of each other's file.
  const auto file = std::filesystem::temp_directory_path() / ("tarnel_transfer_trace_" + std::to_string(::getpid()));
  // Lines are appended, so anything left by an earlier process with the same id would spoil the
  // exact comparison.
  std::filesystem::remove(file);
  ::setenv("ZENDRA_PLUGIN_TRANSFER_TRACE_FILE", file.c_str(), 1);

  FakeValue a = make_value<float>(kFloat, {3}, {1, 2, 3});
  FakeValue dev = on_device({3});
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(t->CanCopy(t.get(), device_of(cpu), device_of(gpu1)));
  EXPECT_FALSE(t->CanCopy(t.get(), device_of(gpu0), device_of(gpu1)));
  // The stream array exists but its entry is null, which the trace must report as
  // has_stream=false.
  EXPECT_EQ(copy({&a}, {&dev}, {0}).message, "");
  // One line per CanCopy question, then a line before and a line after the copy itself. The length
  // is 12 for three floats.
  const std::string expected =
      "[plugin/transfer #982] CanCopy dir=HostToDevice src(type=0,id=0) dst(type=1,id=1) -> supported=true\n"
      "[plugin/transfer #982] CanCopy dir=DeviceToDifferentDevice src(type=1,id=0) dst(type=1,id=1) -> "
      "supported=false\n"
      "[plugin/transfer #982] i=0 dir=HostToDevice src(type=0,id=0,ptr=" + address_text(a.data()) +
      ") dst(type=1,id=0,ptr=" + address_text(dev.data()) + ") byte_len=12 has_stream=false\n"
      "[plugin/transfer #982] i=0 dir=HostToDevice copy COMPLETE\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
  EXPECT_EQ(read_file(file), expected);

  // Appended, and a missing id query shows as -1.
  host.ep_api.MemoryDevice_GetDeviceId = nullptr;
  ::testing::internal::CaptureStderr();
  // The answer stays true without ids, because device to host is settled by the two device types.
  t->CanCopy(t.get(), device_of(gpu0), device_of(cpu));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(file), expected + "[plugin/transfer #982] CanCopy dir=DeviceToHost src(type=1,id=-1) "
                                        "dst(type=0,id=-1) -> supported=true\n");
  std::filesystem::remove(file);

  // A trace file that cannot be opened still leaves the line on standard error.
  ::setenv("ZENDRA_PLUGIN_TRANSFER_TRACE_FILE", "/nonexistent-dir/trace.log", 1);
  ::testing::internal::CaptureStderr();
  // The message carries no line end; transfer_log adds it.
  transfer::transfer_log("a line");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "a line\n");

  transfer::testing::set_transfer_trace(false);
  ::testing::internal::CaptureStderr();
  // The switch is checked inside transfer_log, so a direct call is silenced as well.
  transfer::transfer_log("not written");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(TransferFixture, TheTraceSwitchIsExactlyOneAndReadOnce) {
  // A null value stands for an unset variable, which is a different case from an empty one.
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"true", false}, {" 1", false}, {"", false}, {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("ZENDRA_PLUGIN_TRANSFER_TRACE", c.value, 1);
    } else {
      ::unsetenv("ZENDRA_PLUGIN_TRANSFER_TRACE");
    }
    // Forgets the setting read in the previous round; without this, the first answer would hold
    // for the whole table.
    transfer::testing::set_transfer_trace(std::nullopt);
    EXPECT_EQ(transfer::transfer_trace_enabled(), c.on);
    // Fixed at the first use: a later change is not seen.
    ::setenv("ZENDRA_PLUGIN_TRANSFER_TRACE", c.on ? "0" : "1", 1);
    // The variable now says the opposite of what was read, so only a remembered answer can pass.
    EXPECT_EQ(transfer::transfer_trace_enabled(), c.on);
  }
}

}  // namespace
}  // namespace tarnel_ep_plugin::testing
