// Runs one model on our provider alone, one intra-op thread, a given number
// of times after a warm-up: a fixed, repeatable workload for an instruction
// counter (callgrind with --toggle-collect on the plug-in's compute
// callback), where the timed benchmarks move with the machine's noise.
//
// Usage: bench_call_cost <model dir in the test-case layout> [runs (1000)] [warm-up runs (20)]
// The plug-in is $TARNEL_PLUGIN_LIB or the one built with this benchmark.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_bench.h"
#include "host_harness/host.h"
#include "host_harness/models.h"

namespace hh = tarnel_host_harness;
namespace ort = zendra_ort_sys;

namespace {

int fail(const char* what, const hh::HostError& e) {
  std::fprintf(stderr, "%s: %s\n", what, hh::to_string(e).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <model dir> [runs] [warm-up runs]\n", argv[0]);
    return 2;
  }
  const long runs = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1000;
  const long warm = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 20;
  auto model = hh::load_test_case(argv[1]);
  if (!model) return fail("model", model.error());
  if (model->data_sets.empty()) {
    std::fprintf(stderr, "model: no data set\n");
    return 1;
  }
  auto env = hh::Env::create(ort::ORT_LOGGING_LEVEL_FATAL, "call_cost");
  if (!env) return fail("host", env.error());
  auto library = env->register_ep_library("tarnel", tarnel_bench::plugin_path());
  if (!library) return fail("plug-in", library.error());
  auto devices = env->ep_devices_named("cpu_ep");
  if (!devices) return fail("devices", devices.error());
  auto options = hh::SessionOptions::create(1);
  if (!options) return fail("options", options.error());
  if (auto r = options->disable_cpu_ep_fallback(); !r) return fail("options", r.error());
  if (auto r = options->append_ep(*env, *devices); !r) return fail("options", r.error());
  auto session = hh::Session::create(*env, model->model, *options);
  if (!session) return fail("session", session.error());
  const std::vector<hh::Tensor>& inputs = model->data_sets[0].inputs;
  for (long i = 0; i < warm + runs; ++i)
    if (auto out = session->run(inputs); !out) return fail("run", out.error());
  std::printf("%ld runs after %ld warm-up runs\n", runs, warm);
  return 0;
}
