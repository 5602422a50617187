// GEMM backend choice from VORQ_CPU_GEMM_BACKEND and the CPU's features.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "ep_api/compute_call.h"
#include "ep_cpu/kernels/matmul/backend.h"
#include "ep_cpu/cpu_features.h"

namespace tarnel_ep_cpu {
namespace {

// Checks how the GEMM backend is picked, first from an explicit value and CPU flag, then from the
// process environment. A table drives CpuBackend::choose without touching the environment; the
// other tests change the variable and compare auto_detect with what the CPU allows. ScopedEnv
// brackets those changes, so an inherited setting neither steers a test nor is lost after it. The
// variable is shared by the whole process, so these tests must not run concurrently on several
// threads.
constexpr const char* kVar = "VORQ_CPU_GEMM_BACKEND";

// Sets or clears the variable for one test and puts the old value back.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* value) {
    // Copied into a string because a later setenv or unsetenv may invalidate the pointer from
    // getenv. An unset variable leaves saved_ without a value, which stays distinct from one set
    // to the empty string.
    if (const char* old = std::getenv(kVar)) saved_ = old;
    if (value) setenv(kVar, value, 1);
    else unsetenv(kVar);
  }
  ~ScopedEnv() {
    if (saved_) setenv(kVar, saved_->c_str(), 1);
    else unsetenv(kVar);
  }

 private:
  std::optional<std::string> saved_;
};

TEST(CpuBackendTest, ChoiceTable) {
  struct Case { const char* value; bool simd; CpuBackend want; };
  const Case cases[] = {
      {nullptr, true, CpuBackend::Simd},      {nullptr, false, CpuBackend::Generic},
      {"generic", true, CpuBackend::Generic}, {"GENERIC", true, CpuBackend::Generic},
      {"GeNeRiC", true, CpuBackend::Generic}, {"simd", true, CpuBackend::Simd},
      {"SIMD", true, CpuBackend::Simd},       {"simd", false, CpuBackend::Generic},
      {" simd", false, CpuBackend::Generic},  {" generic", true, CpuBackend::Simd},
      {"generic\n", true, CpuBackend::Simd},  {"avx2", true, CpuBackend::Simd},
      {"", true, CpuBackend::Simd},           {"", false, CpuBackend::Generic},
      {"g\xC3\xA9neric", true, CpuBackend::Simd},
  };
  // With simd false every row wants Generic. With simd true only the whole word "generic", in
  // whatever ASCII case, does; " generic" keeps its leading space and so gives Simd.
  for (const Case& c : cases) {
    EXPECT_EQ(CpuBackend::choose(c.value, c.simd), c.want)
        << (c.value ? c.value : "(unset)") << " simd=" << c.simd;
  }
}

TEST(CpuBackendTest, AutoDetectReadsTheEnvironmentOnEveryCall) {
  EXPECT_EQ(has_simd_x86(), supports(kAvx2 | kFma));
  const CpuBackend automatic = has_simd_x86() ? CpuBackend::Simd : CpuBackend::Generic;
  {
    ScopedEnv unset(nullptr);
    EXPECT_EQ(CpuBackend::auto_detect(), automatic);
  }
  {
    ScopedEnv g("Generic");
    EXPECT_EQ(CpuBackend::auto_detect(), CpuBackend::Generic);
    // Written past the guard, yet still undone: the destructor of g puts back the value saved
    // before this block, whatever the variable holds by then.
    setenv(kVar, "simd", 1);  // a change is seen by the next call
    EXPECT_EQ(CpuBackend::auto_detect(), automatic);
  }
  {
    ScopedEnv other("simd\n");
    EXPECT_EQ(CpuBackend::auto_detect(), automatic);
  }
}

// Inside a compute call the first ask reads the variable and the call's
// other asks share it; the next call, and a call nested in it, read afresh.
TEST(CpuBackendTest, AutoDetectReadsTheEnvironmentOncePerComputeCall) {
  if (!has_simd_x86()) GTEST_SKIP() << "no AVX2+FMA: both settings choose the portable GEMM";
  ScopedEnv unset(nullptr);
  {
    const tarnel_ep_api::compute_call::Scope call;
    EXPECT_EQ(CpuBackend::auto_detect(), CpuBackend::Simd);
    setenv(kVar, "generic", 1);
    EXPECT_EQ(CpuBackend::auto_detect(), CpuBackend::Simd) << "a call's nodes share one choice";
    {
      const tarnel_ep_api::compute_call::Scope nested;
      // The outer call has already settled on Simd, so Generic here shows a fresh read of the
      // value set above.
      EXPECT_EQ(CpuBackend::auto_detect(), CpuBackend::Generic);
    }
    unsetenv(kVar);
    EXPECT_EQ(CpuBackend::auto_detect(), CpuBackend::Simd) << "back in the outer call, read again";
  }
  setenv(kVar, "generic", 1);
  {
    const tarnel_ep_api::compute_call::Scope next;
    EXPECT_EQ(CpuBackend::auto_detect(), CpuBackend::Generic) << "a change takes effect at the next call";
  }
  EXPECT_EQ(CpuBackend::auto_detect(), CpuBackend::Generic);
  unsetenv(kVar);
  EXPECT_EQ(CpuBackend::auto_detect(), CpuBackend::Simd) << "outside a call every ask reads";
}

}  // namespace
}  // namespace tarnel_ep_cpu
