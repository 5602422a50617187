// Pow: base of any numeric type, exponent of any numeric type read as f64,
// one library power call per element.
#include <cmath>
#include <type_traits>

#include "ep_cpu/kernels/elementwise/add.h"
#include "ep_cpu/kernels/elementwise/elementwise.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::elementwise {

using add::broadcast_effective_strides;
using add::for_each_broadcast_offset;
using tarnel_ir::bf16;
using tarnel_ir::f16;


// Widens each exponent to f64. This is exact except for large 64-bit integers, which round to the
// nearest double: 9007199254740993 becomes 9007199254740992.
Result<std::vector<double>> exponents_as_f64(const TensorView& view) {
  Result<std::vector<double>> result;
  const bool served = visit_numeric(view.dtype, [&]<class T>(T) {
    auto values = dtype::read_strided<T>(view);
    if (!values) {
      // The lambda cannot return from the outer function, so its error or values leave through
      // `result`.
      result = std::unexpected(std::move(values).error());
      return;
    }
    std::vector<double> out(values->size());
    for (size_t i = 0; i < out.size(); ++i) {
      if constexpr (std::is_same_v<T, f16> || std::is_same_v<T, bf16>) {
        out[i] = (*values)[i].to_f32();
      } else {
        out[i] = static_cast<double>((*values)[i]);
      }
    }
    result = std::move(out);
  });
  // Without a visit `result` still holds an empty vector, which would pass for success.
  if (!served) return tarnel_ep_api::fail(tarnel_ir::cat("Pow: unsupported exponent dtype ", view.dtype));
  return result;
}

// Indexes both inputs and output 0 unchecked, so the caller must have counted them. Both operands
// are copied before the final write, so the output may overlap either.
template <dtype::StorageElem T>
Result<void> pow_typed(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) {
  const TensorMut& output = outputs[0];
  if (output.dtype != dtype::storage_dtype<T>) return tarnel_ep_api::fail("Pow: output dtype must match base dtype");
  const std::vector<T> base = TARNEL_TRY(dtype::read_strided<T>(inputs[0]));
  const std::vector<double> exps = TARNEL_TRY(exponents_as_f64(inputs[1]));
  const std::vector<uint64_t> target(output.dims.begin(), output.dims.end());
  std::vector<T> result(add::shape_numel(target));

  const std::vector<uint64_t> base_strides = TARNEL_TRY(broadcast_effective_strides(inputs[0].dims, target));
  // The base is spread over the output shape first, because the second walk raises each slot in
  // place. Base 2,3 with dims {2,1} becomes 2,2,3,3; exponents 1,2 then give 2,4,3,9.
  for_each_broadcast_offset(base_strides, target, [&](uint64_t j, uint64_t off) { result[j] = base[off]; });
  const std::vector<uint64_t> exp_strides = TARNEL_TRY(broadcast_effective_strides(inputs[1].dims, target));
  for_each_broadcast_offset(exp_strides, target,
                            [&](uint64_t j, uint64_t off) { result[j] = pow_exponent(result[j], exps[off]); });
  return dtype::write_strided<T>(output, result);
}

#define TARNEL_POW_INSTANTIATE(T) \
  template Result<void> pow_typed<T>(std::span<const TensorView>, std::span<const TensorMut>);
// The template body is in this source file, so other files can link only to the types instantiated
// here.
TARNEL_FOR_EACH_NUMERIC(TARNEL_POW_INSTANTIATE)
#undef TARNEL_POW_INSTANTIATE

}  // namespace tarnel_ep_cpu::kernels::elementwise
