#include "ep_cpu/kernels/compare/compare_runs.h"

#include "ep_cpu/kernels/elementwise/elementwise_ops.h"
#include "ir/half.h"

namespace tarnel_ep_cpu::kernels::compare_runs {

Relation relation_of(logical::ComparisonOp op) {
  switch (op) {
    case logical::ComparisonOp::Greater: return Relation::Greater;
    case logical::ComparisonOp::GreaterOrEqual: return Relation::GreaterOrEqual;
    case logical::ComparisonOp::Less: return Relation::Less;
    case logical::ComparisonOp::LessOrEqual: return Relation::LessOrEqual;
  }
  return Relation::Equal;
}

template <class T>
std::optional<Result<void>> try_compare(Relation, std::span<const TensorView>, const TensorMut&) {
  return std::nullopt;
}

std::optional<Result<void>> try_equal_bool(std::span<const TensorView>, const TensorMut&) { return std::nullopt; }

std::optional<Result<void>> try_logical(uint8_t, std::span<const TensorView>, const TensorMut&) { return std::nullopt; }

std::optional<Result<void>> try_where(std::span<const TensorView>, const TensorMut&, uint64_t) { return std::nullopt; }

#define TARNEL_COMPARE_INSTANCE(T) \
  template std::optional<Result<void>> try_compare<T>(Relation, std::span<const TensorView>, const TensorMut&);
TARNEL_FOR_EACH_NUMERIC(TARNEL_COMPARE_INSTANCE)
#undef TARNEL_COMPARE_INSTANCE

}  // namespace tarnel_ep_cpu::kernels::compare_runs
