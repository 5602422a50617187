/*
 * Times conv_gemm on one of five fixed convolution shapes, picked by the first argument (0 when
 * absent), and prints the mean of 20 calls in each of three repeats. It then times a bare gemm
 * whose matrix sizes come from the same problem, so the two figures show what the convolution
 * costs beyond its matrix product. Inputs and weights come from a fixed seed, and the bias stays
 * zero.
 */
#include <chrono>
#include <cstdio>
#include <vector>
#include <random>
#include "ep_cpu/kernels/conv/conv_gemm.h"
#include "ep_cpu/kernels/matmul/gemm.h"
#include "ep_cpu/task_runtime/general_pool.h"

using namespace tarnel_ep_cpu::kernels;
int main(int argc, char** argv) {
  int which = argc > 1 ? atoi(argv[1]) : 0;
  conv::ConvProblem p;
  if (which == 0) { p.N=1;p.C=64;p.H=p.W=112;p.M=64;p.KH=p.KW=3;p.OH=p.OW=112;p.pad_top=p.pad_left=1;p.no_end_pads=false; }
  if (which == 1) { p.N=1;p.C=32;p.H=p.W=112;p.M=32;p.KH=p.KW=3;p.OH=p.OW=112;p.pad_top=p.pad_left=1;p.no_end_pads=false;p.group=32; }
  if (which == 2) { p.N=1;p.C=3;p.H=p.W=224;p.M=64;p.KH=p.KW=7;p.OH=p.OW=112;p.pad_top=p.pad_left=3;p.sH=p.sW=2;p.no_end_pads=false; }
  if (which == 3) { p.N=1;p.C=512;p.H=p.W=7;p.M=512;p.KH=p.KW=3;p.OH=p.OW=7;p.pad_top=p.pad_left=1;p.no_end_pads=false; }
  if (which == 4) { p.N=1;p.C=256;p.H=p.W=56;p.M=64;p.KH=p.KW=1;p.OH=p.OW=56; }
  std::vector<float> x(p.N*p.C*p.H*p.W), w(p.M*p.kg()), b(p.M), y(p.N*p.M*p.p());
  std::mt19937 r(1); std::uniform_real_distribution<float> d(-1,1);
  for (auto& v : x) v = d(r);
  for (auto& v : w) v = d(r);
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    int iters = 20;
    for (int i = 0; i < iters; ++i) (void)conv::conv_gemm(p, x, w, b, false, y, tarnel_ep_cpu::CpuBackend::Simd);
    auto t1 = std::chrono::steady_clock::now();
    double ms = std::chrono::duration<double, std::milli>(t1 - t0).count() / iters;
    // Each output element takes kg() multiply-adds, counted as two operations each. Operations per
    // millisecond divided by 1e6 are GFLOP/s: 2e9 operations in 10 ms give 200.
    double gf = 2.0 * p.N * p.M * p.kg() * p.p() / ms / 1e6;
    std::printf("conv %d: %.3f ms  %.1f GFLOP/s\n", which, ms, gf);
  }
  // plain gemm with the same M, K, N
  std::vector<float> col(p.kg() * p.p());
  for (auto& v : col) v = d(r);
  auto t0 = std::chrono::steady_clock::now();
  // Takes just the first mg() rows of the weights and overwrites the front of y, which nothing
  // reads afterwards.
  for (int i = 0; i < 20; ++i) (void)matmul::gemm_with_backend(tarnel_ep_cpu::CpuBackend::Simd, {w.data(), p.mg()*p.kg()}, col, {y.data(), p.mg()*p.p()}, p.mg(), p.kg(), p.p());
  auto t1 = std::chrono::steady_clock::now();
  std::printf("gemm one group %zux%zux%zu: %.3f ms\n", p.mg(), p.kg(), p.p(), std::chrono::duration<double, std::milli>(t1 - t0).count() / 20);
}
