// Mod: the remainder of input 0 by input 1, both broadcast to output 0.
#include <cmath>
#include <type_traits>

#include "ep_cpu/kernels/elementwise/add.h"
#include "ep_cpu/kernels/elementwise/elementwise.h"
#include "ep_cpu/kernels/elementwise/elementwise_runs.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::elementwise {

using tarnel_ir::DataType;

namespace {

std::unexpected<tarnel_ep_api::EpError> fmod0_error(DataType t) {
  return tarnel_ep_api::fail(
      tarnel_ir::cat("Mod: fmod=0 requires an integer dtype, got ", t, "; floating-point Mod requires fmod=1"));
}

}  // namespace

// The dividend is broadcast into an accumulator of the output's shape, the divisor is folded in
// position by position, and the result is written last. Both inputs are copied into vectors first,
// so writing the output cannot disturb values still to be read.
template <dtype::StorageElem T>
Result<void> mod_typed(std::span<const TensorView> inputs, std::span<const TensorMut> outputs, bool fmod) {
  using NE = dtype::NumericElem<T>;
  using Acc = typename NE::Acc;
  constexpr DataType kType = dtype::storage_dtype<T>;
  // Only input 1 needs this check, since execute picks T from input 0's dtype.
  if (inputs[1].dtype != kType) return std::unexpected(mixed_dtype_error("Mod", inputs[1].dtype, kType));
  const std::vector<T> a = TARNEL_TRY(dtype::read_strided<T>(inputs[0]));
  const std::vector<T> b = TARNEL_TRY(dtype::read_strided<T>(inputs[1]));
  const TensorMut& output = outputs[0];
  const std::vector<uint64_t> target(output.dims.begin(), output.dims.end());
  std::vector<Acc> acc = TARNEL_TRY(add::broadcast_to_acc<T>(a, inputs[0].dims, target));
  // A floored remainder takes the divisor's sign: -7 by 3 gives 2, where fmod gives -1.
  const bool floored = !fmod;
  // acc[j] holds the dividend on entry and the remainder afterwards, so each output position must
  // be visited exactly once.
  TARNEL_TRY(add::broadcast_apply<T>(b, inputs[1].dims, target,
                                     [&](uint64_t j, T v) { acc[j] = mod_remainder<Acc>(acc[j], NE::to_acc(v), floored); }));
  return add::write_acc<T>(output, acc);
}

Result<void> ModKernel::execute(std::span<const TensorView> inputs, std::span<const TensorMut> outputs) const {
  if (inputs.size() != 2) return std::unexpected(input_count_error("Mod", 2, 2, inputs.size()));
  if (outputs.empty()) return std::unexpected(output_count_error("Mod", 0));
  const DataType t = inputs[0].dtype;
  // Checked ahead of both routes, so a float dtype with fmod=0 is refused whichever would have
  // served it.
  if (!fmod_ && !tarnel_ir::is_integer(t)) return fmod0_error(t);
  // True means the output is already written; otherwise the general path computes it.
  if (try_mod_runs(fmod_, inputs, outputs[0])) return {};
  return add::on_numeric_type("Mod", t, [&]<class T>(T) { return mod_typed<T>(inputs, outputs, fmod_); });
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> ModFactory::create(const tarnel_ir::Node& node,
                                                                  std::span<const std::vector<int64_t>>) const {
  // A node without the attribute keeps false, and so accepts integer dtypes only.
  bool fmod = false;
  if (const tarnel_ir::Attribute* attr = node.attr("fmod")) {
    const int64_t* v = attr->as_int();
    if (v == nullptr) return tarnel_ep_api::fail("Mod: `fmod` must be an integer attribute");
    if (*v != 0 && *v != 1) return tarnel_ep_api::fail(tarnel_ir::cat("Mod: `fmod` must be 0 or 1, got ", *v));
    fmod = *v == 1;
  }
  return std::make_unique<ModKernel>(fmod);
}

#define TARNEL_MOD_INSTANTIATE(T) \
  template Result<void> mod_typed<T>(std::span<const TensorView>, std::span<const TensorMut>, bool);
TARNEL_FOR_EACH_NUMERIC(TARNEL_MOD_INSTANTIATE)
#undef TARNEL_MOD_INSTANTIATE

}  // namespace tarnel_ep_cpu::kernels::elementwise
