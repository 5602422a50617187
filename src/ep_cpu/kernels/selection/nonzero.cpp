/*
 * Turns a tensor into one 0/1 flag per element, then either sums the flags or converts the set
 * ones to coordinates. Both nonzero_count and execute go through nonzero_flags, so the count used
 * to size an output agrees with the number of columns written. Execute needs the count before it
 * fills anything, because the count is the row stride of its result buffer; a second pass over the
 * flags then writes one column per set flag.
 */
#include "ep_cpu/kernels/selection/nonzero.h"

#include <cstring>
#include <type_traits>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/dense_access.h"
#include "ep_cpu/kernels/elementwise/elementwise_ops.h"
#include "ep_cpu/kernels/indexing/indexing.h"

namespace tarnel_ep_cpu::kernels::selection {

using tarnel_ep_api::fail;
using tarnel_ir::DataType;

namespace {

template <class T>
bool is_nonzero(T v) {
  if constexpr (std::is_same_v<T, tarnel_ir::f16> || std::is_same_v<T, tarnel_ir::bf16>) {
    // Masks off the sign bit so that 0x8000, a half-precision -0, tests as zero; a NaN keeps other
    // bits set and counts.
    return (v.bits & 0x7FFF) != 0;
  } else {
    return v != T{0};  // a NaN compares unequal
  }
}

// One flag per element in row-major order.
Result<std::vector<uint8_t>> nonzero_flags(const TensorView& input) {
  if (input.dtype == DataType::Bool) {
    std::vector<uint8_t> bytes = TARNEL_TRY(dtype::read_strided<uint8_t>(input, DataType::Bool));
    // Flags are summed as numbers, so a Bool byte such as 2 must become 1 first.
    for (uint8_t& b : bytes) b = b != 0;
    return bytes;
  }
  // Stays an error unless the visitor meets a numeric type and replaces it.
  Result<std::vector<uint8_t>> flags = std::unexpected(dtype::unsupported_dtype("NonZero", input.dtype));
  elementwise::visit_numeric(input.dtype, [&]<class T>(T) {
    auto values = dtype::read_strided<T>(input);
    if (!values) {
      flags = std::unexpected(values.error());
      return;
    }
    std::vector<uint8_t> f(values->size());
    for (size_t i = 0; i < f.size(); ++i) f[i] = is_nonzero((*values)[i]);
    flags = std::move(f);
  });
  return flags;
}

}  // namespace

Result<uint64_t> nonzero_count(const TensorView& input) {
  const std::vector<uint8_t> flags = TARNEL_TRY(nonzero_flags(input));
  uint64_t n = 0;
  for (uint8_t f : flags) n += f;
  return n;
}

Result<void> NonZeroKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  TARNEL_TRY(indexing::check_counts("NonZero", inputs.size(), 1, 1, outputs.size()));
  if (outputs[0].dtype != DataType::Int64) return fail("NonZero: output must be Int64");
  const TensorView& input = inputs[0];
  const std::vector<uint8_t> flags = TARNEL_TRY(nonzero_flags(input));
  const size_t rank = input.dims.size();
  const std::vector<uint64_t> strides = indexing::contiguous(input.dims);
  uint64_t count = 0;
  // A scalar has no coordinates, so its result is empty even when nonzero_count gives 1.
  if (rank != 0) {
    for (uint8_t f : flags) count += f;
  }
  std::vector<int64_t> coords(rank * count);
  uint64_t j = 0;
  for (uint64_t k = 0; k < flags.size() && rank != 0; ++k) {
    if (!flags[k]) continue;
    // With dims [2, 3] the strides are 3 and 1, so element 4 gives 4 / 3 = 1, rest 1, then 1 / 1 =
    // 1: coordinates (1, 1).
    uint64_t rest = k;
    for (size_t a = 0; a < rank; ++a) {
      coords[a * count + j] = static_cast<int64_t>(rest / strides[a]);
      rest %= strides[a];
    }
    ++j;
  }
  return write_dense_bytes(outputs[0], std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(coords.data()),
                                                                coords.size() * sizeof(int64_t)));
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> NonZeroFactory::create(const tarnel_ir::Node&,
                                                                      std::span<const std::vector<int64_t>>) const {
  return std::make_unique<NonZeroKernel>();
}

}  // namespace tarnel_ep_cpu::kernels::selection
