// Scaled-dot-product attention in f32 over head-major operands: the core that
// the prefill-style attention operators call once per execution, and the
// single-query decode rows, head groups and split-key partials that
// GroupQueryAttention runs every query row through.
//
// Layouts: q [batch, heads, q_len, D], k [batch, kv_heads, kv_len, D],
// v [batch, kv_heads, kv_len, Dv], out [batch, heads, q_len, Dv], all dense.
// Query head h reads KV head h / (heads / kv_heads).
//
// Nothing here returns an error: operators validate their operands first, and
// a broken precondition (kv_heads of 0, a slice too short) is a fault.
//
// NaN policy: a NaN score propagates into its whole output row on every path
// (SIMD, scalar, decode rows, head groups and merged partials alike). A row
// whose scores are all -infinity gives zeros on the core paths. A key of
// weight 0 (masked, padded or past the causal boundary) adds nothing to its
// row on every path, even where its value row holds an infinity or a NaN.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnel_ep_cpu::kernels::sdpa {

struct SdpaInputs {
  std::span<const float> q, k, v;
  uint64_t batch = 0;
  uint64_t heads = 0;
  uint64_t kv_heads = 0;  // >= 1, <= heads
  uint64_t q_len = 0;
  uint64_t kv_len = 0;
  uint64_t head_size = 0;    // D: query and key rows
  uint64_t v_head_size = 0;  // Dv: value and output rows
};

struct SdpaOptions {
  float scale = 1.0f;
  // The scale is meant as sqrt(scale) on every query and key element rather
  // than once on each dot product.
  bool scale_on_inputs = false;
  // A score x becomes c * tanh(x / c).
  std::optional<float> softcap;
  bool causal = false;
  // Key t of query position s is hidden when t > s + causal_offset.
  int64_t causal_offset = 0;
  float causal_fill = -3.4028235e38f;
};

// Stages of the score capture.
enum CaptureStage : uint8_t {
  kCaptureScaled = 0,     // the scaled dot product, before the softcap
  kCaptureSoftcapped = 1, // after the softcap
  kCaptureMasked = 2,     // after bias, key mask and causal boundary
  kCaptureWeights = 3,    // the softmax weights
  kCaptureNone = 255,     // no capture: the only stage the SIMD path serves
};

// Scores captured into [batch, heads, q_len, kv_len].
struct QkCapture {
  std::span<float> scores;
  uint8_t stage = kCaptureNone;
};

// The additive term of every score. `at` is read concurrently by all tasks of
// one call and must be free of side effects.
class AttnBias {
 public:
  virtual ~AttnBias() = default;
  virtual float at(uint64_t batch, uint64_t head, uint64_t query, uint64_t key) const = 0;
  // True when `at` is 0 everywhere.
  virtual bool is_identity() const = 0;
  // scores[t] += at(batch, head, query, t) for every t of `scores`, in order:
  // the whole row, or on the SIMD path with a causal boundary only the keys
  // before it. Implementations with contiguous rows override it; the sum is
  // the same.
  virtual void add_row(uint64_t batch, uint64_t head, uint64_t query, std::span<float> scores) const;

 protected:
  AttnBias() = default;
  AttnBias(const AttnBias&) = default;
  AttnBias& operator=(const AttnBias&) = default;
};

// 0 for a visible key, else the operator's filter value; the same for every head.
class KeyMask {
 public:
  virtual ~KeyMask() = default;
  virtual float at(uint64_t batch, uint64_t query, uint64_t key) const = 0;
  virtual bool is_identity() const = 0;
  virtual void add_row(uint64_t batch, uint64_t query, std::span<float> scores) const;

 protected:
  KeyMask() = default;
  KeyMask(const KeyMask&) = default;
  KeyMask& operator=(const KeyMask&) = default;
};

class NoBias final : public AttnBias {
 public:
  float at(uint64_t, uint64_t, uint64_t, uint64_t) const override { return 0.0f; }
  bool is_identity() const override { return true; }
  // Adding +0 changes no score that reaches the softmax.
  void add_row(uint64_t, uint64_t, uint64_t, std::span<float>) const override {}
};

class NoMask final : public KeyMask {
 public:
  float at(uint64_t, uint64_t, uint64_t) const override { return 0.0f; }
  bool is_identity() const override { return true; }
  void add_row(uint64_t, uint64_t, std::span<float>) const override {}
};

// A dense f32 bias [Bb, Hb, S, T] with Bb in {1, batch} and Hb in {1, heads};
// an extent of 1 is shared by every batch or head. An index past the slice
// is a bounds fault.
class BroadcastBias final : public AttnBias {
 public:
  BroadcastBias(std::span<const float> data, uint64_t bias_batch, uint64_t bias_heads, uint64_t q_len,
                uint64_t kv_len)
      : data_(data), bb_(bias_batch), hb_(bias_heads), s_(q_len), t_(kv_len) {}
  float at(uint64_t batch, uint64_t head, uint64_t query, uint64_t key) const override;
  bool is_identity() const override { return false; }
  void add_row(uint64_t batch, uint64_t head, uint64_t query, std::span<float> scores) const override;

 private:
  uint64_t row_start(uint64_t batch, uint64_t head, uint64_t query) const;
  std::span<const float> data_;
  uint64_t bb_, hb_, s_, t_;
};

// A resolved key padding mask in one of its five forms, values as signed
// 64-bit integers. The padding masks of the operators that take one
// (MultiHeadAttention, the com.microsoft Attention) resolve into this.
struct PadMask {
  enum class Form : uint8_t {
    None,
    KeyFlags,       // [B, T]: visible where the flag is > 0
    QueryKeyFlags,  // [B, S, T]
    ValidLengths,   // [B]: keys below clamp(len, 0, T) are visible
    KeyRanges,      // ends [B] then starts [B]: keys in [start, end) are visible
  };
  Form form = Form::None;
  std::vector<int64_t> values;
  uint64_t batch = 0;  // B: where the starts of KeyRanges begin
};

// The padding-mask rule over a PadMask: 0 for a visible key, else `filter`.
class PadKeyMask final : public KeyMask {
 public:
  PadKeyMask(const PadMask& mask, uint64_t q_len, uint64_t kv_len, float filter)
      : mask_(mask), s_(q_len), t_(kv_len), filter_(filter) {}
  float at(uint64_t batch, uint64_t query, uint64_t key) const override;
  bool is_identity() const override { return mask_.form == PadMask::Form::None; }

 private:
  const PadMask& mask_;
  uint64_t s_, t_;
  float filter_;
};

// ---------------------------------------------------------------------------
// The core.

// The SIMD path when no capture is asked for and the CPU has AVX2 and FMA,
// else the scalar path. `out` holds exactly batch * heads * q_len * Dv values.
void sdpa_f32(const SdpaInputs& in, const SdpaOptions& opt, const AttnBias& bias, const KeyMask& mask,
              std::span<float> out, const QkCapture& capture);

// Blocks of up to 16 query rows of one head, in parallel (from 4194304
// multiply-adds on) through the task runtime: each block reads its keys and
// values once for all its rows, and each row gets the bits sdpa_simd_row
// gives it alone.
void sdpa_f32_simd(const SdpaInputs& in, const SdpaOptions& opt, const AttnBias& bias, const KeyMask& mask,
                   std::span<float> out);

// Serial rows in order b, h, s; the reference form, and the one that
// captures scores.
void sdpa_f32_scalar(const SdpaInputs& in, const SdpaOptions& opt, const AttnBias& bias, const KeyMask& mask,
                     std::span<float> out, const QkCapture& capture);

// One row r of the SIMD path into `out_row`, with `scores` as its buffer.
void sdpa_simd_row(uint64_t row, const SdpaInputs& in, const SdpaOptions& opt, const AttnBias& bias,
                   const KeyMask& mask, float score_scale, uint64_t group, std::vector<float>& scores,
                   std::span<float> out_row);

// Runs body(scores) with the calling thread's score buffer. A thread keeps
// the buffer between calls while it holds at most kKeptRowScores values.
inline constexpr size_t kKeptRowScores = 8192;
template <class Body>
void with_row_scores(Body&& body);

// ---------------------------------------------------------------------------
// Decode rows: one query position against a visible key range [start, end).

// Softmax state of one key chunk of a split decode row. Beside it the caller
// keeps the chunk's unnormalised output: Dv f64 values.
struct DecodePartial {
  double max_score = -__builtin_inf();  // the chunk's largest score
  double exp_sum = 0.0;                  // sum of exp(score - max_score)
};

// What the decode routines share. `keys` and `values` are one KV head's rows
// (row t at t * D and t * Dv); `softcap` applies when `use_softcap`.
struct DecodeArgs {
  std::span<const float> keys, values;
  uint64_t head_size = 0;    // D
  uint64_t v_head_size = 0;  // Dv
  float scale = 1.0f;
  float softcap = 0.0f;
  bool use_softcap = false;
  // Each exponential in f64 from the f32 difference, rounded to f32.
  bool precise_exp = false;
  uint64_t start = 0, end = 0;
};

// One query head: `out_row` (Dv values) receives the attention output. With
// a sink logit, the sink joins the maximum and the denominator.
void sdpa_decode_row(std::span<const float> query, const DecodeArgs& a, std::optional<float> sink,
                     std::span<float> out_row);

// The G query heads ([G, D] contiguous) that share the KV head: the key and
// value rows are read once per tile for all heads. `sinks` holds G logits
// when given; `scratch` is the caller's score buffer.
void sdpa_decode_group(std::span<const float> queries, uint64_t group, const DecodeArgs& a,
                       std::optional<std::span<const float>> sinks, std::span<float> out,
                       std::vector<float>& scratch);

// Keys [a.start, a.end) of one row: the chunk's state, with its unnormalised
// output in `partial_out` (Dv f64 values).
DecodePartial sdpa_decode_partial(std::span<const float> query, const DecodeArgs& a, std::span<double> partial_out);

// Merges the partials of one row ([count, Dv] outputs) into `out_row`.
void combine_decode_partials(std::span<const DecodePartial> partials, std::span<const double> partial_outs,
                             uint64_t v_head_size, std::span<float> out_row);

// ---------------------------------------------------------------------------

namespace detail {
std::vector<float>& row_scores_slot();
void release_row_scores(std::vector<float>& scores);
}  // namespace detail

template <class Body>
void with_row_scores(Body&& body) {
  std::vector<float> scores = std::move(detail::row_scores_slot());
  detail::row_scores_slot() = {};
  body(scores);
  detail::release_row_scores(scores);
}

}  // namespace tarnel_ep_cpu::kernels::sdpa
