// DFT, STFT and the window generators in the real host: this provider's
// plug-in against the host's own CPU provider.
//   - DFT of 64 real lines of 4096 (radix-2) and 4095 samples (a direct
//     sum), full and one-sided, and of complex lines forward and inverse;
//   - STFT of one second of 16 kHz audio in 25 ms frames every 10 ms (400 and
//     160 samples), by frame length and with a Hann window, and a batch of 8
//     such signals;
//   - a Hann window of 4096 samples.
//
// Usage: bench_signal_host [filter] [--threads N] [--rounds N] [--block-ms N]
#include <string>
#include <vector>

#include "host_bench.h"

namespace {

using tarnel_bench::Case;

std::string scalar(const char* dtype, int value) {
  return std::string("{'dtype': '") + dtype + "', 'shape': [], 'values': " + std::to_string(value) + ", 'init': True}";
}

Case dft(std::string name, int lines, int n, int c, bool onesided, bool inverse = false) {
  const int bins = onesided ? n / 2 + 1 : n;
  Case k{std::move(name),
         "node",
         {{"op", "DFT"},
          {"opset", "17"},
          {"inputs", "[['float32', [" + std::to_string(lines) + ", " + std::to_string(n) + ", " + std::to_string(c) +
                         "]]]"},
          {"attrs", std::string("{'axis': 1, 'onesided': ") + (onesided ? "1" : "0") + ", 'inverse': " +
                        (inverse ? "1" : "0") + "}"}}};
  k.bytes = 4.0 * lines * (static_cast<double>(n) * c + bins * 2.0);
  // The host's transforms of lengths other than powers of two stray further
  // from the exact sums than ours (which tests/ep_cpu checks against double
  // sums to a few 1e-6 of the bins' size).
  const bool power_of_two = (n & (n - 1)) == 0;
  k.tolerance = power_of_two ? tarnel_bench::hh::Tolerance{2e-3, 1e-3} : tarnel_bench::hh::Tolerance{1e-1, 1e-2};
  return k;
}

Case stft(std::string name, int batch, bool window) {
  std::string inputs = "[['float32', [" + std::to_string(batch) + ", 16000, 1]], " + scalar("int64", 160);
  inputs += window ? ", ['float32', [400]]]" : ", None, " + scalar("int64", 400) + "]";
  Case k{std::move(name), "node", {{"op", "STFT"}, {"opset", "17"}, {"inputs", inputs}}};
  k.bytes = 4.0 * batch * (16000 + 98 * 201 * 2);
  k.tolerance = {2e-3, 1e-3};
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  auto bench = tarnel_bench::HostBench::open(argc, argv, "bench_signal_host");
  if (!bench) return 0;
  std::vector<Case> cases = {
      dft("DFT f32 [64, 4096] real", 64, 4096, 1, false),
      dft("DFT f32 [64, 4096] real onesided", 64, 4096, 1, true),
      dft("DFT f32 [64, 4095] real", 64, 4095, 1, false),
      dft("DFT f32 [64, 4095] real onesided", 64, 4095, 1, true),
      dft("DFT f32 [64, 4096] complex", 64, 4096, 2, false),
      dft("DFT f32 [64, 4096] complex inverse", 64, 4096, 2, false, true),
      dft("DFT f32 [64, 1000] complex", 64, 1000, 2, false),
      dft("DFT f32 [1, 256] real", 1, 256, 1, false),
      stft("STFT f32 16000 frame 400 hop 160", 1, false),
      stft("STFT f32 16000 frame 400 hop 160, window", 1, true),
      stft("STFT f32 8x16000 frame 400 hop 160, window", 8, true),
  };
  cases.front().bound_output = true;
  {
    Case w{"HannWindow f32 4096", "node",
           {{"op", "HannWindow"}, {"opset", "17"},
            {"inputs", "[{'dtype': 'int64', 'shape': [], 'values': 4096}]"}, {"outputs", "[['float32', None]]"}}};
    w.bytes = 4.0 * 4096;
    cases.push_back(w);
  }
  bench->run(cases);
  return 0;
}
