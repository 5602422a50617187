// The CPU execution provider: identity and lifecycle, kernel creation through
// its table, host allocation and the bounds of its copies, and the parallel
// path of large uploads.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "ep_cpu/host_copy.h"
#include "ep_cpu/provider.h"
#include "ep_cpu/kernels/operator_table/kernel_table_stand_ins.h"
#include "ir/expect_fault.h"
#include "support/child_process.h"
#include "support/env_guard.h"

namespace {

using tarnel_ep_api::DeviceBuffer;
using tarnel_ep_api::EpError;
using tarnel_ep_cpu::CpuExecutionProvider;
using tarnel_ir::DataType;
using tarnel_ir::DeviceId;
using tarnel_ir::DeviceType;
namespace host_copy = tarnel_ep_cpu::host_copy;

// Execution errors put this prefix before their own text, so the expected strings are built from
// it. The factory refusal checked further down is a compile error and is compared without it.
const std::string kExec = "kernel execution failed: ";

// Folds a result into one string, so a single EXPECT_EQ covers both outcomes and a mismatch prints
// the message that came back. It accepts whatever result type has a bool test and an
// error().message().
std::string error_text(const auto& result) { return result ? "<success>" : result.error().message(); }

// Records the node it was handed; refuses nodes named "refuse".
class RecordingFactory final : public tarnel_ep_api::KernelFactory {
 public:
  // The pointer is borrowed. The registry takes ownership of the factory, so the test can't ask
  // the factory itself and reads the recording through this variable, which has to outlive the
  // provider.
  explicit RecordingFactory(std::optional<uint64_t>* seen) : seen_(seen) {}
  tarnel_ep_api::Result<std::unique_ptr<tarnel_ep_api::Kernel>> create(
      const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const override {
    *seen_ = node.opset_version;
    if (node.name == "refuse") return tarnel_ep_api::fail("Widget: refused by the factory");
    return std::make_unique<tarnel_test::NullKernel>();
  }

 private:
  // An empty optional here means that the node arrived without an opset, which is what the
  // oversized opset case looks for.
  std::optional<uint64_t>* seen_;
};

TEST(CpuProviderTest, IdentityAndLifecycle) {
  CpuExecutionProvider ep;
  EXPECT_EQ(ep.name(), "cpu_ep");
  EXPECT_EQ(ep.device_type(), DeviceType::Cpu);
  EXPECT_EQ(ep.device_id(), DeviceId::cpu());
  EXPECT_FALSE(ep.initialized());
  // An option the provider doesn't know is accepted rather than reported.
  EXPECT_TRUE(ep.initialize({{"ignored", "value"}}).has_value());
  EXPECT_TRUE(ep.initialized());
  EXPECT_TRUE(ep.shutdown().has_value());
  EXPECT_FALSE(ep.initialized());
  // Runs after shutdown on purpose: sync has to succeed on a provider that is no longer
  // initialized.
  EXPECT_TRUE(ep.sync().has_value());
  EXPECT_EQ(error_text(ep.save_context(tarnel_ir::GraphView(tarnel_ir::Graph(), {}))),
            "EP cpu_ep does not support EPContext save/load");
  uint8_t byte = 0;
  // The range {0, 1} lies inside the one-byte buffer, so the refusal is about the missing
  // capability and not about bounds.
  EXPECT_EQ(error_text(ep.decommit_allocation_range(
                DeviceBuffer::from_borrowed_parts(&byte, DeviceId::cpu(), 1, 1), {0, 1})),
            kExec + "cpu_ep: partial decommit requires a VirtualBacking capability");
}

// A bad scheduler setting has to stop initialize without spoiling the provider: the flag stays
// false, kernels can still be created, and the same object initializes once the variable is gone.
TEST(CpuProviderTest, InitializeRefusesAnUnparsableSchedulerConfiguration) {
  CpuExecutionProvider ep;
  tarnel_test::EnvGuard env;
  env.set("ZENDRA_CPU_DECODE_AFFINITY", "sideways");
  auto r = ep.initialize({});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<EpError::Initialization>());
  // rfind with position 0 can match only at the start, so this is a prefix test: the message has
  // to begin with the variable's name, while the rest of the text is left open.
  EXPECT_EQ(r.error().message().rfind("ZENDRA_CPU_DECODE_AFFINITY", 0), 0u) << r.error().message();
  EXPECT_FALSE(ep.initialized());
  tarnel_ir::Node matmul("MatMul", {tarnel_ir::ValueId(0), tarnel_ir::ValueId(1)}, {tarnel_ir::ValueId(2)});
  // Kernel creation doesn't depend on a successful initialize; the operator table is usable
  // straight after construction.
  EXPECT_TRUE(ep.get_kernel(matmul, {}, 13).has_value());
  env.unset("ZENDRA_CPU_DECODE_AFFINITY");
  EXPECT_TRUE(ep.initialize({}).has_value());
  EXPECT_TRUE(ep.initialized());
}

TEST(CpuProviderTest, GetKernelFillsTheOpsetAndPassesFactoryErrorsThrough) {
  std::optional<uint64_t> seen;
  tarnel_ep_api::OpRegistry registry;
  // The factory is registered for opset 7 in the empty domain. `seen` is declared before the
  // provider, so it is destroyed after the factory that points to it.
  registry.register_factory({"Widget", "", 7}, std::make_unique<RecordingFactory>(&seen));
  CpuExecutionProvider ep(std::move(registry));

  tarnel_ir::Node node("Widget", {}, {});
  // The node has no opset of its own, so the factory sees the 9 passed to get_kernel. That value
  // has to be filled into a copy, as the next check but one shows.
  EXPECT_TRUE(ep.get_kernel(node, {}, 9).has_value());
  EXPECT_EQ(seen, 9u);
  EXPECT_FALSE(node.opset_version.has_value());  // the caller's node is untouched

  node.opset_version = 8;
  EXPECT_TRUE(ep.get_kernel(node, {}, 9).has_value());
  EXPECT_EQ(seen, 8u);  // a node's own opset is kept

  node.opset_version.reset();
  // The spelled-out domain has to find the factory registered under the empty one; both name the
  // default ONNX domain.
  node.domain = "ai.onnx";
  // The maximum, 18446744073709551615, is above the signed 64-bit limit of 9223372036854775807.
  // The lookup still finds the opset 7 registration, but the node reaches the factory with its
  // opset left empty.
  EXPECT_TRUE(ep.get_kernel(node, {}, std::numeric_limits<uint64_t>::max()).has_value());
  EXPECT_EQ(seen, std::nullopt);  // too large for a signed 64-bit opset

  node.name = "refuse";
  // A factory's refusal is a failure to compile, not to execute.
  auto refused = ep.get_kernel(node, {}, 7);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<EpError::Compile>());
  EXPECT_EQ(refused.error().message(), "Widget: refused by the factory");

  struct Case {
    std::string op, domain;
    uint64_t opset;
    std::string text;
  };
  // Three ways to miss the one registration: an opset below 7, an unknown operator, and a domain
  // other than the default. The text shows the empty domain as ai.onnx.
  const std::vector<Case> missing = {
      {"Widget", "", 6, "no EP handler for ai.onnx::Widget at opset 6 on any available device"},
      {"Gadget", "", 13, "no EP handler for ai.onnx::Gadget at opset 13 on any available device"},
      {"Widget", "com.microsoft", 9, "no EP handler for com.microsoft::Widget at opset 9 on any available device"},
  };
  for (const Case& c : missing) {
    tarnel_ir::Node n(c.op, {}, {});
    n.domain = c.domain;
    auto r = ep.get_kernel(n, {}, c.opset);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<EpError::NoHandler>());
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(CpuProviderTest, OwnTableServesItsRegistrations) {
  CpuExecutionProvider ep;
  tarnel_ir::Node matmul("MatMul", {tarnel_ir::ValueId(0), tarnel_ir::ValueId(1)}, {tarnel_ir::ValueId(2)});
  // The claim is made on symbolic dimensions, while get_kernel below takes plain extents. Both
  // describe the same 2x3 by 3x4 product.
  const std::vector<std::vector<tarnel_ir::Dim>> shapes = {{tarnel_ir::Dim::Static(2), tarnel_ir::Dim::Static(3)},
                                                           {tarnel_ir::Dim::Static(3), tarnel_ir::Dim::Static(4)}};
  const std::vector<DataType> types = {DataType::Float32, DataType::Float32};
  const std::vector<tarnel_ir::TensorLayout> layouts(2);
  const auto claim = ep.supports_op(matmul, 13, shapes, types, layouts);
  ASSERT_TRUE(claim.is_supported());
  // The inputs hold 2 x 3 = 6 and 3 x 4 = 12 floats of four bytes, so the claim has to report 72
  // bytes.
  EXPECT_EQ(claim.claim()->structural_input_bytes, 4u * (6 + 12));
  const std::vector<std::vector<int64_t>> extents = {{2, 3}, {3, 4}};
  auto kernel = ep.get_kernel(matmul, extents, 13);
  ASSERT_TRUE(kernel.has_value()) << kernel.error().message();
  EXPECT_NE(kernel->get(), nullptr);
}

TEST(CpuProviderTest, AllocationChecksAlignmentFirstAndReportsAllocatorFailures) {
  CpuExecutionProvider ep;
  // None of these is a power of two. The size of 64 is harmless, so only the alignment can cause
  // the refusal.
  for (uint64_t alignment : {uint64_t{0}, uint64_t{48}, uint64_t{3}}) {
    auto r = ep.allocate(64, alignment);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<EpError::AlignmentMismatch>()) << alignment;
    EXPECT_EQ(r.error().message(), "allocation alignment mismatch");
  }
  // The alignment of 64 passes the first check, so the request reaches the allocator. There 2^63
  // bytes can't form a valid layout, and the allocator's own text has to appear after the
  // provider's.
  auto huge = ep.allocate(uint64_t{1} << 63, 64);
  EXPECT_EQ(error_text(huge),
            kExec + "cpu_ep: could not allocate 9223372036854775808 bytes aligned to 64: cannot reserve "
                    "9223372036854775808 bytes of host memory: the requested size and alignment are not a valid "
                    "layout; the alignment must be a power of two and the rounded size must not overflow");

  // 100 is not a multiple of 256, so this also shows that the buffer reports the requested size
  // and not a rounded one.
  auto buf = ep.allocate(100, 256);
  ASSERT_TRUE(buf.has_value());
  EXPECT_EQ(buf->kind(), DeviceBuffer::Kind::Raw);
  EXPECT_EQ(buf->size(), 100u);
  EXPECT_EQ(buf->alignment(), 256u);
  EXPECT_EQ(buf->device(), DeviceId::cpu());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buf->data()) % 256, 0u);
  // Writes the whole requested range, so that the memory is really used before it is given back.
  std::memset(buf->data(), 0xab, 100);
  EXPECT_TRUE(ep.deallocate(std::move(*buf)).has_value());

  // A borrowed buffer is dropped without being given to the allocator.
  uint8_t stack[8];
  EXPECT_TRUE(ep.deallocate(DeviceBuffer::from_borrowed_parts(stack, DeviceId::cpu(), 8, 1)).has_value());
}

TEST(CpuProviderTest, ForeignBuffersAreContractViolations) {
  CpuExecutionProvider ep;
  uint8_t mem[4] = {};
  const DeviceId cuda{DeviceType::Cuda, 0};
  const std::string cuda_text = "DeviceId { device_type: Cuda, index: 0 }";
  const std::string cpu_text = "DeviceId { device_type: Cpu, index: 0 }";
  DeviceBuffer host = DeviceBuffer::from_borrowed_parts(mem, DeviceId::cpu(), 4, 1);
  // Both buffers cover the same host bytes and differ only in their device id, so the device check
  // alone decides the outcomes below.
  DeviceBuffer foreign = DeviceBuffer::from_borrowed_parts(mem, cuda, 4, 1);
  // A foreign buffer is a fault and not an error result. The text puts the buffer's device on the
  // left and the provider's on the right.
  EXPECT_FAULT(ep.copy(foreign, host, 1), "assertion `left == right` failed: cpu_ep::copy: foreign src buffer\n  left: " +
                                              cuda_text + "\n right: " + cpu_text);
  EXPECT_FAULT(ep.copy(host, foreign, 1), "assertion `left == right` failed: cpu_ep::copy: foreign dst buffer\n  left: " +
                                              cuda_text + "\n right: " + cpu_text);
  EXPECT_FAULT(ep.deallocate(DeviceBuffer::from_borrowed_parts(mem, cuda, 4, 1)),
               "assertion `left == right` failed: cpu_ep: refusing to deallocate a buffer from device " + cuda_text +
                   "\n  left: " + cuda_text + "\n right: " + cpu_text);
}

TEST(CpuProviderTest, CopiesCheckSizesBeforeTouchingMemory) {
  CpuExecutionProvider ep;
  std::vector<uint8_t> a(16), b(8, 0);
  // Starts at 1, so no source byte equals the zeros in `b` and a stray write would show.
  std::iota(a.begin(), a.end(), 1);
  DeviceBuffer src = DeviceBuffer::from_borrowed_parts(a.data(), DeviceId::cpu(), 16, 1);
  DeviceBuffer dst = DeviceBuffer::from_borrowed_parts(b.data(), DeviceId::cpu(), 8, 1);
  // Covers the same memory as `src`, which makes the full-size copy below a copy of a buffer onto
  // itself.
  DeviceBuffer dst16 = DeviceBuffer::from_borrowed_parts(a.data(), DeviceId::cpu(), 16, 1);

  // Nine bytes fit the source but not the destination. The check that `b` is still zero shows that
  // the refusal comes before a partial copy.
  EXPECT_EQ(error_text(ep.copy(src, dst, 9)), kExec + "cpu_ep::copy: size 9 exceeds src 16 or dst 8");
  EXPECT_EQ(b, std::vector<uint8_t>(8, 0));
  // With the roles swapped the source is the short side. The asynchronous call reports under the
  // same `cpu_ep::copy` name.
  EXPECT_EQ(error_text(ep.copy_async(dst, src, 9)), kExec + "cpu_ep::copy: size 9 exceeds src 8 or dst 16");
  EXPECT_EQ(error_text(ep.copy(src, dst16, 16)), "<success>");  // n equal to both sizes, same memory
  auto fence = ep.copy_async(src, dst, 8);
  ASSERT_TRUE(fence.has_value());
  // An empty fence means there is nothing to wait for, so the bytes can be compared right away.
  EXPECT_FALSE(fence->has_value());
  EXPECT_EQ(b, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(error_text(ep.copy(src, dst, 0)), "<success>");
}

TEST(CpuProviderTest, HostUploadBounds) {
  CpuExecutionProvider ep;
  std::vector<uint8_t> mem(8, 0);
  // Nine bytes, one more than the destination holds, so the oversized case stays within its source
  // and breaks only the destination bound.
  const std::vector<uint8_t> src(9, 5);
  DeviceBuffer host = DeviceBuffer::from_borrowed_parts(mem.data(), DeviceId::cpu(), 8, 1);
  DeviceBuffer mlx = DeviceBuffer::from_borrowed_parts(mem.data(), DeviceId{DeviceType::Mlx, 0}, 8, 1);
  DeviceBuffer cuda = DeviceBuffer::from_borrowed_parts(mem.data(), DeviceId{DeviceType::Cuda, 0}, 8, 1);
  struct Case {
    std::string what;
    const DeviceBuffer* dst;
    uint64_t n;
    std::string text;
  };
  // The first case shows the order of the checks: the device is tested before the size, so even an
  // empty upload to a Cuda buffer is an error, while an empty upload to host memory succeeds.
  const std::vector<Case> cases = {
      {"empty into a device buffer", &cuda, 0,
       kExec + "cpu_ep: host upload is not implemented for device DeviceId { device_type: Cuda, index: 0 }"},
      {"empty into host memory", &host, 0, "<success>"},
      {"past the destination", &host, 9, kExec + "cpu_ep: host upload of 9 bytes exceeds destination 8 bytes"},
      {"whole destination", &host, 8, "<success>"},
      {"mlx memory is host memory", &mlx, 8, "<success>"},
  };
  for (const Case& c : cases) {
    std::fill(mem.begin(), mem.end(), 0);
    EXPECT_EQ(error_text(ep.copy_from_host(src.data(), c.n, *c.dst)), c.text) << c.what;
    // The condition groups as (success and n nonzero) ? 5 : 0. An empty success and a refusal both
    // have to leave the zeroed memory alone.
    EXPECT_EQ(mem[0], c.text == "<success>" && c.n ? 5 : 0) << c.what;
  }
}

TEST(CpuProviderTest, LargeUploadArrivesWhole) {
  CpuExecutionProvider ep;
  const uint64_t n = (uint64_t{9} << 20) + 13;  // above the default threshold, not a multiple of the chunk count
  std::vector<uint8_t> src(n);
  // The product alone repeats after 256 bytes. Adding i >> 13 shifts the pattern by one for each 8
  // KiB block, so a chunk that lands in a neighboring block doesn't compare equal.
  for (uint64_t i = 0; i < n; ++i) src[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
  auto dst = ep.allocate(n, 64);
  ASSERT_TRUE(dst.has_value());
  ASSERT_TRUE(ep.copy_from_host(src.data(), n, *dst).has_value());
  EXPECT_EQ(std::memcmp(dst->data(), src.data(), n), 0);
  std::vector<uint8_t> back(n);
  ASSERT_TRUE(ep.copy_to_host(*dst, back.data(), n).has_value());
  EXPECT_EQ(back, src);
  EXPECT_TRUE(ep.deallocate(std::move(*dst)).has_value());
}

TEST(HostCopyTest, ThresholdFromTheEnvironmentText) {
  struct Case {
    std::optional<std::string_view> text;
    uint64_t threshold;
  };
  // Surrounding whitespace and one leading plus are accepted. A minus sign, a unit, a number too
  // large for 64 bits and a text without digits fall back to 4194304. A plain 0 is kept, since it
  // has a meaning of its own in the upload plans.
  const std::vector<Case> cases = {
      {std::nullopt, 4194304}, {" 1024 ", 1024},    {"+2048", 2048},   {"-5", 4194304},
      {"4MiB", 4194304},       {"123456789012345678901234567890", 4194304},
      {"", 4194304},           {"+", 4194304},      {"0", 0},          {"\t77\n", 77},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_copy::parse_parallel_min_bytes(c.text), c.threshold) << (c.text ? *c.text : "<unset>");
  }
}

// Runs only when the next test starts it in a child whose environment already holds 1024. The
// first call fixes the value, so changing the variable to 9 afterwards must have no effect.
TEST(HostCopyTest, DISABLED_ThresholdIsReadOncePerProcess) {
  EXPECT_EQ(host_copy::parallel_min_bytes(), 1024u);
  tarnel_test::EnvGuard env;
  env.set(host_copy::kParallelMinBytesVar, "9");
  EXPECT_EQ(host_copy::parallel_min_bytes(), 1024u);
}

TEST(HostCopyTest, ThresholdIsReadOncePerProcess) {
  auto child = tarnel_test::run_test_in_child("HostCopyTest.DISABLED_ThresholdIsReadOncePerProcess",
                                              {{host_copy::kParallelMinBytesVar, "  1024 "}});
  EXPECT_TRUE(child.passed()) << child.output;
}

TEST(HostCopyTest, UploadPlans) {
  constexpr uint64_t MiB = uint64_t{1} << 20;
  struct Case {
    uint64_t n, threshold;
    size_t threads;
    host_copy::CopyPlan plan;
  };
  // The threshold is inclusive: 4 MiB is split and one byte less is not. For three threads the
  // chunk is ceil(4194304 / 3) = 1398102 bytes, which leaves 1398100 for the last one.
  const std::vector<Case> cases = {
      {10 * MiB, 4 * MiB, 16, {10 * MiB / 8, 8}},  // at most eight chunks
      {10 * MiB, 4 * MiB, 1, {10 * MiB, 1}},       // one thread: one copy
      {10 * MiB, 4 * MiB, 0, {10 * MiB, 1}},       // a pool reporting no threads counts as one
      {10, 1, 8, {2, 5}},                          // chunk ceil(10 / 8) = 2 gives five chunks
      {4 * MiB - 1, 4 * MiB, 8, {4 * MiB - 1, 1}}, // below the threshold
      {4 * MiB, 4 * MiB, 3, {(4 * MiB + 2) / 3, 3}},
      {10 * MiB, 0, 8, {10 * MiB, 1}},             // 0 turns the parallel path off
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_copy::plan_upload(c.n, c.threshold, c.threads), c.plan) << c.n << " " << c.threads;
  }
  // Chunked and sequential copies give the same bytes.
  std::vector<uint8_t> src(1001), dst(1001, 0);
  std::iota(src.begin(), src.end(), 0);
  // 1001 bytes over eight threads give chunks of ceil(1001 / 8) = 126 bytes: seven full ones and a
  // last one of 119. The short tail is where a wrong bound would show.
  host_copy::copy_host_bytes(dst.data(), src.data(), src.size(), host_copy::plan_upload(src.size(), 1, 8));
  EXPECT_EQ(dst, src);
}

}  // namespace
