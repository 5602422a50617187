// STFT framing, windows and refusals; the window generators' values in
// every precision and their refusals; the ONNX node tests of both on the
// kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/signal/stft.h"
#include "ep_cpu/kernels/signal/window.h"
#include "ep_cpu/node_test_runner.h"
#include "ir/half.h"

namespace stft_window_test {

using namespace tarnel_test;
using namespace tarnel_ep_cpu::kernels;
using tarnel_ir::Attribute;
using tarnel_ir::DataType;

// Returns one string for the whole path: "create: " plus the message when the factory refuses the
// node, otherwise what run_kernel reports, which is "ok" on success. The prefix lets a test tell a
// refusal at creation from one at execution, so the expected strings depend on it.
std::string run(const tarnel_ep_api::KernelFactory& f, const tarnel_ir::Node& node,
                std::vector<const HostTensor*> in, std::vector<HostTensor*> out) {
  auto k = f.create(node, {});
  if (!k) return "create: " + k.error().message();
  return run_kernel(**k, in, out);
}

// Takes the attributes by value so that each value can be moved into the node. If a name occurs
// twice, insert_or_assign keeps the later one. A node built without attributes exercises the
// kernel's defaults, such as onesided = 1 for STFT.
tarnel_ir::Node node_of(std::string_view op, std::vector<std::pair<std::string, Attribute>> attrs = {}) {
  tarnel_ir::Node n(op, {}, {});
  for (auto& [k, v] : attrs) n.attributes.insert_or_assign(k, std::move(v));
  return n;
}

TEST(Stft, FramesWindowsAndBins) {
  const stft::StftFactory f;
  const HostTensor signal = HostTensor::of<float>({1, 8, 1}, {1, 2, 3, 4, 5, 6, 7, 8});
  // The step is Int64 and the length below is Int32, so both index types are read on the passing
  // path.
  const HostTensor step = HostTensor::of<int64_t>({}, {2});
  const HostTensor length = HostTensor::of<int32_t>({}, {4});
  const HostTensor ones = HostTensor::of<float>({4}, {1, 1, 1, 1});
  // Frames start at samples 0, 2 and 4, since (8 - 4) / 2 + 1 = 3, and onesided keeps 4 / 2 + 1 =
  // 3 bins, stored as real and imaginary pairs. Frame 0 sums to 10, its bin 1 is 1 - 2i - 3 + 4i =
  // -2 + 2i and its bin 2 is 1 - 2 + 3 - 4 = -2. The later frames add a constant to every sample,
  // which moves bin 0 alone, to 18 and 26.
  const std::vector<float> want = {10, 0, -2, 2, -2, 0, 18, 0, -2, 2, -2, 0, 26, 0, -2, 2, -2, 0};
  // The frame length may come from the scalar, from the window's size or from both. A window of
  // ones changes no sample, so the three forms must give the same bins.
  for (const auto& in : std::vector<std::vector<const HostTensor*>>{
           {&signal, &step, nullptr, &length}, {&signal, &step, &ones}, {&signal, &step, &ones, &length}}) {
    HostTensor y = HostTensor::filled(DataType::Float32, {1, 3, 3, 2});
    ASSERT_EQ(run(f, node_of("STFT"), in, {&y}), "ok");
    const std::vector<float> got = y.values<float>();
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;
  }

  // Two batch rows, a length-9 signal (the last sample unused), a window of
  // non-power-of-two length 3 and complex samples with onesided 0.
  std::vector<float> samples(2 * 9 * 2);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.7f * static_cast<float>(i));
  const HostTensor complex_signal = HostTensor::of<float>({2, 9, 2}, samples);
  // The three weights differ and are not symmetric, so a window applied backwards or shifted by a
  // sample would change the result.
  const std::vector<float> window = {0.25f, 1.0f, 0.5f};
  const HostTensor w3 = HostTensor::of<float>({3}, window);
  const HostTensor step3 = HostTensor::of<int64_t>({}, {3});
  // There are (9 - 3) / 3 + 1 = 3 frames, and with onesided 0 all 3 bins of the length-3 transform
  // are kept instead of 3 / 2 + 1 = 2.
  HostTensor y = HostTensor::filled(DataType::Float32, {2, 3, 3, 2});
  ASSERT_EQ(run(f, node_of("STFT", {{"onesided", Attribute::Int(0)}}), {&complex_signal, &step3, &w3}, {&y}), "ok");
  const std::vector<float> got = y.values<float>();
  // The expected values come from the plain DFT sum in double precision, which is independent of
  // how the kernel handles a length that is not a power of two.
  for (size_t b = 0; b < 2; ++b) {
    for (size_t fr = 0; fr < 3; ++fr) {
      for (size_t k = 0; k < 3; ++k) {
        std::complex<double> acc = 0;
        for (size_t n = 0; n < 3; ++n) {
          // Index of the sample's real part, with the imaginary part right after it. For b = 1, fr
          // = 2, n = 1 it is (9 + 6 + 1) * 2 = 32. The 3 that multiplies fr is the frame step, not
          // the frame length, though both are 3 here.
          const size_t p = (b * 9 + fr * 3 + n) * 2;
          acc += std::complex<double>(samples[p], samples[p + 1]) * static_cast<double>(window[n]) *
                 std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * n) / 3.0);
        }
        // Same pairing on the output side, laid out as batch, frame, bin. For b = 1, fr = 2, k = 1
        // it is ((3 + 2) * 3 + 1) * 2 = 32.
        const size_t q = ((b * 3 + fr) * 3 + k) * 2;
        EXPECT_NEAR(got[q], acc.real(), 1e-5);
        EXPECT_NEAR(got[q + 1], acc.imag(), 1e-5);
      }
    }
  }

  // Float16 throughout; a batch of no rows writes nothing.
  std::vector<tarnel_ir::f16> h;
  for (float v : {1.0f, 2.0f, 3.0f, 4.0f}) h.push_back(tarnel_ir::f16::from_f32(v));
  const HostTensor hs = HostTensor::of<tarnel_ir::f16>({1, 4, 1}, h);
  HostTensor hy = HostTensor::filled(DataType::Float16, {1, 1, 3, 2});
  ASSERT_EQ(run(f, node_of("STFT"), {&hs, &step, nullptr, &length}, {&hy}), "ok");
  // Bin 0 is 1 + 2 + 3 + 4 = 10, which Float16 holds exactly, so no tolerance is needed.
  EXPECT_EQ(hy.values<tarnel_ir::f16>()[0].to_f32(), 10.0f);
  const HostTensor none = HostTensor::filled(DataType::Float32, {0, 8, 1});
  HostTensor empty = HostTensor::filled(DataType::Float32, {0, 3, 3, 2});
  EXPECT_EQ(run(f, node_of("STFT"), {&none, &step, nullptr, &length}, {&empty}), "ok");
}

TEST(Stft, Refusals) {
  const stft::StftFactory f;
  // The attribute is checked when the kernel is created, so the input and output lists can stay
  // empty: execution is not reached.
  EXPECT_EQ(run(f, node_of("STFT", {{"onesided", Attribute::Int(2)}}), {}, {}),
            "create: " + exec_error("STFT: attribute `onesided` must be 0 or 1, got 2"));
  EXPECT_EQ(run(f, node_of("STFT", {{"onesided", Attribute::Int(-1)}}), {}, {}),
            "create: " + exec_error("STFT: attribute `onesided` must be 0 or 1, got -1"));
  const HostTensor signal = HostTensor::of<float>({1, 8, 1}, {1, 2, 3, 4, 5, 6, 7, 8});
  const HostTensor complex_signal = HostTensor::filled(DataType::Float32, {1, 8, 2});
  const HostTensor f64 = HostTensor::filled(DataType::Float64, {1, 8, 1});
  const HostTensor rank2 = HostTensor::filled(DataType::Float32, {8, 1});
  const HostTensor c3 = HostTensor::filled(DataType::Float32, {1, 8, 3});
  const HostTensor step = HostTensor::of<int64_t>({}, {2});
  // Holds the same valid value 2 as the scalar step, so its rank is the one thing left to refuse.
  const HostTensor step_vec = HostTensor::of<int64_t>({1}, {2});
  const HostTensor step0 = HostTensor::of<int64_t>({}, {0});
  const HostTensor len4 = HostTensor::of<int64_t>({}, {4}), len5 = HostTensor::of<int64_t>({}, {5});
  const HostTensor len10 = HostTensor::of<int64_t>({}, {10});
  const HostTensor w4 = HostTensor::filled(DataType::Float32, {4}), w0 = HostTensor::filled(DataType::Float32, {0});
  const HostTensor w16 = HostTensor::filled(DataType::Float16, {4});
  const HostTensor w2d = HostTensor::filled(DataType::Float32, {2, 2});
  HostTensor y = HostTensor::filled(DataType::Float32, {1, 3, 3, 2});
  HostTensor y16 = HostTensor::filled(DataType::Float16, {1, 3, 3, 2});
  HostTensor y_wrong = HostTensor::filled(DataType::Float32, {1, 3, 2, 2});
  struct Case {
    std::vector<const HostTensor*> in;
    HostTensor* out;
    std::string error;
  };
  // Every row must pass the checks that come before the one it aims at, or another message would
  // appear. For example, length 5 would fit the 8-sample signal, so the row with `w4` and `len5`
  // can fail on the mismatch between the two alone.
  const std::vector<Case> cases = {
      {{&signal}, &y, "STFT: expected 2..=4 inputs, got 1"},
      {{&f64, &step, nullptr, &len4}, &y,
       "STFT: `signal` dtype must be float32, float16, or bfloat16 (the CPU kernel computes in f32); got Float64"},
      {{&rank2, &step, nullptr, &len4}, &y, "STFT: `signal` must have rank 3 [batch, signal_length, 1|2], got rank 2"},
      {{&c3, &step, nullptr, &len4}, &y, "STFT: `signal` last dimension must be 1 (real) or 2 (complex), got 3"},
      {{&complex_signal, &step, nullptr, &len4}, &y,
       "STFT: `onesided=1` requires a real signal (last dimension 1); use `onesided=0` for complex input"},
      {{&signal, nullptr, nullptr, &len4}, &y, "STFT: required `frame_step` input is absent"},
      {{&signal, &step_vec, nullptr, &len4}, &y, "STFT: `frame_step` must be a scalar, got shape [1]"},
      {{&signal, &step0, nullptr, &len4}, &y, "STFT: `frame_step` must be greater than zero, got 0"},
      {{&signal, &step}, &y, "STFT: either optional `window` or `frame_length` must be provided"},
      {{&signal, &step, &w16}, &y, "STFT: `window` dtype Float16 must match `signal` dtype Float32"},
      {{&signal, &step, &w2d}, &y, "STFT: `window` must have rank 1, got rank 2"},
      {{&signal, &step, &w0}, &y, "STFT: `window` length must be greater than zero"},
      {{&signal, &step, &w4, &len5}, &y, "STFT: `window` length 4 must equal `frame_length` 5"},
      {{&signal, &step, nullptr, &len10}, &y,
       "STFT: frame length 10 exceeds signal length 8; STFT uses complete unpadded frames"},
      {{&signal, &step, nullptr, &len4}, &y16, "STFT: output dtype Float16 must match `signal` dtype Float32"},
      {{&signal, &step, nullptr, &len4}, &y_wrong, "STFT: output shape mismatch: expected [1, 3, 3, 2], got [1, 3, 2, 2]"},
  };
  // The node carries no attributes, so creation succeeds and the expected text has no "create: "
  // prefix: these refusals come from running the kernel.
  for (const Case& c : cases) EXPECT_EQ(run(f, node_of("STFT"), c.in, {c.out}), exec_error(c.error)) << c.error;
}

// Runs a window kernel end to end and widens its output to double, so that one return type serves
// every precision. T must be the element type that dt names, and size must not be negative because
// it is cast to an unsigned dimension.
template <class T>
std::vector<double> window_values(window::WindowKind kind, int64_t size, std::vector<std::pair<std::string, Attribute>> attrs,
                                  DataType dt) {
  const window::WindowFactory f(kind);
  const HostTensor s = HostTensor::of<int64_t>({}, {size});
  HostTensor y = HostTensor::filled(dt, {static_cast<uint64_t>(size)});
  const std::string r = run(f, node_of(window::op_name(kind), std::move(attrs)), {&s}, {&y});
  // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and so do
  // not compile in a function that returns one.
  EXPECT_EQ(r, "ok");
  std::vector<double> out;
  for (T v : y.values<T>()) {
    if constexpr (std::is_same_v<T, tarnel_ir::f16>) {
      out.push_back(v.to_f32());
    } else {
      out.push_back(static_cast<double>(v));
    }
  }
  return out;
}

TEST(Window, ValuesInEveryPrecision) {
  using window::WindowKind;
  // The attribute carries the DataType's enum value as an integer; the same type must also be
  // given to the output tensor, or the kernel refuses the pair.
  const auto dtype_attr = [](DataType t) {
    return std::vector<std::pair<std::string, Attribute>>{{"output_datatype", Attribute::Int(static_cast<int>(t))}};
  };
  // f32 values as the documented formulas round them.
  EXPECT_EQ(window::generate_f32(WindowKind::Hann, 4, true), (std::vector<float>{0, 0.49999997f, 1, 0.49999997f}));
  // With periodic false the divisor is 5 - 1 = 4, so index 2 is the peak and index 4 closes the
  // period. The ideal end value is 0, but rounding leaves a tiny positive number, which the two
  // bounds below pin down.
  const std::vector<float> symmetric = window::generate_f32(WindowKind::Hann, 5, false);
  EXPECT_NEAR(symmetric[2], 1.0f, 1e-7);
  EXPECT_GT(symmetric[4], 0.0f);
  EXPECT_LT(symmetric[4], 1e-13f);
  const std::vector<float> hamming = window::generate_f32(WindowKind::Hamming, 4, true);
  // At index 0 the value is 25/46 - 21/46 = 4/46, about 0.0869565. At index 1 the cosine vanishes
  // and 25/46, about 0.543478, remains.
  EXPECT_NEAR(hamming[0], 0.0869565f, 1e-7);
  EXPECT_NEAR(hamming[1], 0.54347825f, 1e-7);
  const std::vector<float> blackman = window::generate_f32(WindowKind::Blackman, 4, true);
  // Ideally 0.42 - 0.5 + 0.08 = 0, but rounding ends just below zero. At index 1 the value is 0.42
  // - 0.08 = 0.34.
  EXPECT_LT(blackman[0], 0.0f);
  EXPECT_NEAR(blackman[1], 0.34f, 1e-6);
  // Float64 uses the double constants.
  EXPECT_EQ(window::generate_f64(WindowKind::Hamming, 4, true)[0], 0.08695652173913038);
  // The exact comparison shows that the kernel computes in double here: a value computed in f32
  // and then widened would differ from the ninth digit or so.
  EXPECT_EQ(window_values<double>(WindowKind::Hamming, 4, dtype_attr(DataType::Float64), DataType::Float64)[0],
            0.08695652173913038);
  // Integer outputs truncate toward zero: the slightly negative first
  // Blackman value gives 0.
  EXPECT_EQ(window_values<int64_t>(WindowKind::Blackman, 4, dtype_attr(DataType::Int64), DataType::Int64),
            (std::vector<double>{0, 0, 1, 0}));
  // Truncation happens before the range matters, so a tiny negative value converts to 0 even for
  // an unsigned type. The peak has to reach 1 in full, since 0.9999 would also become 0.
  EXPECT_EQ(window_values<uint8_t>(WindowKind::Blackman, 4, dtype_attr(DataType::Uint8), DataType::Uint8),
            (std::vector<double>{0, 0, 1, 0}));
  EXPECT_NEAR(window_values<tarnel_ir::f16>(WindowKind::Hann, 4, dtype_attr(DataType::Float16), DataType::Float16)[1],
              0.5, 1e-3);
  // Size 0 is empty; size 1 symmetric divides 0 by 0.
  EXPECT_TRUE(window_values<float>(WindowKind::Hann, 0, {}, DataType::Float32).empty());
  for (WindowKind k : {WindowKind::Hann, WindowKind::Hamming, WindowKind::Blackman}) {
    EXPECT_TRUE(std::isnan(window::generate_f32(k, 1, false)[0]));
  }
  // Periodic size 1 divides by 1 instead of 0, so the angle is 0 and Hann gives exactly 0.
  EXPECT_EQ(window::generate_f32(WindowKind::Hann, 1, true)[0], 0.0f);
}

TEST(Window, Refusals) {
  const window::HannWindowFactory f;
  const HostTensor four = HostTensor::of<int64_t>({}, {4});
  const HostTensor vec = HostTensor::of<int64_t>({1}, {4});
  const HostTensor minus = HostTensor::of<int32_t>({}, {-1});
  const HostTensor real = HostTensor::of<float>({}, {4});
  HostTensor y4 = HostTensor::filled(DataType::Float32, {4});
  HostTensor y5 = HostTensor::filled(DataType::Float32, {5});
  HostTensor h4 = HostTensor::filled(DataType::Float16, {4});
  HostTensor b4 = HostTensor::filled(DataType::Bool, {4});
  const tarnel_ir::Node plain = node_of("HannWindow");
  EXPECT_EQ(run(f, plain, {&four, &four}, {&y4}), exec_error("HannWindow: expected 1..=1 inputs, got 2"));
  EXPECT_EQ(run(f, plain, {&vec}, {&y4}), exec_error("HannWindow: size input must be a scalar"));
  EXPECT_EQ(run(f, plain, {&minus}, {&y4}), exec_error("HannWindow: size must be non-negative"));
  // This one is a view error, not an execution error: the message comes from reading the index
  // tensor and does not name the operator.
  EXPECT_EQ(run(f, plain, {&real}, {&y4}), view_error("index tensor must be Int64 or Int32, got Float32"));
  EXPECT_EQ(run(f, plain, {&four}, {&y5}), exec_error("HannWindow: output shape must be [4]"));
  EXPECT_EQ(run(f, plain, {&four}, {&h4}),
            exec_error("HannWindow: output dtype Float16 does not match output_datatype Float32"));
  // Unlike STFT's onesided, a bad output_datatype is refused when the kernel runs, so the expected
  // text has no "create: " prefix.
  for (int64_t code : {0, 27}) {
    EXPECT_EQ(run(f, node_of("HannWindow", {{"output_datatype", Attribute::Int(code)}}), {&four}, {&y4}),
              exec_error("HannWindow: unsupported output_datatype attribute"));
  }
  // The output tensor is Bool as well, so the match between attribute and output holds and the
  // element type itself is what gets refused.
  EXPECT_EQ(run(f, node_of("HannWindow", {{"output_datatype", Attribute::Int(9)}}), {&four}, {&b4}),
            tarnel_ep_cpu::dtype::unsupported_dtype("HannWindow", DataType::Bool).message());
  // periodic given as a Float counts as absent (periodic).
  ASSERT_EQ(run(f, node_of("HannWindow", {{"periodic", Attribute::Float(0.0f)}}), {&four}, {&y4}), "ok");
  // Tells the two forms apart: the periodic divisor 4 puts the peak at index 2, while the
  // symmetric divisor 3 would give 0.75 there.
  EXPECT_EQ(y4.values<float>()[2], 1.0f);
}

TEST(SignalKernels, OnnxNodeTests) {
  for (const char* t : {"test_stft", "test_stft_with_window", "test_hannwindow", "test_hannwindow_symmetric",
                        "test_hammingwindow", "test_hammingwindow_symmetric", "test_blackmanwindow",
                        "test_blackmanwindow_symmetric"}) {
    const auto dir = tarnel_host_harness::onnx_node_test_dir(t);
    // The skip leaves the whole test at the first missing directory, so the names after it are not
    // run.
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "libonnx-testdata is not installed";
    EXPECT_EQ(check_node_test_on_kernel(dir, {1e-4, 1e-4}), "") << t;
  }
}

}  // namespace stft_window_test
