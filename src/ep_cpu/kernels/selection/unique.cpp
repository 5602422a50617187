/*
 * Finds the distinct elements of a tensor, or the distinct slices along an axis, and derives up to
 * four outputs from one plan. The plan sorts item indices, cuts the sorted run into groups, and
 * records each group's first item, its size and the group of every item. compute_owned_outputs
 * builds the plan from dense bytes and packs the requested slots; execute calls it too and copies
 * the results into outputs whose shapes must already match. Values stay raw bytes throughout, and
 * only the comparator chosen by element type interprets them.
 */
#include "ep_cpu/kernels/selection/unique.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <type_traits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/elementwise/elementwise_ops.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::unique {

using tarnel_ep_api::fail;
using tarnel_ir::cat;

namespace {

// Indexed by output slot, for the shape mismatch message in execute.
constexpr const char* kSlotNames[] = {"Y", "indices", "inverse_indices", "counts"};

// Three-way order of two floats: NaNs equal to each other and above every
// number, -0 equal to +0.
template <class F>
int compare_float(F a, F b) {
  // Plain < is false both ways for a NaN, which would make it equal to every number and break the
  // ordering std::sort requires.
  const bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Loads through memcpy, so the byte pointers need no alignment for T.
template <class T>
int compare_elem(const uint8_t* pa, const uint8_t* pb) {
  T a, b;
  std::memcpy(&a, pa, sizeof(T));
  std::memcpy(&b, pb, sizeof(T));
  if constexpr (std::is_same_v<T, tarnel_ir::f16> || std::is_same_v<T, tarnel_ir::bf16>) {
    return compare_float(a.to_f32(), b.to_f32());  // exact widening keeps the order
  } else if constexpr (std::is_floating_point_v<T>) {
    return compare_float(a, b);
  } else {
    return a < b ? -1 : (a > b ? 1 : 0);
  }
}

using CompareElem = int (*)(const uint8_t*, const uint8_t*);

// Gives null for a type that cannot be ordered, which is how accepted recognises it. Bool is
// handled first and compares as a byte, false before true.
CompareElem comparator(DataType t) {
  if (t == DataType::Bool) return &compare_elem<uint8_t>;
  CompareElem f = nullptr;
  elementwise::visit_numeric(t, [&]<class T>(T) { f = &compare_elem<T>; });
  return f;
}

bool accepted(DataType t) { return comparator(t) != nullptr; }

// Packs indices as Int64 bytes. Up to the int64_t maximum both types share one bit pattern, so a
// plain copy is enough; a larger value fails.
Result<std::vector<uint8_t>> encode_i64(std::span<const uint64_t> values) {
  std::vector<uint8_t> out(values.size() * 8);
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail("Unique: index exceeds i64 range");
    }
    std::memcpy(out.data() + i * 8, &values[i], 8);
  }
  return out;
}

// Copies the first item of each group, in plan order. With an axis the outer loop stays outside
// the groups to keep the dimension order: dims [2, 3], axis 1 and first {0, 2} copy columns 0 and
// 2 of row 0, then of row 1.
std::vector<uint8_t> gather_y(std::span<const uint8_t> bytes, std::span<const uint64_t> dims, uint64_t width,
                              const UniquePlan& plan) {
  if (!plan.axis) {
    std::vector<uint8_t> y(plan.first.size() * width);
    for (size_t j = 0; j < plan.first.size(); ++j) std::memcpy(y.data() + j * width, bytes.data() + plan.first[j] * width, width);
    return y;
  }
  const uint64_t a = *plan.axis;
  uint64_t outer = 1, inner = width;
  for (uint64_t i = 0; i < a; ++i) outer *= dims[i];
  for (uint64_t i = a + 1; i < dims.size(); ++i) inner *= dims[i];
  std::vector<uint8_t> y(outer * plan.first.size() * inner);
  uint8_t* dst = y.data();
  for (uint64_t o = 0; o < outer; ++o) {
    for (uint64_t f : plan.first) {
      if (inner != 0) std::memcpy(dst, bytes.data() + (o * dims[a] + f) * inner, inner);
      dst += inner;
    }
  }
  return y;
}

}  // namespace

// Expects dense row-major bytes, a nonzero width and a dtype that accepted allows, since the
// comparator is called without a null test. The axis stored in the plan is already normalised, and
// gather_y and the output dims rely on that.
Result<UniquePlan> unique_plan(std::span<const uint8_t> bytes, DataType dtype, std::span<const uint64_t> dims,
                               uint64_t width, std::optional<int64_t> axis, bool sorted) {
  UniquePlan plan;
  const uint64_t rank = dims.size();
  // Without an axis every element is an item of its own, whatever the rank.
  uint64_t items = bytes.size() / width;
  uint64_t row_elems = 1;
  std::vector<uint8_t> rows;  // item k's row at k * row_elems * width
  std::span<const uint8_t> row_bytes = bytes;
  if (axis) {
    const int64_t adj = *axis < 0 ? *axis + static_cast<int64_t>(rank) : *axis;
    if (adj < 0 || static_cast<uint64_t>(adj) >= rank) {
      return fail(cat("Unique: axis ", adj, " is out of range for rank ", rank));
    }
    const uint64_t a = static_cast<uint64_t>(adj);
    plan.axis = a;
    items = dims[a];
    uint64_t outer = 1, inner = 1;
    for (uint64_t i = 0; i < a; ++i) outer *= dims[i];
    for (uint64_t i = a + 1; i < rank; ++i) inner *= dims[i];
    row_elems = outer * inner;
    // Each slice gathered into a row of its own, so comparisons read
    // contiguous bytes.
    const uint64_t block = inner * width;
    rows.resize(items * row_elems * width);
    for (uint64_t k = 0; k < items; ++k) {
      for (uint64_t o = 0; o < outer; ++o) {
        // With dims [2, 3] and axis 1, slice k = 1 fills blocks 1 * 2 + 0 = 2 and 3 of rows from
        // input blocks 1 and 0 + 3 + 1 = 4, which is column 1.
        if (block != 0) std::memcpy(rows.data() + (k * outer + o) * block, bytes.data() + (o * items + k) * block, block);
      }
    }
    row_bytes = rows;
  }
  const CompareElem cmp = comparator(dtype);
  const uint64_t stride = row_elems * width;
  auto compare_rows = [&](uint64_t x, uint64_t y) {
    const uint8_t* a = row_bytes.data() + x * stride;
    const uint8_t* b = row_bytes.data() + y * stride;
    // Lexicographic: the first differing element decides. Slices with no elements all compare
    // equal and form a single group.
    for (uint64_t e = 0; e < row_elems; ++e) {
      if (const int c = cmp(a + e * width, b + e * width); c != 0) return c;
    }
    return 0;
  };
  std::vector<uint64_t> order(items);
  std::iota(order.begin(), order.end(), uint64_t{0});
  std::sort(order.begin(), order.end(), [&](uint64_t x, uint64_t y) {
    const int c = compare_rows(x, y);
    // Breaking ties by index puts the earliest occurrence at the head of each equal run, so it is
    // the one recorded in plan.first.
    return c != 0 ? c < 0 : x < y;
  });
  plan.inverse.resize(items);
  for (uint64_t i = 0; i < items; ++i) {
    const uint64_t item = order[i];
    // Equal items are adjacent after the sort, so comparing with the predecessor is enough to
    // detect a new group.
    if (i == 0 || compare_rows(order[i - 1], item) != 0) {
      plan.first.push_back(item);
      plan.counts.push_back(0);
    }
    plan.inverse[item] = plan.first.size() - 1;
    ++plan.counts.back();
  }
  // Groups are now in value order; this renumbers them by first occurrence. For [3, 1, 3, 2],
  // first {1, 3, 0}, counts {1, 1, 2} and inverse {2, 0, 2, 1} become {0, 1, 3}, {2, 1, 1} and {0,
  // 1, 0, 2}.
  if (!sorted) {
    std::vector<uint64_t> by_first(plan.first.size());
    std::iota(by_first.begin(), by_first.end(), uint64_t{0});
    std::sort(by_first.begin(), by_first.end(), [&](uint64_t x, uint64_t y) { return plan.first[x] < plan.first[y]; });
    std::vector<uint64_t> position(by_first.size()), first(by_first.size()), counts(by_first.size());
    for (uint64_t j = 0; j < by_first.size(); ++j) {
      // The inverse permutation, from old group number to new, which the inverse entries need;
      // first and counts are instead read through by_first.
      position[by_first[j]] = j;
      first[j] = plan.first[by_first[j]];
      counts[j] = plan.counts[by_first[j]];
    }
    for (uint64_t& g : plan.inverse) g = position[g];
    plan.first = std::move(first);
    plan.counts = std::move(counts);
  }
  return plan;
}

Result<std::vector<std::optional<KernelSizedOutput>>> UniqueKernel::compute_owned_outputs(
    std::span<const TensorView> inputs, const std::vector<bool>& requested) const {
  if (inputs.size() != 1 || requested.empty() || requested.size() > 4) {
    return fail(cat("Unique: expected 1 input and 1..=4 output slots, got ", inputs.size(), " inputs and ",
                    requested.size(), " slots"));
  }
  // Y is mandatory, while the other slots may be left out and then stay empty in the result.
  if (!requested[0]) return fail("Unique: required output Y (slot 0) is absent");
  const TensorView& x = inputs[0];
  if (!x.device.device_type.is_host_accessible()) {
    return fail(cat("Unique: kernel-sized output execution is host-only, but input 0 is on ", x.device,
                    "; place Unique on a host EP instead of copying device payloads implicitly"));
  }
  if (!accepted(x.dtype)) return std::unexpected(dtype::unsupported_dtype("Unique", x.dtype));
  const std::vector<uint8_t> bytes = TARNEL_TRY(to_dense_bytes(x));
  const uint64_t width = TARNEL_TRY(elem_size(x.dtype));
  const UniquePlan plan = TARNEL_TRY(unique_plan(bytes, x.dtype, x.dims, width, axis_, sorted_));
  const uint64_t u = plan.first.size();

  std::vector<std::optional<KernelSizedOutput>> out(requested.size());
  for (size_t i = 0; i < requested.size(); ++i) {
    if (!requested[i]) continue;
    KernelSizedOutput o;
    switch (i) {
      case 0:
        o.dtype = x.dtype;
        // With an axis, Y keeps the input's dims except for the number of distinct slices; without
        // one it is a flat list.
        if (plan.axis) {
          o.dims.assign(x.dims.begin(), x.dims.end());
          o.dims[*plan.axis] = u;
        } else {
          o.dims = {u};
        }
        o.bytes = gather_y(bytes, x.dims, width, plan);
        break;
      case 1:
        o = {DataType::Int64, {u}, TARNEL_TRY(encode_i64(plan.first))};
        break;
      case 2:
        // One entry per item, not per group: the element count without an axis, else the extent of
        // the axis.
        o = {DataType::Int64, {plan.inverse.size()}, TARNEL_TRY(encode_i64(plan.inverse))};
        break;
      default:
        o = {DataType::Int64, {u}, TARNEL_TRY(encode_i64(plan.counts))};
        break;
    }
    out[i] = std::move(o);
  }
  return out;
}

Result<void> UniqueKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  std::vector<bool> requested(outputs.size());
  // An absent view marks an optional output the caller does not want, so it is not computed.
  for (size_t i = 0; i < outputs.size(); ++i) requested[i] = !outputs[i].absent;
  const auto produced = TARNEL_TRY(compute_owned_outputs(inputs, requested));
  if (produced.size() != outputs.size()) {
    return fail(cat("Unique: internal output count mismatch: produced ", produced.size(), ", expected ",
                    outputs.size()));
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    const TensorMut& view = outputs[i];
    if (!produced[i]) {
      if (view.absent) continue;
      return fail(cat("Unique: output slot ", i, " was requested but not produced"));
    }
    const KernelSizedOutput& o = *produced[i];
    // The shape depends on the data, so the caller must have sized each view to match it exactly.
    // Slots are checked and written in turn, so a mismatch in a later slot leaves earlier outputs
    // already written.
    if (view.dtype != o.dtype || !std::ranges::equal(view.dims, o.dims)) {
      return fail(cat("Unique: ", kSlotNames[i], " must have dtype ", o.dtype, " and shape ",
                      tarnel_ir::list_text(o.dims), ", got ", view.dtype, tarnel_ir::list_text(view.dims)));
    }
    TARNEL_TRY(write_dense_bytes(view, o.bytes));
  }
  return {};
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> UniqueFactory::create(const tarnel_ir::Node& node,
                                                                     std::span<const std::vector<int64_t>>) const {
  // A missing axis stays empty and selects the flattened form, which differs from axis 0. Its
  // range is checked later, in unique_plan, where the rank is known.
  std::optional<int64_t> axis;
  if (const tarnel_ir::Attribute* a = node.attr("axis")) {
    if (!a->as_int()) return fail("Unique: `axis` must be an integer");
    axis = *a->as_int();
  }
  bool sorted = true;
  if (const tarnel_ir::Attribute* s = node.attr("sorted")) {
    if (!s->as_int()) return fail("Unique: `sorted` must be an integer");
    if (*s->as_int() != 0 && *s->as_int() != 1) return fail(cat("Unique: `sorted` must be 0 or 1, got ", *s->as_int()));
    sorted = *s->as_int() == 1;
  }
  return std::make_unique<UniqueKernel>(axis, sorted);
}

}  // namespace tarnel_ep_cpu::kernels::unique
