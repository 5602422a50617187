// The attention core by blocks of query rows, for prefill over many rows:
// each KV head's keys are laid out once as the GEMM engine's panels, then
// per (batch, head, block of query rows) one matrix product (the engine's
// column tasks, on the calling thread) gives the block's scores against all
// keys of its KV head, each row is finished as the core's rows are (scale,
// softcap, bias, key mask, causal fill, then the softmax library's vector
// rows, the core's own softmax where no score is above -infinity), and a
// second product (the engine's direct tiles on the value rows where they
// lie) gives the weighted sums of the value rows. Keys and values are read
// once per block instead of once per row; blocks run in parallel.
//
// Operands, options and output are those of sdpa_f32_simd, and so is every
// score up to the summation order of the products and of the softmax sum:
// the results agree with the row path to rounding. No score capture. As on
// the rows, a key of weight 0 adds nothing, whatever its value: keys whose
// value row is not finite leave the second product and are added to the rows
// that weigh them.
#pragma once

#include <span>

#include "ep_cpu/kernels/attention/sdpa.h"

namespace tarnel_ep_cpu::kernels::sdpa {

// Whether the blocked route serves a call: no capture asked for, the GEMM
// backend on its vector engine (AVX2 and FMA present, not forced to the
// portable one), and at least a few query rows per head to share each key.
bool blocked_route_serves(const SdpaInputs& in, const QkCapture& capture);

// Where one operand's rows lie in its span: row s of plane (b, n) (n a head
// or KV head) at b * batch + n * head + s * row. The route reads and writes
// the rows where they lie, so the operators whose operands are the heads'
// columns of [B, S, N x H] rows need no head-major copies; the bits do not
// depend on the layout.
struct RowLayout {
  uint64_t batch = 0, head = 0, row = 0;
  uint64_t at(uint64_t b, uint64_t n, uint64_t s) const { return b * batch + n * head + s * row; }
};
struct OperandLayouts {
  RowLayout q, k, v, out;
};
// The dense head-major layouts of SdpaInputs.
OperandLayouts head_major_layouts(const SdpaInputs& in);
// Head n's columns of [batch, seq, ...] rows `stride` apart, head_size each.
RowLayout token_major(uint64_t seq, uint64_t head_size, uint64_t stride);

void sdpa_f32_blocked(const SdpaInputs& in, const SdpaOptions& opt, const AttnBias& bias, const KeyMask& mask,
                      std::span<float> out);
void sdpa_f32_blocked(const SdpaInputs& in, const OperandLayouts& layouts, const SdpaOptions& opt,
                      const AttnBias& bias, const KeyMask& mask, std::span<float> out);

// The blocked route when it serves the call, else sdpa_f32.
void sdpa_f32_prefill(const SdpaInputs& in, const SdpaOptions& opt, const AttnBias& bias, const KeyMask& mask,
                      std::span<float> out, const QkCapture& capture);

}  // namespace tarnel_ep_cpu::kernels::sdpa
