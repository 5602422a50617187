/*
 * Turns operation codes into operator names and builds the execution errors that elementwise
 * kernels return for a wrong input count, output count or element type.
 */
#include "ep_cpu/kernels/elementwise/elementwise_ops.h"

#include <array>
#include <limits>

#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::elementwise {

using tarnel_ep_api::EpError;
using tarnel_ir::cat;

std::string_view binary_op_name(BinaryOp op) {
  // Indexed by the code's numeric value, so the order must follow BinaryOp: code 3 gives "Pow".
  static constexpr std::array<std::string_view, 8> kNames = {"Sub", "Mul", "Div", "Pow",
                                                             "Min", "Max", "Sum", "Mean"};
  const auto i = static_cast<size_t>(op);
  // The enum can hold any byte, so a value above 7 must stop here before it reads past the table.
  if (i >= kNames.size()) tarnel_ir::fault("unknown binary operation code");
  return kNames[i];
}

EpError input_count_error(std::string_view op, uint64_t min, uint64_t max, size_t got) {
  return EpError::execution(cat(op, ": expected ", min, "..=", max, " inputs, got ", got));
}

EpError output_count_error(std::string_view op, size_t got) {
  return EpError::execution(cat(op, ": expected at least 1 output(s), got ", got));
}

// Both types are plain DataType values, so swapping `got` and `want` would compile and reverse the
// Cast advice.
EpError mixed_dtype_error(std::string_view op, tarnel_ir::DataType got, tarnel_ir::DataType want) {
  return EpError::execution(cat(op, ": all operands must share one dtype (WHAT: got a ", got, " operand alongside ",
                                want,
                                "). WHY: ONNX elementwise ops are homogeneous \u2014 mixed-dtype inputs are "
                                "undefined. HOW: insert a `Cast` so every operand is ",
                                want, "."));
}

}  // namespace tarnel_ep_cpu::kernels::elementwise
