// The device adapters in the real host. A test plug-in configures the
// binding's factory as a device provider over an arena of host memory; the
// host obtains its allocator and data-transfer object through the factory,
// allocates tensors with the one, copies between host and device memory with
// the other, asks a stream-aware factory for sync streams, and runs sessions
// whose nodes the provider claims, inputs the host leaves in its own memory
// being staged onto the device.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "host_harness/host.h"
#include "host_harness/models.h"
#include "host_harness/plugin.h"
#include "host_harness/tensor.h"
#include "support/built_paths.h"

namespace tarnel_e2e {
namespace {

using namespace tarnel_host_harness;
namespace ort = zendra_ort_sys;

constexpr const char* kDeviceEp = "arena_ep";

std::string address(const void* p) {
  std::ostringstream os;
  os << "0x" << std::hex << reinterpret_cast<uintptr_t>(p);
  return os.str();
}

class DeviceAdapters : public ::testing::Test {
 protected:
  // The trace switches are read once per process: they are set before the
  // plug-in's first use, so every test of the fixture sees them on.
  static void SetUpTestSuite() {
    trace_file() = std::filesystem::temp_directory_path() / ("tarnel_device_trace_" + std::to_string(::getpid()));
    std::filesystem::remove(trace_file());
    ::setenv("ZENDRA_PLUGIN_TRANSFER_TRACE", "1", 1);
    ::setenv("ZENDRA_PLUGIN_TRANSFER_TRACE_FILE", trace_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("ZENDRA_PLUGIN_TRANSFER_TRACE");
    ::unsetenv("ZENDRA_PLUGIN_TRANSFER_TRACE_FILE");
    std::filesystem::remove(trace_file());
  }
  static std::filesystem::path& trace_file() {
    static std::filesystem::path p;
    return p;
  }

  void SetUp() override {
    auto e = Env::create(ort::ORT_LOGGING_LEVEL_ERROR, "tarnel-device");
    ASSERT_TRUE(e) << e.error();
    env = std::move(*e);
    auto lib = env->register_ep_library("tarnel_device", tarnel_test::built_path("TARNEL_TEST_DEVICE_EP", TARNEL_DEVICE_EP_PATH));
    ASSERT_TRUE(lib) << lib.error();
    library = std::move(*lib);
    auto p = PluginLibrary::open(tarnel_test::built_path("TARNEL_TEST_DEVICE_EP", TARNEL_DEVICE_EP_PATH));
    ASSERT_TRUE(p) << p.error();
    plugin = std::move(*p);
    auto h = Host::get();
    ASSERT_TRUE(h) << h.error();
    host = *h;
    take_ops();
    trace_start = trace_size();
  }
  void TearDown() override {
    library.reset();
    plugin.reset();
    env.reset();
  }

  const ort::OrtApi& api() const { return host->api(); }
  std::string take_ops() const { return (*plugin->function<const char*()>("tarnel_device_ep_take_ops"))(); }
  uint64_t count(const char* name) const { return plugin->counter(name).value_or(UINT64_MAX); }
  bool in_arena(const void* p, uint64_t n) const {
    return (*plugin->function<int(const void*, uint64_t)>("tarnel_device_ep_in_arena"))(p, n) != 0;
  }
  uintmax_t trace_size() const {
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(trace_file(), ec);
    return ec ? 0 : n;
  }
  // The trace lines written since the test began.
  std::vector<std::string> new_trace_lines() const {
    std::ifstream in(trace_file());
    in.seekg(static_cast<std::streamoff>(trace_start));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The host's allocator for the provider's device memory (ours, wrapped).
  ort::OrtAllocator* device_allocator() {
    auto devices = env->ep_devices_named(kDeviceEp);
    EXPECT_TRUE(devices) << devices.error();
    if (!devices) return nullptr;
    const ort::OrtMemoryInfo* mem = api().EpDevice_MemoryInfo(devices->front().handle, ort::OrtDeviceMemoryType_DEFAULT);
    EXPECT_NE(mem, nullptr);
    ort::OrtAllocator* alloc = nullptr;
    auto st = host->check(api().GetSharedAllocator(env->get(), mem, &alloc), "GetSharedAllocator");
    EXPECT_TRUE(st) << st.error();
    return alloc;
  }
  OwnedValue device_tensor(ort::OrtAllocator* alloc, std::vector<int64_t> dims,
                           ort::ONNXTensorElementDataType type = ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    ort::OrtValue* v = nullptr;
    auto st = host->check(api().CreateTensorAsOrtValue(alloc, dims.data(), dims.size(), type, &v),
                          "CreateTensorAsOrtValue");
    EXPECT_TRUE(st) << st.error();
    return OwnedValue(v);
  }
  HostResult<void> copy(std::vector<const ort::OrtValue*> src, std::vector<ort::OrtValue*> dst) {
    return host->check(api().CopyTensors(env->get(), src.data(), dst.data(), nullptr, src.size()), "CopyTensors");
  }
  const void* data_of(const ort::OrtValue* v) const {
    const void* p = nullptr;
    EXPECT_EQ(api().GetTensorData(v, &p), nullptr);
    return p;
  }

  std::optional<Env> env;
  std::optional<EpLibrary> library;
  std::optional<PluginLibrary> plugin;
  const Host* host = nullptr;
  uintmax_t trace_start = 0;
};

TEST_F(DeviceAdapters, TheHostsAllocatorForDeviceMemoryIsOurs) {
  ort::OrtAllocator* alloc = device_allocator();
  ASSERT_NE(alloc, nullptr);
  const uint64_t live = count("tarnel_device_ep_live_buffers");
  {
    OwnedValue a = device_tensor(alloc, {2, 3});
    OwnedValue b = device_tensor(alloc, {64});
    EXPECT_TRUE(in_arena(data_of(a.get()), 24));
    EXPECT_TRUE(in_arena(data_of(b.get()), 256));
    EXPECT_EQ(count("tarnel_device_ep_live_buffers"), live + 2);
  }
  EXPECT_EQ(count("tarnel_device_ep_live_buffers"), live);

  // Unregistering releases the allocator: its teardown settles the device.
  const uint64_t settles = count("tarnel_device_ep_settles");
  ASSERT_TRUE(library->unregister());
  EXPECT_GT(count("tarnel_device_ep_settles"), settles);
}

TEST_F(DeviceAdapters, CopiesBetweenHostAndDeviceGoThroughTheDataTransfer) {
  ort::OrtAllocator* alloc = device_allocator();
  ASSERT_NE(alloc, nullptr);
  auto src = to_host_value(Tensor::of<float>("x", {2, 3}, {1, 2, 3, 4, 5, 6}));
  auto back = to_host_value(Tensor::of<float>("y", {2, 3}, {0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(src && back);
  OwnedValue d1 = device_tensor(alloc, {2, 3}), d2 = device_tensor(alloc, {2, 3});

  auto up = copy({src->get()}, {d1.get()});
  ASSERT_TRUE(up) << up.error();
  auto across = copy({d1.get()}, {d2.get()});
  ASSERT_TRUE(across) << across.error();
  auto down = copy({d2.get()}, {back->get()});
  ASSERT_TRUE(down) << down.error();
  auto got = from_host_value(back->get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->values<float>(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(take_ops(), "copy_from_host 24;copy 24;copy_to_host 24");

  // The trace: every copy with its classification and both addresses; the
  // host asks CanCopy when it pleases, so those lines are only checked for form.
  const std::regex can_copy(
      R"(\[plugin/transfer #982\] CanCopy dir=\w+ src\(type=\d+,id=-?\d+\) dst\(type=\d+,id=-?\d+\) -> supported=(true|false))");
  std::vector<std::string> copies;
  for (const std::string& line : new_trace_lines()) {
    if (line.starts_with("[plugin/transfer #982] CanCopy ")) {
      EXPECT_TRUE(std::regex_match(line, can_copy)) << line;
    } else {
      copies.push_back(line);
    }
  }
  const auto at = [&](const OwnedValue& v) { return address(data_of(v.get())); };
  EXPECT_EQ(copies,
            (std::vector<std::string>{
                "[plugin/transfer #982] i=0 dir=HostToDevice src(type=0,id=0,ptr=" + address(data_of(src->get())) +
                    ") dst(type=3,id=0,ptr=" + at(d1) + ") byte_len=24 has_stream=false",
                "[plugin/transfer #982] i=0 dir=HostToDevice copy COMPLETE",
                "[plugin/transfer #982] i=0 dir=DeviceToSameDevice src(type=3,id=0,ptr=" + at(d1) +
                    ") dst(type=3,id=0,ptr=" + at(d2) + ") byte_len=24 has_stream=false",
                "[plugin/transfer #982] i=0 dir=DeviceToSameDevice copy COMPLETE",
                "[plugin/transfer #982] i=0 dir=DeviceToHost src(type=3,id=0,ptr=" + at(d2) +
                    ") dst(type=0,id=0,ptr=" + address(data_of(back->get())) + ") byte_len=24 has_stream=false",
                "[plugin/transfer #982] i=0 dir=DeviceToHost copy COMPLETE",
            }));
}

TEST_F(DeviceAdapters, ACopyTheProviderRefusesFailsInTheHost) {
  ort::OrtAllocator* alloc = device_allocator();
  ASSERT_NE(alloc, nullptr);
  // Strings have no byte image a device could hold.
  auto text = to_host_value(Tensor::of_strings("s", {1}, {"abc"}));
  ASSERT_TRUE(text);
  OwnedValue d = device_tensor(alloc, {1}, ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING);
  if (!d) GTEST_SKIP() << "the host makes no string tensors in device memory";
  auto r = copy({text->get()}, {d.get()});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("CopyTensors: unsupported element type 8 at index 0"), std::string::npos)
      << r.error();
  EXPECT_EQ(take_ops(), "");
}

TEST_F(DeviceAdapters, ASessionRunsOnTheDeviceProvider) {
  auto c = build_model("add", {});
  ASSERT_TRUE(c) << c.error();
  auto so = SessionOptions::create(1);
  ASSERT_TRUE(so);
  ASSERT_TRUE(so->disable_cpu_ep_fallback());
  auto devices = env->ep_devices_named(kDeviceEp);
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_TRUE(so->append_ep(*env, *devices));
  auto s = Session::create(*env, c->model, *so);
  ASSERT_TRUE(s) << s.error();
  const uint64_t executed = count("tarnel_device_ep_executed_node_count");
  auto out = s->run(c->data_sets[0].inputs);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(compare_outputs(*out, c->data_sets[0].outputs, {1e-6, 1e-6}), "");
  EXPECT_EQ(count("tarnel_device_ep_executed_node_count"), executed + 1);
  // The host puts the inputs on the device through our data transfer, the
  // kernel (which refuses host memory) runs there, and the output comes back.
  EXPECT_EQ(take_ops(), "copy_from_host 24;copy_from_host 24;Add;copy_to_host 24");
  // Nothing is left to stage: both inputs already live on the device.
  const std::vector<std::string> lines = new_trace_lines();
  for (const char* expected : {
           "[plugin/staging #982] compute_execute enter: entries=1 routing=false device_staging=true",
           "[plugin/staging #982] Compute: node 0: enter operands=2 host_operands=[]",
           "[plugin/staging #982] Compute: node 0: op[0] ort_idx=0 skip (already device, dev_type=Some(3))",
           "[plugin/staging #982] Compute: node 0: op[1] ort_idx=1 skip (already device, dev_type=Some(3))",
       })
    EXPECT_NE(std::ranges::find(lines, expected), lines.end()) << expected;
}

TEST_F(DeviceAdapters, TheProviderClaimsWholeGraphsUnlessPartialClaimsAreOn) {
  // Add, then Shrink (which the provider lacks), then Add.
  auto c = build_model("partial", {});
  ASSERT_TRUE(c) << c.error();
  auto run = [&](size_t* claimed) {
    auto so = SessionOptions::create(1);
    ASSERT_TRUE(so);
    ASSERT_TRUE(so->record_ep_graph_assignment_info());
    auto devices = env->ep_devices_named(kDeviceEp);
    ASSERT_TRUE(devices);
    ASSERT_TRUE(so->append_ep(*env, *devices));
    auto s = Session::create(*env, c->model, *so);
    ASSERT_TRUE(s) << s.error();
    auto out = s->run(c->data_sets[0].inputs);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(compare_outputs(*out, c->data_sets[0].outputs, {1e-5, 1e-5}), "");
    auto assignment = s->ep_graph_assignment();
    ASSERT_TRUE(assignment) << assignment.error();
    *claimed = 0;
    for (const auto& sg : *assignment)
      if (sg.ep_name == kDeviceEp) *claimed += sg.nodes.size();
  };
  ::unsetenv("ZENDRA_PLUGIN_PARTIAL_GPU_CLAIM");
  ::unsetenv("ZENDRA_PLUGIN_CLAIM_MS_DOMAIN");
  size_t claimed = 99;
  run(&claimed);
  EXPECT_EQ(claimed, 0u);
  EXPECT_EQ(take_ops(), "");

  ::setenv("ZENDRA_PLUGIN_PARTIAL_GPU_CLAIM", "1", 1);
  const uint64_t executed = count("tarnel_device_ep_executed_node_count");
  run(&claimed);
  ::unsetenv("ZENDRA_PLUGIN_PARTIAL_GPU_CLAIM");
  EXPECT_EQ(claimed, 2u);
  EXPECT_EQ(count("tarnel_device_ep_executed_node_count"), executed + 2);
  // The host hands the second Add the host's Shrink output as it is: the node
  // uploads it into device scratch before its kernel (which refuses host
  // memory) runs.
  EXPECT_EQ(take_ops(),
            "copy_from_host 64;copy_from_host 64;copy_from_host 64;Add;copy_to_host 64;upload 64;Add;copy_to_host 64");
  const std::vector<std::string> lines = new_trace_lines();
  const std::regex issuing(
      "\\[plugin/staging #982\\] Compute: node 0: staging op\\[0\\] byte_len=64 mem_dev=3 dst=0x[0-9a-f]+ "
      "\xE2\x80\x94 issuing host\xE2\x86\x92" "device upload");
  const auto will_stage = std::ranges::find(
      lines, "[plugin/staging #982] Compute: node 0: op[0] ort_idx=0 HOST (dev_type=Some(0)) \xE2\x86\x92 will stage");
  ASSERT_NE(will_stage, lines.end());
  ASSERT_GE(lines.end() - will_stage, 4);
  EXPECT_EQ(will_stage[1], "[plugin/staging #982] Compute: node 0: op[1] ort_idx=1 skip (already device, dev_type=Some(3))");
  EXPECT_TRUE(std::regex_match(will_stage[2], issuing)) << will_stage[2];
  EXPECT_EQ(will_stage[3], "[plugin/staging #982] Compute: node 0: op[0] host\xE2\x86\x92" "device upload complete");
}

// The same provider behind a stream-aware factory.
class StreamAwareDevice : public DeviceAdapters {
 protected:
  void SetUp() override {
    ::setenv("TARNEL_DEVICE_EP_STREAMS", "1", 1);
    DeviceAdapters::SetUp();
  }
  void TearDown() override {
    DeviceAdapters::TearDown();
    ::unsetenv("TARNEL_DEVICE_EP_STREAMS");
  }
};

TEST_F(StreamAwareDevice, TheHostsStreamsForTheDeviceAreOurs) {
  auto devices = env->ep_devices_named(kDeviceEp);
  ASSERT_TRUE(devices) << devices.error();
  ort::OrtSyncStream* stream = nullptr;
  auto made = host->check(api().CreateSyncStreamForEpDevice(devices->front().handle, nullptr, &stream),
                          "CreateSyncStreamForEpDevice");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(api().SyncStream_GetHandle(stream), nullptr);  // our streams carry no native handle

  // Within the device a copy on a stream is asynchronous and waited for.
  ort::OrtAllocator* alloc = device_allocator();
  ASSERT_NE(alloc, nullptr);
  OwnedValue d1 = device_tensor(alloc, {6}), d2 = device_tensor(alloc, {6});
  const ort::OrtValue* src[] = {d1.get()};
  ort::OrtValue* dst[] = {d2.get()};
  auto copied = host->check(api().CopyTensors(env->get(), src, dst, stream, 1), "CopyTensors");
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(take_ops(), "copy_async 24");
  const std::vector<std::string> lines = new_trace_lines();
  EXPECT_NE(std::ranges::find(lines, "[plugin/transfer #982] i=0 dir=DeviceToSameDevice src(type=3,id=0,ptr=" +
                                         address(data_of(d1.get())) + ") dst(type=3,id=0,ptr=" +
                                         address(data_of(d2.get())) + ") byte_len=24 has_stream=true"),
            lines.end());
  api().ReleaseSyncStream(stream);

  // A session's copies go on the provider's streams. (When the host flushes
  // them is its own affair: it differs between builds.)
  auto c = build_model("add", {});
  ASSERT_TRUE(c) << c.error();
  auto so = SessionOptions::create(1);
  ASSERT_TRUE(so);
  ASSERT_TRUE(so->disable_cpu_ep_fallback());
  ASSERT_TRUE(so->append_ep(*env, *devices));
  auto s = Session::create(*env, c->model, *so);
  ASSERT_TRUE(s) << s.error();
  trace_start = trace_size();
  auto out = s->run(c->data_sets[0].inputs);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(compare_outputs(*out, c->data_sets[0].outputs, {1e-6, 1e-6}), "");
  EXPECT_TRUE(take_ops().starts_with("copy_from_host 24;copy_from_host 24;Add;copy_to_host 24"));
  size_t copies = 0;
  for (const std::string& line : new_trace_lines()) {
    if (line.find(" byte_len=") == std::string::npos) continue;
    ++copies;
    EXPECT_TRUE(line.ends_with(" has_stream=true")) << line;
  }
  EXPECT_EQ(copies, 3u);
}

}  // namespace
}  // namespace tarnel_e2e
