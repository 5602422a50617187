#include "ep_cpu/kernels/rotary/rotary_embedding.h"

#include <algorithm>
#include <cstring>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/rotary/rotary_isa.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/half.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::rotary_embedding {

using tarnel_ep_api::fail;
using tarnel_ep_api::Result;
using tarnel_ep_api::TensorMut;
using tarnel_ep_api::TensorView;
using tarnel_ir::cat;
using tarnel_ir::DataType;
using tarnel_ir::list_text;

namespace {

constexpr std::string_view kOp = "RotaryEmbedding";
// Calls below this many elements stay on the calling thread; a task takes
// about kTaskValues values.
constexpr uint64_t kParallelElements = 65536;
constexpr uint64_t kTaskValues = 16384;

uint64_t count_attr(const tarnel_ir::Node& node, std::string_view name) {
  const tarnel_ir::Attribute* a = node.attr(name);
  const int64_t* v = a ? a->as_int() : nullptr;
  return v && *v > 0 ? static_cast<uint64_t>(*v) : 0;
}

dtype::AddressRange range_of(const TensorView& v) {
  const auto start = reinterpret_cast<uintptr_t>(v.bytes());
  return {start, start + v.byte_size()};
}

// True when the output's bytes overlap none of `inputs`.
bool disjoint(const TensorMut& out, std::initializer_list<dtype::AddressRange> inputs) {
  const auto start = reinterpret_cast<uintptr_t>(out.bytes());
  const uintptr_t end = start + out.byte_size();
  for (const dtype::AddressRange& r : inputs) {
    if (r.start < end && r.end > start) return false;
  }
  return true;
}

Result<void> check_cache(const TensorView& v) {
  switch (v.dtype) {
    case DataType::Float32:
    case DataType::Float16:
    case DataType::BFloat16:
    case DataType::Float64:
      return v.validate();
    default:
      return std::unexpected(dtype::unsupported_dtype(kOp, v.dtype));
  }
}

// The first `used` values of a cache as f32: a long half-precision table is
// widened only as far as the positions reach, not whole on every call.
Result<dtype::DenseF32> read_cache(const TensorView& v, uint64_t used) {
  if (v.is_contiguous() && used <= v.numel()) {
    if (v.dtype == DataType::Float16) {
      std::vector<float> out(used);
      dtype::widen_f16_slice_into(std::span<const tarnel_ir::f16>(v.typed<tarnel_ir::f16>(), used), out);
      return dtype::DenseF32::owned(std::move(out));
    }
    if (v.dtype == DataType::BFloat16) {
      std::vector<float> out(used);
      const tarnel_ir::bf16* src = v.typed<tarnel_ir::bf16>();
      if (static const bool avx2 = has_isa(IsaTier::Avx2); avx2) {
        dtype::bf16x::widen_quieting(src, used, out.data());
      } else {
        for (uint64_t i = 0; i < used; ++i) out[i] = src[i].to_f32();
      }
      return dtype::DenseF32::owned(std::move(out));
    }
  }
  return dtype::to_dense_f32_widen(kOp, v);
}

// `width` values of a contiguous f16 or bf16 cache from element `offset`,
// widened into dst.
void widen_row(const TensorView& v, uint64_t offset, uint64_t width, float* dst) {
  static const bool avx2 = has_isa(IsaTier::Avx2);
  if (v.dtype == DataType::Float16) {
    dtype::widen_f16_slice_into(std::span<const tarnel_ir::f16>(v.typed<tarnel_ir::f16>() + offset, width),
                                std::span<float>(dst, width));
    return;
  }
  const tarnel_ir::bf16* src = v.typed<tarnel_ir::bf16>() + offset;
  if (avx2) {
    dtype::bf16x::widen_quieting(src, width, dst);
  } else {
    for (uint64_t j = 0; j < width; ++j) dst[j] = src[j].to_f32();
  }
}

// The rows of a contiguous f16 or bf16 cache that start at `offsets`, each
// `width` values, widened one after another.
std::vector<float> gather_rows(const TensorView& v, std::span<const uint64_t> offsets, uint64_t width) {
  std::vector<float> out(offsets.size() * width);
  for (uint64_t i = 0; i < offsets.size(); ++i) widen_row(v, offsets[i], width, out.data() + i * width);
  return out;
}

}  // namespace

void rotate_head(const float* x, float* y, const float* c, const float* s, uint64_t rotary_dim, uint64_t head_size,
                 bool interleaved, bool simd) {
  const uint64_t half = rotary_dim / 2;
  if (interleaved) {
    uint64_t i = simd ? avx2::interleaved(x, y, c, s, half) : 0;
    for (; i < half; ++i) {
      const float x0 = x[2 * i], x1 = x[2 * i + 1];
      y[2 * i] = x0 * c[i] - x1 * s[i];
      y[2 * i + 1] = x1 * c[i] + x0 * s[i];
    }
  } else {
    static const bool wide = has_isa(IsaTier::Avx512);
    uint64_t i = !simd ? 0 : wide ? avx512::split_half(x, y, c, s, half) : avx2::split_half(x, y, c, s, half);
    for (; i < half; ++i) {
      const float x1 = x[i], x2 = x[i + half];
      y[i] = x1 * c[i] - x2 * s[i];
      y[i + half] = x1 * s[i] + x2 * c[i];
    }
  }
  if (head_size > rotary_dim && x != y) {
    std::memcpy(y + rotary_dim, x + rotary_dim, (head_size - rotary_dim) * sizeof(float));
  }
}

void rotate_heads(const float* x, float* y, const float* c, const float* s, uint64_t rotary_dim, uint64_t head_size,
                  uint64_t heads, bool interleaved, bool simd) {
  // A decode token's 32 heads each called the body apart, and the calls
  // cost as much as the rotation.
  if (interleaved || !simd) {
    for (uint64_t h = 0; h < heads; ++h)
      rotate_head(x + h * head_size, y + h * head_size, c, s, rotary_dim, head_size, interleaved, simd);
    return;
  }
  static const bool wide = has_isa(IsaTier::Avx512);
  const uint64_t half = rotary_dim / 2;
  const uint64_t done = wide ? avx512::split_half_heads(x, y, c, s, half, heads, head_size)
                             : avx2::split_half_heads(x, y, c, s, half, heads, head_size);
  if (done == half && (head_size == rotary_dim || x == y)) return;
  for (uint64_t h = 0; h < heads; ++h) {
    const float* xh = x + h * head_size;
    float* yh = y + h * head_size;
    for (uint64_t i = done; i < half; ++i) {
      const float x1 = xh[i], x2 = xh[i + half];
      yh[i] = x1 * c[i] - x2 * s[i];
      yh[i + half] = x1 * s[i] + x2 * c[i];
    }
    if (head_size > rotary_dim && x != y) {
      std::memcpy(yh + rotary_dim, xh + rotary_dim, (head_size - rotary_dim) * sizeof(float));
    }
  }
}

void rotate_head_f16(const uint16_t* x, uint16_t* y, const float* c, const float* s, uint64_t rotary_dim,
                     uint64_t head_size, bool simd) {
  using tarnel_ir::f16_bits_to_f32;
  using tarnel_ir::f32_to_f16_bits;
  const uint64_t half = rotary_dim / 2;
  uint64_t i = simd ? avx2::split_half_f16(x, y, c, s, half) : 0;
  for (; i < half; ++i) {
    const float x1 = f16_bits_to_f32(x[i]), x2 = f16_bits_to_f32(x[i + half]);
    y[i] = f32_to_f16_bits(x1 * c[i] - x2 * s[i]);
    y[i + half] = f32_to_f16_bits(x1 * s[i] + x2 * c[i]);
  }
  const uint64_t rest = head_size - rotary_dim;
  uint64_t j = simd ? avx2::round_trip_f16(x + rotary_dim, y + rotary_dim, rest) : 0;
  for (; j < rest; ++j) y[rotary_dim + j] = f32_to_f16_bits(f16_bits_to_f32(x[rotary_dim + j]));
}

std::optional<std::string> contrib_unsupported_reason(std::span<const std::vector<tarnel_ir::Dim>> shapes) {
  if (shapes.size() < 2 || shapes[1].size() != 1) return std::nullopt;
  const std::vector<tarnel_ir::Dim>& x = shapes[0];
  // Extents as text, "?" where the graph leaves them open.
  auto text = [](const tarnel_ir::Dim& d) { return d.is_static() ? std::to_string(*d.as_static()) : std::string("?"); };
  const std::string ids = text(shapes[1][0]);
  std::string batch = "?", seq = "?", count = "?";
  if (x.size() == 3 || x.size() == 4) {
    const tarnel_ir::Dim& b = x[0];
    const tarnel_ir::Dim& s = x[x.size() == 3 ? 1 : 2];
    batch = text(b);
    seq = text(s);
    if (b.is_static() && s.is_static()) count = std::to_string(*b.as_static() * *s.as_static());
  }
  if (count != "?" && ids == count) return std::nullopt;
  return tarnel_ep_api::EpError::execution(cat("RotaryEmbedding: position_ids has ", ids, " elements, expected ", count,
                                               " ([batch=", batch, ", seq=", seq, "]); shape [", ids, "]"))
      .message();
}

RotaryEmbeddingKernel rotary_kernel_from_node(const tarnel_ir::Node& node, bool contrib) {
  RotaryEmbeddingKernel k;
  k.num_heads = count_attr(node, "num_heads");
  k.rotary_embedding_dim = count_attr(node, "rotary_embedding_dim");
  const tarnel_ir::Attribute* inter = node.attr("interleaved");
  k.interleaved = inter && inter->as_int() && *inter->as_int() != 0;
  k.contrib = contrib;
  return k;
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> RotaryEmbeddingFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  return std::make_unique<RotaryEmbeddingKernel>(rotary_kernel_from_node(node, false));
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> RotaryEmbeddingContribFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>>) const {
  return std::make_unique<RotaryEmbeddingKernel>(rotary_kernel_from_node(node, true));
}

Result<void> RotaryEmbeddingKernel::execute(std::span<const TensorView> inputs,
                                            std::span<const TensorMut> outputs) const {
  const size_t n = inputs.size();
  if (n < 3 || n > 4) return fail(cat(kOp, ": expected ", 3, "..=", 4, " inputs, got ", n));
  if (outputs.empty()) return fail(cat(kOp, ": expected at least ", 1, " output(s), got ", 0));
  if (contrib && n == 3) {
    return fail("RotaryEmbedding (com.microsoft): expected 4 inputs (X, position_ids, cos_cache, sin_cache)");
  }
  const TensorView& xv = inputs[0];
  const TensorView& cos_v = inputs[contrib ? 2 : 1];
  const TensorView& sin_v = inputs[contrib ? 3 : 2];
  const bool with_ids = contrib || (n == 4 && inputs[3].data != nullptr);
  // An empty X may come without memory behind it: nothing is read for it.
  const bool empty = xv.numel() == 0;
  dtype::DenseF32 x, cos, sin;
  // Contiguous Int64 ids are read where they lie; others are copied.
  std::span<const int64_t> ids;
  std::vector<int64_t> ids_copy;
  // A contiguous Float16 X into a separate contiguous Float16 output is
  // converted head row by head row inside the tasks: widening the whole X and
  // narrowing the whole result on the calling thread cost far more than the
  // rotation itself.
  const TensorMut& out = outputs[0];
  const bool half_rows = !empty && xv.dtype == DataType::Float16 && xv.is_contiguous() &&
                         out.dtype == DataType::Float16 && out.is_contiguous() &&
                         out.device.device_type.is_host_accessible() && out.numel() == xv.numel() &&
                         disjoint(out, {range_of(xv), range_of(cos_v), range_of(sin_v)});
  if (!empty) {
    if (half_rows) {
      TARNEL_TRY(xv.validate());
      TARNEL_TRY(out.validate());
    } else {
      x = TARNEL_TRY(dtype::to_dense_f32_widen(kOp, xv));
    }
    // The caches are checked now and read once the rows in use are known.
    TARNEL_TRY(check_cache(cos_v));
    TARNEL_TRY(check_cache(sin_v));
    if (with_ids) {
      const TensorView& iv = inputs[contrib ? 1 : 3];
      if (iv.dtype == DataType::Int64 && iv.is_contiguous()) {
        TARNEL_TRY(iv.validate());
        ids = std::span<const int64_t>(iv.typed<int64_t>(), iv.numel());
      } else {
        ids_copy = TARNEL_TRY(to_dense_i64(iv));
        ids = ids_copy;
      }
    }
  }

  // Geometry.
  uint64_t B = 0, H = 0, S = 0, D = 0;
  if (xv.rank() == 3) {
    if (num_heads == 0) return fail("RotaryEmbedding: num_heads must be set for a 3D input");
    if (xv.dims[2] % num_heads != 0) {
      return fail(cat("RotaryEmbedding: hidden ", xv.dims[2], " not divisible by num_heads ", num_heads));
    }
    B = xv.dims[0], S = xv.dims[1], H = num_heads, D = xv.dims[2] / num_heads;
  } else if (xv.rank() == 4) {
    B = xv.dims[0], H = xv.dims[1], S = xv.dims[2], D = xv.dims[3];
  } else {
    return fail(cat("RotaryEmbedding: X must be rank 3 or 4, got rank ", xv.rank()));
  }
  const uint64_t R = rotary_embedding_dim == 0 ? D : rotary_embedding_dim;
  if (R > D || R % 2 != 0) {
    return fail(cat("RotaryEmbedding: rotary_embedding_dim ", R, " invalid for head_size ", D));
  }
  if (empty) return outputs[0].numel() == 0 ? Result<void>{} : dtype::write_dense_f32_narrow(kOp, outputs[0], {});
  const uint64_t half = R / 2;

  // Cache shapes and the position table.
  auto shape_error = [&] {
    return fail(cat("RotaryEmbedding: cos_cache/sin_cache shapes must match the resolved rotary dimension ", R,
                    "; got cos=", list_text(cos_v.dims), ", sin=", list_text(sin_v.dims)));
  };
  if (with_ids) {
    if (cos_v.rank() != 2) {
      return fail(cat("RotaryEmbedding: with position_ids, cos_cache/sin_cache must be rank 2 [max_position,", half,
                      "], got ", list_text(cos_v.dims)));
    }
    if (cos_v.dims[1] != half) return shape_error();
  } else if (cos_v.rank() != 3 || cos_v.dims[0] != B || cos_v.dims[1] != S || cos_v.dims[2] != half) {
    return shape_error();
  }
  if (!std::ranges::equal(cos_v.dims, sin_v.dims)) return shape_error();
  if (with_ids && ids.size() != B * S) {
    const TensorView& iv = inputs[contrib ? 1 : 3];
    return fail(cat("RotaryEmbedding: position_ids has ", ids.size(), " elements, expected ", B * S, " ([batch=", B,
                    ", seq=", S, "]); shape ", list_text(iv.dims)));
  }
  // A decode step's few tokens keep their rows on the stack: a heap list
  // cost a one-token call an allocation and a free.
  constexpr uint64_t kInlineRows = 16;
  uint64_t inline_rows[kInlineRows];
  std::vector<uint64_t> heap_rows;
  std::span<uint64_t> rows;
  if (B * S <= kInlineRows) {
    rows = std::span<uint64_t>(inline_rows, B * S);
  } else {
    heap_rows.resize(B * S);
    rows = heap_rows;
  }
  uint64_t used = 0;  // cache values up to the last row in use
  for (uint64_t i = 0; i < B * S; ++i) {
    uint64_t p = i;
    if (with_ids) {
      if (ids[i] < 0) return fail("RotaryEmbedding: negative position id");
      p = static_cast<uint64_t>(ids[i]);
    }
    uint64_t offset = 0, end = 0;
    if (__builtin_mul_overflow(p, half, &offset) || __builtin_add_overflow(offset, half, &end)) {
      return fail(cat("RotaryEmbedding: position ", p, " exceeds cos/sin cache extent"));
    }
    if (end > cos_v.numel() || end > sin_v.numel()) {
      return fail(cat("RotaryEmbedding: position ", p, " exceeds cos/sin cache extent (row width ", half, ")"));
    }
    rows[i] = offset;
    used = std::max(used, end);
  }
  // Positions scattered over a long half-precision table would still widen
  // most of it: then only the rows in use are widened, one per token.
  const bool gather = cos_v.dtype == sin_v.dtype &&
                      (cos_v.dtype == DataType::Float16 || cos_v.dtype == DataType::BFloat16) &&
                      cos_v.is_contiguous() && sin_v.is_contiguous() && B * S * half < used;
  // A Float16 X of split pairs, one token per chunk, widens its token's
  // cache rows inside its task: widened one after another on the calling
  // thread, a prefill's rows came before any task could start.
  const bool rows_in_tasks = gather && half_rows && !interleaved && xv.rank() == 3;
  if (gather && !rows_in_tasks) {
    cos = dtype::DenseF32::owned(gather_rows(cos_v, rows, half));
    sin = dtype::DenseF32::owned(gather_rows(sin_v, rows, half));
    for (uint64_t i = 0; i < rows.size(); ++i) rows[i] = i * half;
  } else if (!gather) {
    cos = TARNEL_TRY(read_cache(cos_v, used));
    sin = TARNEL_TRY(read_cache(sin_v, used));
  }

  static const bool simd = has_isa(IsaTier::Avx2);
  const bool four_d = xv.rank() == 4;
  const uint64_t count = xv.numel();
  const uint64_t chunk = four_d ? S * D : H * D;
  const uint64_t chunks = (count + chunk - 1) / chunk;
  const uint64_t min_chunks =
      count < kParallelElements ? chunks : std::max<uint64_t>(1, (kTaskValues + chunk - 1) / chunk);
  // Rotates chunk ci (one batch's heads for a 4-D X, one token's heads for a
  // 3-D X) from xs into ys.
  auto rotate_chunk = [&](uint64_t ci, const float* xs, float* ys) {
    if (four_d) {
      const uint64_t b = ci / H;
      for (uint64_t s = 0; s < S; ++s) {
        const uint64_t row = rows[b * S + s];
        rotate_head(xs + s * D, ys + s * D, cos.data() + row, sin.data() + row, R, D, interleaved, simd);
      }
    } else {
      const uint64_t row = rows[ci];
      rotate_heads(xs, ys, cos.data() + row, sin.data() + row, R, D, H, interleaved, simd);
    }
  };

  if (half_rows && !interleaved) {
    // Each head converted in the rotation's own loop: widening a chunk into
    // a buffer and narrowing another cost twice the rotation.
    const auto* xh = reinterpret_cast<const uint16_t*>(xv.typed<tarnel_ir::f16>());
    auto* yh = reinterpret_cast<uint16_t*>(out.typed<tarnel_ir::f16>());
    task_runtime::for_each_range_pool_first(chunks, min_chunks, [&](size_t first, size_t last) {
      std::vector<float> own_cos(rows_in_tasks ? half : 0), own_sin(own_cos.size());
      for (size_t ci = first; ci < last; ++ci) {
        const uint64_t base = ci * chunk;
        if (rows_in_tasks) {
          widen_row(cos_v, rows[ci], half, own_cos.data());
          widen_row(sin_v, rows[ci], half, own_sin.data());
        }
        for (uint64_t k = 0; k < chunk / D; ++k) {
          const uint64_t row = four_d ? rows[ci / H * S + k] : rows[ci];
          const float* c = rows_in_tasks ? own_cos.data() : cos.data() + row;
          const float* sn = rows_in_tasks ? own_sin.data() : sin.data() + row;
          rotate_head_f16(xh + base + k * D, yh + base + k * D, c, sn, R, D, simd);
        }
      }
    });
    return {};
  }
  if (half_rows) {
    const tarnel_ir::f16* xh = xv.typed<tarnel_ir::f16>();
    tarnel_ir::f16* yh = out.typed<tarnel_ir::f16>();
    task_runtime::for_each_range_pool_first(chunks, min_chunks, [&](size_t first, size_t last) {
      std::vector<float> in(chunk), res(chunk);
      for (size_t ci = first; ci < last; ++ci) {
        const uint64_t base = ci * chunk;
        dtype::widen_f16_slice_into(std::span<const tarnel_ir::f16>(xh + base, chunk), in);
        rotate_chunk(ci, in.data(), res.data());
        dtype::narrow_f16_slice_into(res, std::span<tarnel_ir::f16>(yh + base, chunk));
      }
    });
    return {};
  }

  // Straight into the output when it is a separate contiguous f32 buffer.
  const dtype::AddressRange ranges[] = {range_of(xv), range_of(cos_v), range_of(sin_v)};
  const bool direct = dtype::output_direct_write_eligible(out, count, ranges);
  // Every value of the scratch is written by the rotation: no zero fill.
  std::unique_ptr<float[]> scratch;
  std::span<float> y;
  if (direct) {
    y = std::span<float>(out.typed<float>(), count);
  } else {
    scratch.reset(new float[count]);
    y = std::span<float>(scratch.get(), count);
  }

  // The f32 rotation is a memory-bound loop: at most one task per thread,
  // each a contiguous share (measured, [1, 512, 4096] over 8 threads: 0.110
  // ms in 16 tasks, 0.092 ms in 8; the half-precision loops above, which
  // convert as they go, keep two).
  uint64_t share = min_chunks;
  if (min_chunks < chunks) {
    const uint64_t threads = std::max<uint64_t>(task_runtime::loop_participants(), 1);
    share = std::max<uint64_t>(min_chunks, (chunks + threads - 1) / threads);
  }
  const float* xs = x.data();
  if (chunks == 1) {
    rotate_chunk(0, xs, y.data());  // nothing to place on a pool
  } else {
    task_runtime::chunks_mut(y, chunk, share, [&](size_t ci, std::span<float> part) {
      rotate_chunk(ci, xs + ci * chunk, part.data());
    });
  }
  if (direct) return {};
  return dtype::write_dense_f32_narrow(kOp, out, y);
}

}  // namespace tarnel_ep_cpu::kernels::rotary_embedding
