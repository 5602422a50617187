// The attention core by blocks of query rows, for prefill over many rows:
// each KV head's keys and values are laid out once as the GEMM engine's
// panels, then per (batch, head, block of query rows) one matrix product (the
// engine's column tasks, on the calling thread) gives the block's scores
// against all keys of its KV head, each row is finished as the core's rows
// are (scale, softcap, bias, key mask, causal fill, then the softmax
// library's vector row, the core's own softmax where no score is above
// -infinity), and a second product gives the weighted sums of the value rows. Keys and values are
// read once per block instead of once per row; blocks run in parallel.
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

void sdpa_f32_blocked(const SdpaInputs& in, const SdpaOptions& opt, const AttnBias& bias, const KeyMask& mask,
                      std::span<float> out);

// The blocked route when it serves the call, else sdpa_f32.
void sdpa_f32_prefill(const SdpaInputs& in, const SdpaOptions& opt, const AttnBias& bias, const KeyMask& mask,
                      std::span<float> out, const QkCapture& capture);

}  // namespace tarnel_ep_cpu::kernels::sdpa
