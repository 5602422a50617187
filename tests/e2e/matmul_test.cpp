// MatMul in the real host: every element type, constant and fed weights, 1-D
// promotion, batch broadcasting and symbolic dimensions, against the host's
// own CPU provider (and the double-precision reference the model builder
// writes, which is the only yardstick where the host has no kernel). Every
// session of ours runs without the host's CPU fallback and must execute the
// node itself. Then the transposed copy of a constant half-precision weight,
// which must exist once per weight however many kernels and sessions read it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <random>

#include "ep_cpu/cpu_features.h"
#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

struct MatMulCase {
  const char* what;
  ModelParams params;
  Tolerance tol = {1e-4, 1e-4};
  int threads = 1;
};

const MatMulCase kCases[] = {
    // Float32: the packed GEBP with partial panels and strips, the
    // single-row product, each with a constant or a fed weight.
    {"f32 constant weight", {{"a", "[6, 20]"}, {"b", "[20, 40]"}, {"const_b", "True"}}},
    {"f32 fed weight, ragged tiles", {{"a", "[33, 70]"}, {"b", "[70, 50]"}}},
    {"f32 one row, two column tasks", {{"a", "[1, 300]"}, {"b", "[300, 520]"}, {"const_b", "True"}}},
    {"f32 large, parallel", {{"a", "[130, 512]"}, {"b", "[512, 1000]"}, {"const_b", "True"}}, {1e-4, 1e-4}, 4},
    {"f32 one row, large", {{"a", "[1, 1024]"}, {"b", "[1024, 2048]"}, {"const_b", "True"}}, {1e-4, 1e-4}, 4},
    {"f32 inner extent 0", {{"a", "[3, 0]"}, {"b", "[0, 4]"}}},
    // 1-D promotion.
    {"f32 1-D times matrix", {{"a", "[20]"}, {"b", "[20, 7]"}, {"const_b", "True"}}},
    {"f32 batched matrix times 1-D", {{"a", "[3, 5, 20]"}, {"b", "[20]"}}},
    {"f32 1-D times 1-D", {{"a", "[20]"}, {"b", "[20]"}}},
    {"f32 1-D times batched", {{"a", "[6]"}, {"b", "[2, 6, 5]"}}},
    // Batch broadcasting.
    {"f32 batch [2, 1] against [3]", {{"a", "[2, 1, 4, 6]"}, {"b", "[3, 6, 5]"}}},
    {"f32 batched A, constant 2-D B", {{"a", "[3, 4, 6]"}, {"b", "[6, 5]"}, {"const_b", "True"}}},
    {"f32 2-D A, batched constant B", {{"a", "[4, 6]"}, {"b", "[2, 6, 5]"}, {"const_b", "True"}}},
    // Symbolic dimensions resolved on every run, an empty batch among them.
    {"f32 symbolic batch and rows",
     {{"a", "['batch', 'm', 16]"},
      {"b", "[16, 8]"},
      {"const_b", "True"},
      {"sizes", "{'batch': 2, 'm': 3}"},
      {"more", "[{'batch': 1, 'm': 1}, {'batch': 3, 'm': 7}, {'batch': 0, 'm': 2}]"}}},
    {"f32 all dimensions symbolic",
     {{"a", "['b', 'm', 'k']"},
      {"b", "['k', 'n']"},
      {"sizes", "{'b': 2, 'm': 1, 'k': 9, 'n': 17}"},
      {"more", "[{'b': 1, 'm': 5, 'k': 300, 'n': 3}]"}}},
    // Float16: the decode GEMV (constant weight through the transposed copy,
    // fed weight in place), the half GEMM and the half prefill GEBP.
    {"f16 one row, constant weight", {{"a", "[1, 64]"}, {"b", "[64, 96]"}, {"const_b", "True"}, {"dtype", "float16"}},
     kHalf},
    {"f16 one row, fed weight", {{"a", "[1, 64]"}, {"b", "[64, 96]"}, {"dtype", "float16"}}, kHalf},
    {"f16 rows, constant weight", {{"a", "[5, 64]"}, {"b", "[64, 96]"}, {"const_b", "True"}, {"dtype", "float16"}},
     kHalf},
    {"f16 batch broadcast", {{"a", "[2, 3, 32]"}, {"b", "[32, 40]"}, {"dtype", "float16"}}, kHalf},
    {"f16 large weight", {{"a", "[7, 1024]"}, {"b", "[1024, 1024]"}, {"const_b", "True"}, {"dtype", "float16"}},
     {5e-2, 1e-2}},
    {"f16 1-D and symbolic",
     {{"a", "['m', 32]"}, {"b", "[32]"}, {"dtype", "float16"}, {"sizes", "{'m': 4}"}, {"more", "[{'m': 1}]"}},
     kHalf},
    // BFloat16: the same routes with the dot-product engine.
    {"bf16 one row, constant weight", {{"a", "[1, 64]"}, {"b", "[64, 96]"}, {"const_b", "True"}, {"dtype", "bfloat16"}},
     kHalf},
    {"bf16 rows, fed weight", {{"a", "[5, 64]"}, {"b", "[64, 96]"}, {"dtype", "bfloat16"}}, kHalf},
    {"bf16 batch broadcast", {{"a", "[2, 1, 3, 32]"}, {"b", "[4, 32, 8]"}, {"dtype", "bfloat16"}}, kHalf},
    {"bf16 large weight", {{"a", "[9, 512]"}, {"b", "[512, 2048]"}, {"const_b", "True"}, {"dtype", "bfloat16"}},
     {5e-2, 1e-2}},
    // Float64 computes in f32 and narrows back.
    {"f64 constant weight", {{"a", "[6, 20]"}, {"b", "[20, 40]"}, {"const_b", "True"}, {"dtype", "float64"}}},
    {"f64 batch and 1-D", {{"a", "[2, 3, 20]"}, {"b", "[20]"}, {"dtype", "float64"}}},
};

using MatMulEndToEnd = PluginHost;

TEST_F(MatMulEndToEnd, AgreesWithTheHostAndTheReference) {
  TARNEL_NEED_KERNELS(13, "MatMul");
  for (const MatMulCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const ModelCase m = built("matmul_case", c.params);
    ASSERT_FALSE(m.data_sets.empty());
    auto ours = our_session(m.model, /*exclusive=*/true, c.threads);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(nodes_on(*ours, kOurEp), 1u);
    auto host = host_session(m.model, c.threads);
    // The host's CPU provider has no BFloat16 MatMul; there the reference alone
    // judges.
    const bool bf16 = std::string(c.what).starts_with("bf16");
    if (!bf16) {
      ASSERT_TRUE(host) << host.error();
    }
    for (const DataSet& d : m.data_sets) {
      if (host) expect_same(*ours, *host, d.inputs, 1, c.tol);
      const uint64_t before = executed();
      auto out = ours->run(d.inputs);
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(executed() - before, 1u);
      EXPECT_EQ(compare_outputs(*out, d.outputs, c.tol), "");
    }
  }
}

// Products that read one input run as one: the first writes the others'
// outputs (a graph output, a value a Relu reads) for a single row, falls
// back to one product each for three rows, and leaves alone a product whose
// weight is computed after it. Every node counts as run.
TEST_F(MatMulEndToEnd, ProductsOfOneInputRunAsOne) {
  TARNEL_NEED_KERNELS(13, "MatMul", "Neg", "Relu");
  const ModelCase m = built("matmul_siblings", {{"k", "300"}});
  ASSERT_EQ(m.data_sets.size(), 2u);
  auto ours = our_session(m.model, /*exclusive=*/true, 4);
  ASSERT_TRUE(ours) << ours.error();
  auto host = host_session(m.model, 1);
  ASSERT_TRUE(host) << host.error();
  for (const DataSet& d : m.data_sets) {
    for (int round = 0; round < 2; ++round) {
      expect_same(*ours, *host, d.inputs, 7, {1e-4, 1e-4});
      const uint64_t before = executed();
      auto out = ours->run(d.inputs);
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(executed() - before, 7u);
      EXPECT_EQ(compare_outputs(*out, d.outputs, {1e-4, 1e-4}), "");
    }
  }
}

// A layer's projections with bias, as the host hands them over: each a Gemm
// reading its own Reshape of the one input. The Reshapes count as one value,
// so the Gemms run as one product over the pool, with the bits each gives
// alone on one thread; a row too few for the pool runs them one by one.
TEST_F(MatMulEndToEnd, ProjectionsWithBiasOfOneInputRunAsOne) {
  TARNEL_NEED_KERNELS(13, "MatMul", "Add", "Gemm", "Reshape");
  for (const char* m : {"64", "1"}) {
    SCOPED_TRACE(m);
    const ModelCase c = built("linears_of_one_input", {{"m", m}});
    ASSERT_FALSE(c.data_sets.empty());
    auto one = our_session(c.model, /*exclusive=*/true, 1);
    ASSERT_TRUE(one) << one.error();
    auto pool = our_session(c.model, /*exclusive=*/true, 4);
    ASSERT_TRUE(pool) << pool.error();
    auto host = host_session(c.model, 1);
    ASSERT_TRUE(host) << host.error();
    const uint64_t nodes = nodes_on(*pool, kOurEp);
    const DataSet& d = c.data_sets[0];
    expect_same(*pool, *host, d.inputs, nodes, kF32);
    auto alone = one->run(d.inputs);
    ASSERT_TRUE(alone) << alone.error();
    for (int round = 0; round < 2; ++round) {
      const uint64_t before = executed();
      auto got = pool->run(d.inputs);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(executed() - before, nodes);
      EXPECT_EQ(compare_outputs(*got, d.outputs, kF32), "");
      ASSERT_EQ(got->size(), alone->size());
      for (size_t i = 0; i < got->size(); ++i) EXPECT_TRUE((*got)[i].bytes == (*alone)[i].bytes) << (*got)[i].name;
    }
  }
}

// ---- The shared transposed weight -------------------------------------------------

// The process's resident bytes. A transposed weight larger than the
// allocator's largest mmap threshold (32 MiB) always arrives in fresh pages,
// so every copy made shows as growth.
uint64_t resident_bytes() {
  std::ifstream f("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// A Float16 weight [4096, 4352]: 34 MiB, above the mmap threshold.
constexpr int64_t kK = 4096, kN = 4352;
constexpr uint64_t kWeightBytes = kK * kN * 2;

class SharedWeightTest : public PluginHost {
 protected:
  void SetUp() override {
    PluginHost::SetUp();
    if (!tarnel_ep_cpu::supports(tarnel_ep_cpu::kAvx2 | tarnel_ep_cpu::kFma | tarnel_ep_cpu::kF16c))
      GTEST_SKIP() << "the half decode GEMV needs AVX2, FMA and F16C";
    if (const char* v = std::getenv("ZENDRA_CPU_MM_HALF_GEMV"); v && *v)
      GTEST_SKIP() << "the half decode GEMV switch is set";
    TARNEL_NEED_KERNELS(13, "MatMul");
  }

  // Growth of the resident bytes across one run of `s` (all of whose `nodes`
  // must run on our provider), whose outputs must match `want`.
  uint64_t growth_of_run(const Session& s, std::span<const Tensor> inputs, std::span<const Tensor> want,
                         uint64_t nodes) {
    const uint64_t executed_before = executed();
    const uint64_t before = resident_bytes();
    auto out = s.run(inputs);
    const uint64_t after = resident_bytes();
    EXPECT_TRUE(out) << out.error();
    EXPECT_EQ(executed() - executed_before, nodes);
    if (out) {
      EXPECT_EQ(compare_outputs(*out, want, {5e-2, 1e-2}), "");
    }
    return after > before ? after - before : 0;
  }
};

TEST_F(SharedWeightTest, TwoKernelsOfOneSessionShareOneCopy) {
  const ModelCase m = built("matmul_shared_weight",
                            {{"count", "2"}, {"m", "1"}, {"k", std::to_string(kK)}, {"n", std::to_string(kN)}});
  auto ours = our_session(m.model, true);
  ASSERT_TRUE(ours) << ours.error();
  const DataSet& d = m.data_sets[0];
  const uint64_t grew = growth_of_run(*ours, d.inputs, d.outputs, 2);
  EXPECT_GE(grew, kWeightBytes * 8 / 10) << "the transposed weight should have been made once";
  EXPECT_LT(grew, kWeightBytes * 3 / 2) << "each kernel made its own transposed copy";
  // Later runs reuse it.
  EXPECT_LT(growth_of_run(*ours, d.inputs, d.outputs, 2), kWeightBytes / 4);
}

TEST_F(SharedWeightTest, SessionsReadingOneInitializerShareOneCopyUntilItsMakerGoes) {
  const ModelCase m = built("matmul_shared_weight",
                            {{"count", "1"}, {"m", "1"}, {"k", std::to_string(kK)}, {"n", std::to_string(kN)}});
  const DataSet& d = m.data_sets[0];
  // The weight lives in the application's buffer and is handed to every
  // session as the initializer "w", so all of them read the same storage.
  std::vector<uint16_t> w(static_cast<size_t>(kK * kN));
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (uint16_t& v : w) v = tarnel_ir::f32_to_f16_bits(unit(rng));
  const ort::OrtApi& api = Host::loaded_api();
  ort::OrtMemoryInfo* raw_info = nullptr;
  ASSERT_EQ(api.CreateCpuMemoryInfo(ort::OrtDeviceAllocator, ort::OrtMemTypeDefault, &raw_info), nullptr);
  const OwnedMemoryInfo info(raw_info);
  const int64_t dims[] = {kK, kN};
  ort::OrtValue* raw_weight = nullptr;
  ASSERT_EQ(api.CreateTensorWithDataAsOrtValue(info.get(), w.data(), kWeightBytes, dims, 2,
                                               ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16, &raw_weight),
            nullptr);
  const OwnedValue weight(raw_weight);
  auto session = [&]() -> HostResult<Session> {
    auto so = TARNEL_TRY(SessionOptions::create(1));
    TARNEL_TRY(so.disable_cpu_ep_fallback());
    TARNEL_TRY(so.append_ep(*env, TARNEL_TRY(env->ep_devices_named(kOurEp))));
    TARNEL_TRY(Host::get().value()->check(api.AddInitializer(so.get(), "w", weight.get()), "AddInitializer"));
    return Session::create(*env, m.model, so);
  };
  // The reference, in double from the same half values, rounded once. (The
  // host's CPU provider does not take the application's weight on its Float16
  // route, so it cannot serve as the yardstick here.)
  const std::vector<tarnel_ir::f16> x = d.inputs[0].values<tarnel_ir::f16>();
  ASSERT_EQ(x.size(), static_cast<size_t>(kK));
  std::vector<double> acc(static_cast<size_t>(kN), 0.0);
  for (size_t k = 0; k < x.size(); ++k) {
    const double xk = x[k].to_f32();
    for (size_t n = 0; n < acc.size(); ++n) acc[n] += xk * tarnel_ir::f16{w[k * acc.size() + n]}.to_f32();
  }
  std::vector<tarnel_ir::f16> y;
  for (double v : acc) y.push_back(tarnel_ir::f16::from_f32(static_cast<float>(v)));
  const std::vector<Tensor> want = {Tensor::of<tarnel_ir::f16>("y0", {1, kN}, y)};
  auto made_first = session();
  auto second = session();
  ASSERT_TRUE(made_first && second);
  std::optional<Session> first = std::move(*made_first);
  EXPECT_GE(growth_of_run(*first, d.inputs, want, 1), kWeightBytes * 8 / 10);
  EXPECT_LT(growth_of_run(*second, d.inputs, want, 1), kWeightBytes / 4) << "the second session made its own copy";
  // The session whose kernel made the copy goes: its entry leaves the cache,
  // the second session keeps reading the copy it holds, and a new session
  // makes a fresh one.
  first.reset();
  EXPECT_LT(growth_of_run(*second, d.inputs, want, 1), kWeightBytes / 4);
  auto third = session();
  ASSERT_TRUE(third) << third.error();
  EXPECT_GE(growth_of_run(*third, d.inputs, want, 1), kWeightBytes * 8 / 10);
  EXPECT_LT(growth_of_run(*second, d.inputs, want, 1), kWeightBytes / 4);
}

}  // namespace
}  // namespace tarnel_e2e
