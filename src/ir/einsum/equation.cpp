/*
 * Turns equation text into labelled terms and words the planning errors. normalize_equation is
 * meant to run first, since the parser refuses a space like any other invalid character.
 * ParsedEquation::parse splits the text at the arrow and the commas, then hands each piece to
 * ParsedTerm::parse. The first failure ends parsing and comes back as an EinsumPlanError holding
 * the equation and the details, which message() later turns into text.
 */
#include "ir/einsum/equation.h"

#include <sstream>

#include "ir/text.h"

namespace tarnel_ir::einsum {

namespace {

// Merges several lambdas into one callable by inheriting their call operators, so std::visit picks
// the branch by the alternative's type. An alternative that no lambda accepts fails to compile,
// which keeps the error texts complete.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Plain byte ranges keep the answer independent of the locale, and bytes of 0x80 and above do not
// count as letters.
bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The bytes of the character starting at `at`: its UTF-8 length from the lead
// byte, cut at the end of the text (a stray byte counts as one character).
std::string_view char_at(std::string_view text, size_t at) {
  // The cast matters where char is signed: a lead byte such as 0xE2 would otherwise be negative
  // and miss every range below.
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t len = 1;
  if (lead >= 0xF0 && lead <= 0xF4)
    len = 4;
  else if (lead >= 0xE0 && lead <= 0xEF)
    len = 3;
  else if (lead >= 0xC2 && lead <= 0xDF)
    len = 2;
  // Needs `at` to be inside the text. A three-byte character with only two bytes left yields those
  // two.
  return text.substr(at, std::min(len, text.size() - at));
}

}  // namespace

// Opsets below 12 also map to Einsum12, so a caller has to turn them away before asking.
EinsumSchema schema_for_opset(uint64_t opset) { return opset >= 28 ? EinsumSchema::Einsum28 : EinsumSchema::Einsum12; }

// The two schemas differ only in BFloat16. Bool, String, the complex types, the 8-bit floats and
// the sub-byte types are refused by both.
bool schema_admits(EinsumSchema schema, DataType dtype) {
  switch (dtype) {
    case DataType::Uint8:
    case DataType::Uint16:
    case DataType::Uint32:
    case DataType::Uint64:
    case DataType::Int8:
    case DataType::Int16:
    case DataType::Int32:
    case DataType::Int64:
    case DataType::Float16:
    case DataType::Float32:
    case DataType::Float64:
      return true;
    case DataType::BFloat16:
      return schema == EinsumSchema::Einsum28;
    default:
      return false;
  }
}

std::ostream& operator<<(std::ostream& os, const EinsumLabel& l) { return os << l.letter; }

std::ostream& operator<<(std::ostream& os, const EinsumAxis& a) {
  // An axis has just these two alternatives, so as_label() below cannot be null once the ellipsis
  // case has returned.
  if (const auto* e = a.as_ellipsis()) return os << "ellipsis axis #" << e->index;
  return os << "label `" << a.as_label()->letter << '`';
}

std::ostream& operator<<(std::ostream& os, const EinsumEquationSide& s) {
  if (s.input_term) return os << "input term #" << *s.input_term;
  return os << "output term";
}

std::ostream& operator<<(std::ostream& os, EinsumSchema s) {
  return os << (s == EinsumSchema::Einsum28 ? "Einsum-28" : "Einsum-12");
}

std::ostream& operator<<(std::ostream& os, const EinsumOverflowTarget& t) {
  using K = EinsumOverflowTarget::Kind;
  switch (t.kind) {
    case K::InputElementCount:
      return os << "input #" << t.input << " element count";
    case K::OutputElementCount:
      return os << "output element count";
    case K::FlattenedGemmBatch:
      return os << "flattened GEMM batch";
    case K::FlattenedGemmM:
      return os << "flattened GEMM M";
    case K::FlattenedGemmK:
      return os << "flattened GEMM K";
    case K::FlattenedGemmN:
      return os << "flattened GEMM N";
  }
  return os;
}

std::string EinsumPlanError::message() const {
  using E = EinsumPlanError;
  std::ostringstream os;
  os << "Einsum equation `" << equation_ << "`: ";
  std::visit(
      Overloaded{
          [&](const E::NoInputs&) { os << "expected at least one input, found none"; },
          [&](const E::InputTermCount& k) {
            os << "equation has " << k.terms << " input terms but the node has " << k.inputs << " inputs";
          },
          [&](const E::MultipleOutputSeparators&) { os << "contains more than one `->` output separator"; },
          [&](const E::InvalidCharacter& k) {
            os << k.side << " has invalid character `" << k.character << "` at normalized byte offset " << k.offset
               << "; expected case-sensitive ASCII letters or one `...`";
          },
          [&](const E::MultipleEllipses& k) { os << k.side << " contains more than one ellipsis"; },
          [&](const E::MissingDtype& k) { os << "input #" << k.input << " has no available tensor dtype"; },
          [&](const E::MissingShape& k) { os << "input #" << k.input << " has no available tensor shape/rank"; },
          [&](const E::DtypeNotAdmitted& k) {
            // An error built without for_schema carries no schema and is worded as Einsum-12.
            const EinsumSchema s = schema_.value_or(EinsumSchema::Einsum12);
            os << "input #" << k.input << " has dtype " << k.dtype << ", which is not admitted by " << s
               << "; expected Uint8, Uint16, Uint32, Uint64, Int8, Int16, Int32, Int64, Float16, Float32, or Float64"
               << (s == EinsumSchema::Einsum28 ? ", or BFloat16" : "")
               << ". HOW: cast every operand to a schema-supported homogeneous dtype or import ai.onnx opset 28+ "
                  "when BFloat16 is required";
          },
          [&](const E::DtypeMismatch& k) {
            os << "input #" << k.input << " has dtype " << k.dtype
               << ", but another known input established homogeneous dtype " << k.established;
          },
          [&](const E::RankMismatch& k) {
            // An ellipsis may cover zero dimensions, so with one only a rank below the label count
            // is wrong; without one any difference is.
            if (k.has_ellipsis)
              os << "input #" << k.input << " rank " << k.rank << " is smaller than its " << k.labels
                 << " named labels, so `...` cannot expand";
            else
              os << "input #" << k.input << " rank " << k.rank << " does not match its " << k.labels
                 << " equation labels";
          },
          [&](const E::EllipsisRankMismatch& k) {
            os << "input term #" << k.term << " explicit ellipsis has expansion rank " << k.rank << ", but input term #"
               << k.first_term << " explicit ellipsis has expansion rank " << k.first_rank
               << "; ONNX Einsum requires every explicit ellipsis to represent the same number of dimensions";
          },
          [&](const E::PlanInputCount& k) {
            os << "plan was built for " << k.planned << " inputs, but execution supplied " << k.supplied;
          },
          [&](const E::PlanInputRank& k) {
            os << "plan was built for input #" << k.input << " rank " << k.planned << ", but execution supplied rank "
               << k.supplied;
          },
          [&](const E::PlanFixedExtent& k) {
            os << "plan fixed input #" << k.input << " axis " << k.axis << " at " << k.planned
               << ", but execution supplied " << k.supplied;
          },
          [&](const E::LabelCountOverflow& k) { os << "occurrence count for label `" << k.label << "` overflowed"; },
          [&](const E::DuplicateOutputLabel& k) { os << "output label `" << k.label << "` appears more than once"; },
          [&](const E::UnmatchedOutputLabel& k) {
            os << "output label `" << k.label << "` does not appear in any input";
          },
          [&](const E::LabelExtentMismatch& k) {
            os << "label `" << k.label << "` requires equal dimensions, but input #" << k.input << " axis " << k.axis
               << " is " << k.extent << " and input #" << k.other_input << " axis " << k.other_axis << " is "
               << k.other_extent;
          },
          [&](const E::EllipsisBroadcastMismatch& k) {
            os << "ellipsis axis #" << k.ellipsis << " cannot broadcast input #" << k.input << " axis " << k.axis
               << " (" << k.extent << ") with input #" << k.other_input << " axis " << k.other_axis << " ("
               << k.other_extent << ")";
          },
          [&](const E::Overflow& k) { os << k.target << " overflows `usize`; use smaller dimensions"; },
      },
      kind_);
  return os.str();
}

std::string EinsumSchemaError::message() const {
  return cat("ai.onnx opset ", opset, " cannot select Einsum: the operator was introduced in opset 12");
}

std::string EinsumOpsetPlanError::message() const {
  if (const auto* p = get_if<EinsumPlanError>()) return p->message();
  // OpsetBeforeEinsum is the only other case of the variant, so this std::get matches once the
  // planner error is ruled out.
  const auto& o = std::get<OpsetBeforeEinsum>(variant());
  return cat("Einsum equation `", o.equation, "`: effective ai.onnx opset ", o.opset,
             " predates Einsum-12; HOW: export this node with ai.onnx opset >= 12");
}

std::string EinsumConcretePlanError::message() const {
  if (const auto* p = get_if<EinsumPlanError>()) return p->message();
  const auto& e = std::get<ElementSize>(variant());
  return cat("Einsum equation `", e.equation, "`: runtime contraction-tree re-score received element size ", e.size,
             "; provide a non-zero fixed-width dtype byte size");
}

std::ostream& operator<<(std::ostream& os, const EinsumPlanError& e) { return os << e.message(); }

std::string normalize_equation(std::string_view equation) {
  std::string out;
  out.reserve(equation.size());
  // Spaces inside a token go too, so "i . . . - > i" becomes "i...->i".
  for (char c : equation)
    if (c != ' ') out.push_back(c);
  return out;
}

// Scans left to right, taking one letter or one whole ellipsis per step. An empty term is valid
// and has no labels, which is how a scalar is written. Repeated letters are kept, because "ii"
// names a diagonal on an input; repeats in the output are refused later, by build_shape_plan.
EinsumResult<ParsedTerm> ParsedTerm::parse(std::string_view equation, std::string_view term, EinsumEquationSide side) {
  ParsedTerm out;
  size_t at = 0;
  while (at < term.size()) {
    const unsigned char c = static_cast<unsigned char>(term[at]);
    // The ellipsis flag decides the list, so "a...bc" puts a in before, and b and c in after.
    if (is_ascii_letter(c)) {
      (out.has_ellipsis ? out.after : out.before).push_back(EinsumLabel{static_cast<char>(c)});
      ++at;
    } else if (term.substr(at, 3) == "...") {
      // "i......" fails here as a second ellipsis, while "i...." leaves one dot that is reported
      // as an invalid character at offset 4.
      if (out.has_ellipsis) return std::unexpected(EinsumPlanError(equation, EinsumPlanError::MultipleEllipses{side}));
      out.has_ellipsis = true;
      at += 3;
    } else {
      // The offset counts from the start of this term, not of the equation: in "ij,k$" the "$" is
      // at offset 1 of input term #1.
      return std::unexpected(
          EinsumPlanError(equation, EinsumPlanError::InvalidCharacter{side, std::string(char_at(term, at)), at}));
    }
  }
  return out;
}

// Checks separators and the number of terms before looking inside a term, so those errors win over
// a bad character. The pieces are views into `equation`, but the result holds only copied letters
// and does not depend on that text afterwards.
EinsumResult<ParsedEquation> ParsedEquation::parse(std::string_view equation, size_t node_inputs) {
  if (node_inputs == 0) return std::unexpected(EinsumPlanError(equation, EinsumPlanError::NoInputs{}));
  std::string_view input_part = equation;
  std::optional<std::string_view> output_part;
  if (const size_t arrow = equation.find("->"); arrow != std::string_view::npos) {
    // Only a second complete arrow is caught here; a stray "-" or ">" reaches the term parser and
    // fails there as an invalid character.
    if (equation.find("->", arrow + 2) != std::string_view::npos)
      return std::unexpected(EinsumPlanError(equation, EinsumPlanError::MultipleOutputSeparators{}));
    input_part = equation.substr(0, arrow);
    // "ij->" sets an empty output term, which asks for a scalar, whereas "ij" leaves the output
    // unset and selects the implicit form.
    output_part = equation.substr(arrow + 2);
  }
  std::vector<std::string_view> terms;
  // Runs at least once, so an empty input part is one empty term, and "ij," gives the two terms
  // "ij" and "".
  for (size_t start = 0;;) {
    const size_t comma = input_part.find(',', start);
    terms.push_back(input_part.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // From here on term i describes node input i.
  if (terms.size() != node_inputs)
    return std::unexpected(EinsumPlanError(equation, EinsumPlanError::InputTermCount{terms.size(), node_inputs}));
  ParsedEquation out;
  out.inputs.reserve(terms.size());
  for (size_t i = 0; i < terms.size(); ++i) {
    auto term = ParsedTerm::parse(equation, terms[i], EinsumEquationSide::input(i));
    if (!term) return std::unexpected(std::move(term).error());
    out.inputs.push_back(std::move(*term));
  }
  if (output_part) {
    // Only the input part was split at commas, so a comma in the output is refused here as an
    // invalid character.
    auto term = ParsedTerm::parse(equation, *output_part, EinsumEquationSide::output());
    if (!term) return std::unexpected(std::move(term).error());
    out.output = std::move(*term);
  }
  return out;
}

}  // namespace tarnel_ir::einsum
