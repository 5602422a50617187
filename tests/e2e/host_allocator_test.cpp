// The memory the host allocates for our outputs. An application runs a
// session again and again and frees each output; a large output must reuse
// the memory of the last one instead of mapping a fresh region, whose page
// faults would cost more than the kernel. An output may also outlive its
// session.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

namespace ort = zendra_ort_sys;

class HostAllocatorE2e : public PluginHost {};

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Inputs made host values once; each run lets the host allocate output "y"
// and hands it to the caller, as an application's loop does.
class Runs {
 public:
  explicit Runs(std::span<const Tensor> inputs) {
    for (const Tensor& t : inputs) {
      auto v = to_host_value(t);
      EXPECT_TRUE(v) << v.error();
      if (!v) continue;
      in_.push_back(v->get());
      names_.push_back(t.name);
      values_.push_back(std::move(*v));
    }
    for (const std::string& n : names_) name_ptrs_.push_back(n.c_str());
  }

  OwnedValue run(const Session& s) const {
    const ort::OrtApi& api = Host::loaded_api();
    const char* out_name = "y";
    ort::OrtValue* out = nullptr;
    ort::OrtStatus* st = api.Run(s.get(), nullptr, name_ptrs_.data(), in_.data(), in_.size(), &out_name, 1, &out);
    if (st) {
      ADD_FAILURE() << api.GetErrorMessage(st);
      api.ReleaseStatus(st);
    }
    return OwnedValue(out);
  }

 private:
  std::vector<OwnedValue> values_;
  std::vector<const ort::OrtValue*> in_;
  std::vector<std::string> names_;
  std::vector<const char*> name_ptrs_;
};

TEST_F(HostAllocatorE2e, RepeatedLargeOutputTakesNoNewPageFaults) {
  TARNEL_NEED_KERNELS(14, "Add");
  // x + c0 over [n, 4096] with n = 4096 given at run time: a 64 MiB output on
  // the kernel's dense path, from a model file that holds no such tensors.
  constexpr int64_t kRows = 4096, kCols = 4096;
  constexpr long kPages = kRows * kCols * 4 / 4096;
  ModelCase c = built("chain", {{"ops", "['Add']"}, {"shape", "['n', 4096]"}});
  auto ours = our_session(c.model, /*exclusive=*/true, /*threads=*/2);
  ASSERT_TRUE(ours) << ours.error();
  std::vector<Tensor> inputs(2);
  for (size_t i = 0; i < 2; ++i) {
    inputs[i].name = i == 0 ? "x" : "c0";
    inputs[i].dtype = DataType::Float32;
    inputs[i].dims = {kRows, kCols};
    inputs[i].bytes.assign(inputs[i].expected_byte_count(), 0);
  }
  const Runs runs(inputs);
  inputs.clear();

  const uint64_t before_runs = executed();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(runs.run(*ours));
  constexpr int kRuns = 5;
  const long before = minor_faults();
  for (int i = 0; i < kRuns; ++i) ASSERT_TRUE(runs.run(*ours));
  const long per_run = (minor_faults() - before) / kRuns;
  EXPECT_EQ(executed() - before_runs, 3u + kRuns);
  // A fresh mapping would fault on every one of the output's pages.
  EXPECT_LT(per_run, kPages / 16) << "minor page faults per run, of " << kPages << " output pages";
}

TEST_F(HostAllocatorE2e, AnOutputOutlivesItsSession) {
  TARNEL_NEED_KERNELS(14, "Add");
  ModelCase c = built("chain", {{"ops", "['Add']"}, {"shape", "[512, 1024]"}});
  ASSERT_FALSE(c.data_sets.empty());
  const Runs runs(c.data_sets[0].inputs);
  std::vector<OwnedValue> kept;
  for (int i = 0; i < 2; ++i) {
    auto ours = our_session(c.model, /*exclusive=*/true);
    ASSERT_TRUE(ours) << ours.error();
    kept.push_back(runs.run(*ours));
    ASSERT_TRUE(kept.back());
  }
  for (const OwnedValue& v : kept) {
    auto t = from_host_value(v.get(), "y");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(compare_outputs(std::span<const Tensor>(&*t, 1), c.data_sets[0].outputs, {0, 0}), "");
  }
}

}  // namespace
}  // namespace tarnel_e2e
