// One contraction-tree step: sums of products over strided operands. Each
// output element is summed by one task in a fixed order (increasing
// contracted index, starting from the first product; operands multiplied in
// order), so the bits do not depend on how the step is split.
#include <algorithm>
#include <optional>
#include <type_traits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/kernels/einsum/tree_exec.h"
#include "ep_cpu/kernels/einsum/tree_product_avx2.h"
#include "ep_cpu/kernels/einsum/tree_tile.h"
#include "ep_cpu/scheduling/loops/parallel.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::einsum {

namespace {

constexpr uint64_t kChunkProducts = 32768;
constexpr unsigned __int128 kParallelWork = 131072;

// Wrapping arithmetic for integers (done unsigned, at least int-wide, so no
// promotion overflows), IEEE arithmetic for floats.
template <class A>
A wrap_mul(A a, A b) {
  if constexpr (std::is_integral_v<A>) {
    using U = std::conditional_t<(sizeof(A) < sizeof(unsigned)), unsigned, std::make_unsigned_t<A>>;
    return static_cast<A>(static_cast<U>(static_cast<U>(a) * static_cast<U>(b)));
  } else {
    return a * b;
  }
}

template <class A>
A wrap_add(A a, A b) {
  if constexpr (std::is_integral_v<A>) {
    using U = std::conditional_t<(sizeof(A) < sizeof(unsigned)), unsigned, std::make_unsigned_t<A>>;
    return static_cast<A>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
  } else {
    return a + b;
  }
}

// Reads one operand element as the accumulation type: E is the stored type.
template <class A, class E>
inline A load(const void* base, int64_t off) {
  if constexpr (std::is_same_v<E, A>)
    return static_cast<const A*>(base)[off];
  else
    return static_cast<const E*>(base)[off].to_f32();
}

// The loop over one run of output elements, for a fixed number of operands
// and their stored types.
template <class A, class E0, class E1, size_t Ops>
struct StepLoop {
  std::span<const uint64_t> kept, contracted;
  const TreeAccessor* acc;  // Ops of them
  uint64_t reduction;       // R
  // Runs of outputs along the last kept axis at once (f32 pairs with one
  // contracted axis, operands contiguous, broadcast or gathered along it).
  decltype(&avx2::tree_pair_row_f32) row = nullptr;
  // Whole rows of the last kept axis at once, several rows of the one before
  // it per tile (see tree_tile.h); operand `tile_rows_of` walks those rows.
  TreeTileFn tile = nullptr;
  size_t tile_rows_of = 0;

  void run(A* out, uint64_t first, uint64_t count) const {
    const size_t nk = kept.size(), nc = contracted.size();
    std::vector<uint64_t> index(nk + nc, 0);
    // Kept index of `first`, row-major.
    uint64_t rest = first;
    for (size_t d = nk; d-- > 0;) {
      if (kept[d] == 0) break;
      index[d] = rest % kept[d];
      rest /= kept[d];
    }
    const void* base0 = acc[0].base;
    const void* base1 = Ops == 2 ? acc[1].base : nullptr;
    const int64_t* s0 = acc[0].strides.data();
    const int64_t* s1 = Ops == 2 ? acc[1].strides.data() : nullptr;
    for (uint64_t k = 0; k < count;) {
      int64_t o0 = 0, o1 = 0;
      for (size_t d = 0; d < nk; ++d) {
        o0 += s0[d] * static_cast<int64_t>(index[d]);
        if constexpr (Ops == 2) o1 += s1[d] * static_cast<int64_t>(index[d]);
      }
      if constexpr (std::is_same_v<A, float> && std::is_same_v<E0, float> && std::is_same_v<E1, float> && Ops == 2) {
        const uint64_t cols = tile ? kept[nk - 1] : 0;
        const uint64_t rows =
            tile && index[nk - 1] == 0 ? std::min<uint64_t>(kept[nk - 2] - index[nk - 2], (count - k) / cols) : 0;
        if (rows > 0) {
          const bool first = tile_rows_of == 0;
          const int64_t* sa = first ? s0 : s1;
          const int64_t* sb = first ? s1 : s0;
          const float* pa = static_cast<const float*>(first ? base0 : base1) + (first ? o0 : o1);
          const float* pb = static_cast<const float*>(first ? base1 : base0) + (first ? o1 : o0);
          tile(out + k, static_cast<size_t>(cols), static_cast<size_t>(rows), static_cast<size_t>(cols), pa,
               sa[nk - 2], sa[nk], pb, sb[nk], reduction);
          k += rows * cols;
          index[nk - 2] += rows;
          for (size_t d = nk - 1; d-- > 0;) {
            if (index[d] < kept[d]) break;
            index[d] = 0;
            if (d > 0) ++index[d - 1];
          }
          continue;
        }
        const uint64_t seg = row ? std::min<uint64_t>(kept[nk - 1] - index[nk - 1], count - k) : 0;
        if (seg >= 8) {
          row(out + k, static_cast<size_t>(seg), static_cast<const float*>(base0) + o0, s0[nk - 1], s0[nk],
              static_cast<const float*>(base1) + o1, s1[nk - 1], s1[nk], reduction);
          k += seg;
          index[nk - 1] += seg;
          for (size_t d = nk; d-- > 0;) {
            if (index[d] < kept[d]) break;
            index[d] = 0;
            if (d > 0) ++index[d - 1];
          }
          continue;
        }
      }
      A sum{};
      if (reduction > 0) {
        if (nc == 1) {
          const int64_t c0 = s0[nk];
          const int64_t c1 = Ops == 2 ? s1[nk] : 0;
          for (uint64_t r = 0; r < reduction; ++r) {
            A p = load<A, E0>(base0, o0);
            if constexpr (Ops == 2) p = wrap_mul(p, load<A, E1>(base1, o1));
            sum = r == 0 ? p : wrap_add(p, sum);
            o0 += c0;
            if constexpr (Ops == 2) o1 += c1;
          }
        } else {
          for (size_t d = nk; d < nk + nc; ++d) index[d] = 0;
          for (uint64_t r = 0; r < reduction; ++r) {
            A p = load<A, E0>(base0, o0);
            if constexpr (Ops == 2) p = wrap_mul(p, load<A, E1>(base1, o1));
            sum = r == 0 ? p : wrap_add(p, sum);
            // Odometer over the contracted axes, last fastest.
            for (size_t d = nk + nc; d-- > nk;) {
              o0 += s0[d];
              if constexpr (Ops == 2) o1 += s1[d];
              if (++index[d] < contracted[d - nk]) break;
              o0 -= s0[d] * static_cast<int64_t>(index[d]);
              if constexpr (Ops == 2) o1 -= s1[d] * static_cast<int64_t>(index[d]);
              index[d] = 0;
            }
          }
        }
      }
      out[k] = sum;
      ++k;
      for (size_t d = nk; d-- > 0;) {
        if (++index[d] < kept[d]) break;
        index[d] = 0;
      }
    }
  }
};

// A dense copy of an f32 operand whose elements sit far apart along the last
// kept axis, laid out with that axis innermost, and an accessor over it. A
// copy changes no value, so the step's bits stay the same; it lets the vector
// rows load runs instead of gathering.
struct PackedOperand {
  std::vector<float> data;
  TreeAccessor accessor;
};

std::optional<PackedOperand> pack_last_kept(const TreeAccessor& acc, std::span<const uint64_t> step_extents,
                                            size_t last_kept, uint64_t budget) {
  std::vector<size_t> axes;  // the operand's own axes, last kept moved innermost
  for (size_t d = 0; d < step_extents.size(); ++d)
    if (acc.strides[d] != 0 && d != last_kept) axes.push_back(d);
  axes.push_back(last_kept);
  uint64_t n = 1;
  for (size_t d : axes)
    if (__builtin_mul_overflow(n, step_extents[d], &n) || n > budget) return std::nullopt;
  PackedOperand p;
  p.data.resize(static_cast<size_t>(n));
  p.accessor.strides.assign(step_extents.size(), 0);
  int64_t stride = 1;
  for (size_t k = axes.size(); k-- > 0;) {
    p.accessor.strides[axes[k]] = stride;
    stride *= static_cast<int64_t>(step_extents[axes[k]]);
  }
  const float* src = static_cast<const float*>(acc.base);
  std::vector<uint64_t> index(axes.size(), 0);
  for (uint64_t i = 0; i < n; ++i) {
    int64_t off = 0;
    for (size_t k = 0; k < axes.size(); ++k) off += acc.strides[axes[k]] * static_cast<int64_t>(index[k]);
    p.data[i] = src[off];
    for (size_t k = axes.size(); k-- > 0;) {
      if (++index[k] < step_extents[axes[k]]) break;
      index[k] = 0;
    }
  }
  p.accessor.base = p.data.data();
  p.accessor.reads_accumulator = 1;
  return p;
}

// A step whose operands do not both run along the last kept axis but do
// along the one before it (sums whose output columns are the vector
// direction): each column of each plane of the output runs as one vector row
// down its rows and is scattered into place. Same sums, same order. False,
// with nothing written, where the operands do not fit.
bool run_columns(std::span<float> out, std::span<const uint64_t> kept, uint64_t contracted, const TreeAccessor* acc,
                 uint64_t reduction, bool parallel) {
  const size_t nk = kept.size();
  if (nk < 2) return false;
  std::vector<uint64_t> extents(kept.begin(), kept.end());
  extents.push_back(contracted);
  std::optional<PackedOperand> packed[2];
  TreeAccessor use[2] = {acc[0], acc[1]};
  for (size_t i = 0; i < 2; ++i) {
    const int64_t s = acc[i].strides[nk - 2];
    if (s == 0 || s == 1) continue;
    packed[i] = pack_last_kept(acc[i], extents, nk - 2, out.size() * reduction / 8);
    if (!packed[i]) return false;
    use[i] = packed[i]->accessor;
  }
  const uint64_t rows = kept[nk - 2], cols = kept[nk - 1], planes = out.size() / (rows * cols);
  const int64_t* s0 = use[0].strides.data();
  const int64_t* s1 = use[1].strides.data();
  auto body = [&](size_t first, size_t last) {
    std::vector<float> column(static_cast<size_t>(rows));
    for (size_t u = first; u < last; ++u) {
      const uint64_t plane = u / cols, j = u % cols;
      int64_t o0 = static_cast<int64_t>(j) * s0[nk - 1], o1 = static_cast<int64_t>(j) * s1[nk - 1];
      uint64_t rest = plane;
      for (size_t d = nk - 2; d-- > 0;) {
        const auto at = static_cast<int64_t>(rest % kept[d]);
        rest /= kept[d];
        o0 += at * s0[d];
        o1 += at * s1[d];
      }
      avx2::tree_pair_row_f32(column.data(), column.size(), static_cast<const float*>(use[0].base) + o0, s0[nk - 2],
                              s0[nk], static_cast<const float*>(use[1].base) + o1, s1[nk - 2], s1[nk], reduction);
      float* dst = out.data() + plane * rows * cols + j;
      for (uint64_t i = 0; i < rows; ++i) dst[i * cols] = column[i];
    }
  };
  const uint64_t units = planes * cols;
  if (!parallel) {
    body(0, units);
    return true;
  }
  const uint64_t per = std::max<uint64_t>(rows * reduction, 1);
  task_runtime::for_each_range(units, static_cast<size_t>(std::max<uint64_t>(1, kChunkProducts / per)), body);
  return true;
}

template <class T, class E0, class E1, size_t Ops>
void run_step(std::span<TreeAcc<T>> out, std::span<const uint64_t> kept, std::span<const uint64_t> contracted,
              const TreeAccessor* acc, uint64_t reduction, uint64_t grain, bool parallel) {
  using A = TreeAcc<T>;
  StepLoop<A, E0, E1, Ops> loop{kept, contracted, acc, reduction};
  std::vector<TreeAccessor> repacked;
  std::optional<PackedOperand> packed[2];
  if constexpr (std::is_same_v<A, float> && std::is_same_v<E0, float> && std::is_same_v<E1, float> && Ops == 2) {
    const size_t nk = kept.size();
    if (nk >= 1 && contracted.size() == 1 && reduction > 0 && has_isa(IsaTier::Avx2)) {
      std::vector<uint64_t> extents(kept.begin(), kept.end());
      extents.push_back(contracted[0]);
      // Copy an operand that is not contiguous or broadcast along the rows
      // when the copy costs at most an eighth of the step's products.
      const uint64_t products = out.size() * reduction;
      repacked.assign(acc, acc + 2);
      for (size_t i = 0; i < 2; ++i) {
        const int64_t s = acc[i].strides[nk - 1];
        if (s == 0 || s == 1) continue;
        packed[i] = pack_last_kept(acc[i], extents, nk - 1, products / 8);
        if (packed[i]) repacked[i] = packed[i]->accessor;
      }
      auto gatherable = [](int64_t s) { return s >= -(int64_t{1} << 27) && s <= (int64_t{1} << 27); };
      auto runs = [](int64_t s) { return s == 0 || s == 1; };
      if (!(runs(repacked[0].strides[nk - 1]) && runs(repacked[1].strides[nk - 1])) &&
          run_columns(out, kept, contracted[0], acc, reduction, parallel))
        return;
      if (gatherable(repacked[0].strides[nk - 1]) && gatherable(repacked[1].strides[nk - 1])) {
        loop.acc = repacked.data();
        loop.row = &avx2::tree_pair_row_f32;
        // One operand broadcast along the rows' columns and the other
        // contiguous along them and broadcast down the rows: a tile.
        for (size_t i = 0; i < 2 && nk >= 2; ++i) {
          const std::vector<int64_t>& a = repacked[i].strides;
          const std::vector<int64_t>& b = repacked[1 - i].strides;
          if (a[nk - 1] == 0 && b[nk - 1] == 1 && b[nk - 2] == 0) {
            loop.tile = has_isa(IsaTier::Avx512) ? &avx512::tree_pair_tile_f32 : &avx2::tree_pair_tile_f32;
            loop.tile_rows_of = i;
            break;
          }
        }
      }
    }
  }
  if (!parallel) {
    loop.run(out.data(), 0, out.size());
    return;
  }
  task_runtime::chunk_runs_mut(out, static_cast<size_t>(grain), [&](size_t, std::span<A> run) {
    loop.run(run.data(), static_cast<uint64_t>(run.data() - out.data()), run.size());
  });
}

}  // namespace

template <class T>
Result<void> evaluate_tree_product(std::span<TreeAcc<T>> out, std::span<const uint64_t> kept_extents,
                                   std::span<const uint64_t> contracted_extents,
                                   std::span<const TreeAccessor> accessors) {
  using A = TreeAcc<T>;
  uint64_t n = 1;
  for (uint64_t e : kept_extents)
    if (__builtin_mul_overflow(n, e, &n)) return std::unexpected(tree_count_overflow("contraction-tree output"));
  if (out.size() != n)
    return tarnel_ep_api::fail(tarnel_ir::cat("Einsum contraction-tree output buffer has ", out.size(),
                                              " elements, expected ", n));
  if (n == 0) return {};
  uint64_t reduction = 1;
  if (std::find(contracted_extents.begin(), contracted_extents.end(), 0u) != contracted_extents.end()) {
    reduction = 0;
  } else {
    for (uint64_t e : contracted_extents)
      if (__builtin_mul_overflow(reduction, e, &reduction))
        return std::unexpected(tree_count_overflow("contraction-tree reduction"));
  }
  if (accessors.empty() || accessors.size() > 2)
    return tarnel_ep_api::fail("Einsum contraction-tree step needs one or two operands");
  const uint64_t ops = accessors.size();
  uint64_t per;
  if (__builtin_mul_overflow(reduction, ops, &per)) per = UINT64_MAX;
  per = std::max<uint64_t>(per, 1);
  const uint64_t grain = std::clamp<uint64_t>((kChunkProducts + per - 1) / per, 1, n);
  const unsigned __int128 work = static_cast<unsigned __int128>(n) * std::max<uint64_t>(reduction, 1) * ops;
  const bool parallel = n != 1 && work >= kParallelWork;

  const TreeAccessor* acc = accessors.data();
  if constexpr (std::is_same_v<A, T>) {
    if (ops == 1)
      run_step<T, T, T, 1>(out, kept_extents, contracted_extents, acc, reduction, grain, parallel);
    else
      run_step<T, T, T, 2>(out, kept_extents, contracted_extents, acc, reduction, grain, parallel);
  } else {
    const bool d0 = acc[0].reads_accumulator != 0;
    if (ops == 1) {
      if (d0)
        run_step<T, A, A, 1>(out, kept_extents, contracted_extents, acc, reduction, grain, parallel);
      else
        run_step<T, T, T, 1>(out, kept_extents, contracted_extents, acc, reduction, grain, parallel);
    } else {
      const bool d1 = acc[1].reads_accumulator != 0;
      if (d0 && d1)
        run_step<T, A, A, 2>(out, kept_extents, contracted_extents, acc, reduction, grain, parallel);
      else if (d0)
        run_step<T, A, T, 2>(out, kept_extents, contracted_extents, acc, reduction, grain, parallel);
      else if (d1)
        run_step<T, T, A, 2>(out, kept_extents, contracted_extents, acc, reduction, grain, parallel);
      else
        run_step<T, T, T, 2>(out, kept_extents, contracted_extents, acc, reduction, grain, parallel);
    }
  }
  return {};
}

#define TARNEL_TREE_PRODUCT_INSTANCE(T)                                                          \
  template Result<void> evaluate_tree_product<T>(std::span<TreeAcc<T>>, std::span<const uint64_t>, \
                                                 std::span<const uint64_t>, std::span<const TreeAccessor>);
TARNEL_TREE_TYPES(TARNEL_TREE_PRODUCT_INSTANCE)
#undef TARNEL_TREE_PRODUCT_INSTANCE

}  // namespace tarnel_ep_cpu::kernels::einsum
