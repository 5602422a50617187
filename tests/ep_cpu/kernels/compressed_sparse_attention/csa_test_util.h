// Calls of CompressedSparseAttention on generated data: one sequence of
// per-position inputs (queries, compressor rows, dense KV rows) from which
// calls of any length are cut, the previous call's present outputs passed
// back as the next call's past inputs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ep_cpu/kernel_tensors.h"
#include "ep_cpu/kernels/compressed_sparse_attention/compressed_sparse_attention.h"
#include "ir/node.h"

namespace tarnel_test {

namespace csa = tarnel_ep_cpu::kernels::compressed_sparse_attention;

// The prefix of the kernel's own error messages.
inline const std::string kCsa = "CompressedSparseAttention: ";

// Sizes, stored format and seed of one generated sequence. A ratio of 4 selects the form with the
// index stream; any other value takes the shorter form without it, where topk goes unused.
struct CsaShape {
  uint64_t ratio = 4;
  uint64_t batch = 2, heads = 2, index_heads = 2, topk = 3;
  std::string format = "fp8_e4m3_block64";
  // Every call must end at or before this position, since the slices are cut without a bounds
  // check.
  uint64_t length = 24;  // positions generated
  uint32_t seed = 1;
};

// Used as the head width, the dense KV row width, the norm width and the f32 record width alike.
inline constexpr uint64_t kCsaD = 512;

// The node of a shape (19 inputs and 6 outputs at ratio 4, 11 and 3 at 128).
inline tarnel_ir::Node csa_node(const CsaShape& s) {
  const size_t inputs = s.ratio == 4 ? 19 : 11, outputs = s.ratio == 4 ? 6 : 3;
  std::vector<std::optional<tarnel_ir::ValueId>> in;
  for (size_t i = 0; i < inputs; ++i) in.emplace_back(tarnel_ir::ValueId(static_cast<uint32_t>(i)));
  std::vector<tarnel_ir::ValueId> out;
  // Output ids start at 100, clear of the input ids, which run from 0 to at most 18.
  for (size_t i = 0; i < outputs; ++i) out.emplace_back(static_cast<uint32_t>(100 + i));
  tarnel_ir::Node n("CompressedSparseAttention", std::move(in), std::move(out));
  n.domain = "pkg.vorq";
  auto set = [&](const char* name, int64_t v) { n.attributes.insert_or_assign(name, tarnel_ir::Attribute::Int(v)); };
  set("num_heads", static_cast<int64_t>(s.heads));
  set("head_dim", kCsaD);
  set("qk_rope_head_dim", 64);
  set("compression_ratio", static_cast<int64_t>(s.ratio));
  // The index attributes are set only for the form that also has the index inputs.
  if (s.ratio == 4) {
    set("index_num_heads", static_cast<int64_t>(s.index_heads));
    set("index_head_dim", 128);
    set("index_topk", static_cast<int64_t>(s.topk));
  }
  n.attributes.insert_or_assign("cache_format", tarnel_ir::Attribute::String(s.format));
  return n;
}

inline std::unique_ptr<tarnel_ep_api::Kernel> csa_kernel(const tarnel_ir::Node& node) {
  // A failed creation is recorded as a non-fatal failure and gives nullptr, so a caller has to
  // check the pointer before running the kernel.
  auto k = csa::CompressedSparseAttentionFactory().create(node, {});
  EXPECT_TRUE(k.has_value()) << k.error().message();
  return k ? std::move(*k) : nullptr;
}

// The inputs and outputs of one call.
struct CsaCall {
  std::vector<HostTensor> in, out;
  std::string run(const tarnel_ep_api::Kernel& k) {
    std::vector<const HostTensor*> i;
    // An input whose data pointer is null is passed as a null tensor pointer. The pointers refer
    // into `in` and `out`, so neither vector may be resized until the run returns.
    for (const HostTensor& t : in) i.push_back(t.spec.data ? &t : nullptr);
    std::vector<HostTensor*> o;
    for (HostTensor& t : out) o.push_back(&t);
    return run_kernel(k, i, o);
  }
  // The output's values.
  template <class T>
  std::vector<T> output(size_t i) const {
    return out[i].values<T>();
  }
};

// Per-position data of one sequence.
class CsaSequence {
 public:
  // One generator feeds all the fills in turn, so a seed reproduces the data only while their
  // order and sizes stand: a changed count shifts every array drawn after it.
  explicit CsaSequence(CsaShape s) : s_(s) {
    std::mt19937 rng(s.seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    auto fill = [&](std::vector<float>& v, uint64_t count, float scale = 1.0f) {
      v.resize(count);
      for (float& x : v) x = n(rng) * scale;
    };
    const uint64_t B = s.batch, L = s.length, H = s.heads, IH = s.index_heads;
    const uint64_t W = s.ratio == 4 ? 2 * kCsaD : kCsaD;
    fill(query_, B * L * H * kCsaD);
    fill(kv_rows_, B * L * kCsaD);
    fill(ckv_, B * L * W);
    fill(cgate_, B * L * W);
    fill(ape_, s.ratio * W, 0.5f);
    fill(norm_, kCsaD, 0.1f);
    // Centres the norm weights on 1 with a spread of 0.1.
    for (float& x : norm_) x += 1.0f;
    fill(sink_, H);
    fill(iquery_, B * L * IH * 128);
    fill(iweight_, B * L * IH);
    fill(ikv_, B * L * 256);
    fill(igate_, B * L * 256);
    fill(iape_, 4 * 256, 0.5f);
    fill(inorm_, 128, 0.1f);
    for (float& x : inorm_) x += 1.0f;
  }

  const CsaShape& shape() const { return s_; }

  // The call that brings positions [start, start + S) with K dense rows
  // ending at start + S. `past` holds the previous call's outputs (nothing
  // for start 0: empty caches and a carry of NaN, which a first call ignores).
  CsaCall call(uint64_t start, uint64_t S, uint64_t K, const CsaCall* past = nullptr) const {
    const uint64_t B = s_.batch, L = s_.length, H = s_.heads, IH = s_.index_heads, D = kCsaD;
    const uint64_t T = start + S;
    const bool r4 = s_.ratio == 4;
    const uint64_t W = r4 ? 2 * D : D, R = r4 ? 8 : 128;
    // 583 bytes hold a hybrid record of D = 512 with a rotary tail of 64: the other 448 values
    // take 7 blocks of 1 scale byte and 64 codes (455 bytes), the tail 64 BF16 values (128 bytes).
    const uint64_t width = s_.format == "f32" ? D : 583;
    // Only full groups of positions give a record: at ratio 4, T = 10 gives 2 and T = 13 gives 3.
    const uint64_t n_total = T / s_.ratio;
    // Cuts the same positions out of each batch and joins them batch-major. With L = 24 and from =
    // 10, batch 1 starts at row 34.
    auto rows = [&](const std::vector<float>& all, uint64_t row, uint64_t from, uint64_t count) {
      std::vector<float> v;
      for (uint64_t b = 0; b < B; ++b) {
        const float* p = all.data() + (b * L + from) * row;
        v.insert(v.end(), p, p + count * row);
      }
      return v;
    };
    CsaCall c;
    auto f32 = [](std::vector<uint64_t> dims, const std::vector<float>& v) { return HostTensor::of<float>(dims, v); };
    c.in.push_back(f32({B, S, H, D}, rows(query_, H * D, start, S)));
    // K may exceed S to bring older dense rows, but not T, or the unsigned start T - K wraps. T =
    // 13 with K = 13 takes rows 0 to 12.
    c.in.push_back(f32({B, K, D}, rows(kv_rows_, D, T - K, K)));
    c.in.push_back(f32({B, S, W}, rows(ckv_, W, start, S)));
    c.in.push_back(f32({B, S, W}, rows(cgate_, W, start, S)));
    c.in.push_back(f32({s_.ratio, W}, ape_));
    c.in.push_back(f32({D}, norm_));
    const auto cache_type = s_.format == "f32" ? tarnel_ir::DataType::Float32 : tarnel_ir::DataType::Uint8;
    // The past call must already have run and ended at `start`, otherwise its cache and carry
    // don't belong to the positions cut here.
    if (past) {
      c.in.push_back(past->out[1]);
      c.in.push_back(past->out[2]);
    } else {
      c.in.push_back(HostTensor::filled(cache_type, {B, 0, width}));
      c.in.push_back(f32({B, R, 2, W}, std::vector<float>(B * R * 2 * W, std::numeric_limits<float>::quiet_NaN())));
    }
    // The last position's index for each batch, followed by the total length as a scalar.
    c.in.push_back(HostTensor::of<int32_t>({B}, std::vector<int32_t>(B, static_cast<int32_t>(T - 1))));
    c.in.push_back(HostTensor::of<int64_t>({}, {static_cast<int64_t>(T)}));
    c.in.push_back(f32({H}, sink_));
    if (r4) {
      c.in.push_back(f32({B, S, IH, 128}, rows(iquery_, IH * 128, start, S)));
      c.in.push_back(f32({B, S, IH}, rows(iweight_, IH, start, S)));
      c.in.push_back(f32({B, S, 256}, rows(ikv_, 256, start, S)));
      c.in.push_back(f32({B, S, 256}, rows(igate_, 256, start, S)));
      c.in.push_back(f32({4, 256}, iape_));
      c.in.push_back(f32({128}, inorm_));
      if (past) {
        c.in.push_back(past->out[3]);
        c.in.push_back(past->out[4]);
      } else {
        // An index record is 68 bytes: 128 values in 4 blocks of 1 scale byte and 16 bytes of
        // paired 4-bit codes.
        c.in.push_back(HostTensor::filled(tarnel_ir::DataType::Uint8, {B, 0, 68}));
        c.in.push_back(f32({B, 8, 2, 256}, std::vector<float>(B * 8 * 2 * 256, std::numeric_limits<float>::quiet_NaN())));
      }
    }
    c.out.push_back(HostTensor::filled(tarnel_ir::DataType::Float32, {B, S, H, D}));
    // Sized for the records of the whole sequence so far, past ones included, so that it can serve
    // as the next call's past cache.
    c.out.push_back(HostTensor::filled(cache_type, {B, n_total, width}));
    c.out.push_back(HostTensor::filled(tarnel_ir::DataType::Float32, {B, R, 2, W}));
    if (r4) {
      // No more records can be selected than exist: with topk 3 and T = 10 at ratio 4, k is 2;
      // below 4 positions it is 0.
      const uint64_t k = std::min(s_.topk, n_total);
      c.out.push_back(HostTensor::filled(tarnel_ir::DataType::Uint8, {B, n_total, 68}));
      c.out.push_back(HostTensor::filled(tarnel_ir::DataType::Float32, {B, 8, 2, 256}));
      c.out.push_back(HostTensor::filled(tarnel_ir::DataType::Int32, {B, IH, S, k}));
    }
    return c;
  }

 private:
  CsaShape s_;
  std::vector<float> query_, kv_rows_, ckv_, cgate_, ape_, norm_, sink_, iquery_, iweight_, ikv_, igate_, iape_,
      inorm_;
};

}  // namespace tarnel_test
