// One contraction-tree step: sums of products over strided operands. Each
// output element is summed by one task in a fixed order (increasing
// contracted index, starting from the first product; operands multiplied in
// order), so the bits do not depend on how the step is split.
#include <algorithm>
#include <type_traits>

#include "ep_cpu/kernels/einsum/tree_exec.h"
#include "ep_cpu/task_runtime/parallel.h"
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
    for (uint64_t k = 0; k < count; ++k) {
      int64_t o0 = 0, o1 = 0;
      for (size_t d = 0; d < nk; ++d) {
        o0 += s0[d] * static_cast<int64_t>(index[d]);
        if constexpr (Ops == 2) o1 += s1[d] * static_cast<int64_t>(index[d]);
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
      for (size_t d = nk; d-- > 0;) {
        if (++index[d] < kept[d]) break;
        index[d] = 0;
      }
    }
  }
};

template <class T, class E0, class E1, size_t Ops>
void run_step(std::span<TreeAcc<T>> out, std::span<const uint64_t> kept, std::span<const uint64_t> contracted,
              const TreeAccessor* acc, uint64_t reduction, uint64_t grain, bool parallel) {
  using A = TreeAcc<T>;
  const StepLoop<A, E0, E1, Ops> loop{kept, contracted, acc, reduction};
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
