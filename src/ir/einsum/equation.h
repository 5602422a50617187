// The vocabulary of the Einsum planner (labels, axes, schemas) and the first
// planning stage: normalising and parsing an equation into labelled terms.
// Every planning error and its exact text lives here too, since the kernel,
// its claim check and shape inference all show them unchanged.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ir/dtype.h"
#include "ir/variant_error.h"

namespace tarnel_ir::einsum {

// One subscript letter; upper case sorts before lower case (byte order).
struct EinsumLabel {
  char letter = 'a';
  auto operator<=>(const EinsumLabel&) const = default;
};

// The k-th dimension covered by "...", counted from the left of the block.
struct EinsumEllipsis {
  size_t index = 0;
  auto operator<=>(const EinsumEllipsis&) const = default;
};

// One axis of the equation. Every ellipsis axis orders before every label,
// which fixes the "logical order" that the plan's lists follow.
struct EinsumAxis {
  std::variant<EinsumEllipsis, EinsumLabel> v;

  static EinsumAxis ellipsis(size_t k) { return EinsumAxis{EinsumEllipsis{k}}; }
  static EinsumAxis label(char c) { return EinsumAxis{EinsumLabel{c}}; }
  bool is_ellipsis() const { return v.index() == 0; }
  const EinsumEllipsis* as_ellipsis() const { return std::get_if<EinsumEllipsis>(&v); }
  const EinsumLabel* as_label() const { return std::get_if<EinsumLabel>(&v); }
  auto operator<=>(const EinsumAxis&) const = default;
};

// Which term a message speaks of.
struct EinsumEquationSide {
  std::optional<size_t> input_term;  // none: the output term
  static EinsumEquationSide input(size_t i) { return {i}; }
  static EinsumEquationSide output() { return {std::nullopt}; }
  bool operator==(const EinsumEquationSide&) const = default;
};

enum class EinsumSchema : uint8_t { Einsum12, Einsum28 };

// The schema of an effective ai.onnx opset of 12 or more.
EinsumSchema schema_for_opset(uint64_t opset);
// Whether the schema accepts operands of the element type.
bool schema_admits(EinsumSchema schema, DataType dtype);

// The size whose computation overflowed a machine word.
struct EinsumOverflowTarget {
  enum class Kind : uint8_t {
    InputElementCount,
    OutputElementCount,
    FlattenedGemmBatch,
    FlattenedGemmM,
    FlattenedGemmK,
    FlattenedGemmN,
  };
  Kind kind = Kind::OutputElementCount;
  size_t input = 0;  // InputElementCount only
  static EinsumOverflowTarget input_elements(size_t i) { return {Kind::InputElementCount, i}; }
  static EinsumOverflowTarget of(Kind k) { return {k, 0}; }
  bool operator==(const EinsumOverflowTarget&) const = default;
};

std::ostream& operator<<(std::ostream& os, const EinsumLabel& l);
std::ostream& operator<<(std::ostream& os, const EinsumAxis& a);
std::ostream& operator<<(std::ostream& os, const EinsumEquationSide& s);
std::ostream& operator<<(std::ostream& os, EinsumSchema s);
std::ostream& operator<<(std::ostream& os, const EinsumOverflowTarget& t);

// A planning failure: the normalised equation, what went wrong, and (only for
// a refused element type) the schema that refused it.
class EinsumPlanError {
 public:
  struct NoInputs {};
  struct InputTermCount {
    size_t terms, inputs;
  };
  struct MultipleOutputSeparators {};
  struct InvalidCharacter {
    EinsumEquationSide side;
    std::string character;
    size_t offset;
  };
  struct MultipleEllipses {
    EinsumEquationSide side;
  };
  struct MissingDtype {
    size_t input;
  };
  struct MissingShape {
    size_t input;
  };
  struct DtypeNotAdmitted {
    size_t input;
    DataType dtype;
  };
  struct DtypeMismatch {
    size_t input;
    DataType dtype, established;
  };
  struct RankMismatch {
    size_t input, rank, labels;
    bool has_ellipsis;
  };
  struct EllipsisRankMismatch {
    size_t term, rank, first_term, first_rank;
  };
  struct PlanInputCount {
    size_t planned, supplied;
  };
  struct PlanInputRank {
    size_t input, planned, supplied;
  };
  struct PlanFixedExtent {
    size_t input, axis;
    uint64_t planned, supplied;
  };
  struct LabelCountOverflow {
    EinsumLabel label;
  };
  struct DuplicateOutputLabel {
    EinsumLabel label;
  };
  struct UnmatchedOutputLabel {
    EinsumLabel label;
  };
  // The occurrence whose extent was adopted, then the conflicting one.
  struct LabelExtentMismatch {
    EinsumLabel label;
    size_t input, axis;
    uint64_t extent;
    size_t other_input, other_axis;
    uint64_t other_extent;
  };
  struct EllipsisBroadcastMismatch {
    size_t ellipsis;
    size_t input, axis;
    uint64_t extent;
    size_t other_input, other_axis;
    uint64_t other_extent;
  };
  struct Overflow {
    EinsumOverflowTarget target;
  };
  using Kind =
      std::variant<NoInputs, InputTermCount, MultipleOutputSeparators, InvalidCharacter, MultipleEllipses, MissingDtype,
                   MissingShape, DtypeNotAdmitted, DtypeMismatch, RankMismatch, EllipsisRankMismatch, PlanInputCount,
                   PlanInputRank, PlanFixedExtent, LabelCountOverflow, DuplicateOutputLabel, UnmatchedOutputLabel,
                   LabelExtentMismatch, EllipsisBroadcastMismatch, Overflow>;

  EinsumPlanError(std::string_view equation, Kind kind) : equation_(equation), kind_(std::move(kind)) {}
  // Only for DtypeNotAdmitted, whose text names the schema.
  static EinsumPlanError for_schema(std::string_view equation, Kind kind, EinsumSchema schema) {
    EinsumPlanError e(equation, std::move(kind));
    e.schema_ = schema;
    return e;
  }

  const std::string& equation() const { return equation_; }
  const Kind& kind() const { return kind_; }
  std::optional<EinsumSchema> schema() const { return schema_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&kind_);
  }

  // "Einsum equation `<equation>`: " followed by the kind's text.
  std::string message() const;

 private:
  std::string equation_;
  Kind kind_;
  std::optional<EinsumSchema> schema_;
};

// A node whose opset predates Einsum, as the kernel factory reports it.
struct EinsumSchemaError {
  uint64_t opset = 0;
  std::string message() const;
};

struct EinsumOpsetPlanErrorCases {
  struct OpsetBeforeEinsum {
    std::string equation;
    uint64_t opset;
  };
  using Variant = std::variant<EinsumPlanError, OpsetBeforeEinsum>;
};

// The error of the opset-guarded planner entry.
class EinsumOpsetPlanError : public VariantError<EinsumOpsetPlanError, EinsumOpsetPlanErrorCases> {
 public:
  using VariantError::VariantError;
  const EinsumPlanError* plan_error() const { return get_if<EinsumPlanError>(); }
  std::string message() const;
};

struct EinsumConcretePlanErrorCases {
  struct ElementSize {
    std::string equation;
    size_t size;
  };
  using Variant = std::variant<EinsumPlanError, ElementSize>;
};

// The error of re-scoring a contraction tree with concrete extents.
class EinsumConcretePlanError : public VariantError<EinsumConcretePlanError, EinsumConcretePlanErrorCases> {
 public:
  using VariantError::VariantError;
  std::string message() const;
};

std::ostream& operator<<(std::ostream& os, const EinsumPlanError& e);

template <class T>
using EinsumResult = std::expected<T, EinsumPlanError>;

// The equation with every space (and only spaces) removed; other white space
// stays and parsing refuses it.
std::string normalize_equation(std::string_view equation);

// One term: the labels before "...", the labels after it, and whether it has one.
struct ParsedTerm {
  std::vector<EinsumLabel> before;
  std::vector<EinsumLabel> after;
  bool has_ellipsis = false;

  size_t named_labels() const { return before.size() + after.size(); }

  // `equation` is only the context of an error.
  static EinsumResult<ParsedTerm> parse(std::string_view equation, std::string_view term, EinsumEquationSide side);
  bool operator==(const ParsedTerm&) const = default;
};

struct ParsedEquation {
  std::vector<ParsedTerm> inputs;
  std::optional<ParsedTerm> output;  // none: implicit output (no "->")

  static EinsumResult<ParsedEquation> parse(std::string_view equation, size_t node_inputs);
};

}  // namespace tarnel_ir::einsum
