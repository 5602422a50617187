/*
 * Turns a MatMulNBits node into a kernel and runs it. Attributes are parsed once by a helper that
 * both the factory and the support check use, so the two reject the same attributes. At run time a
 * kernel checks its operands, obtains a dense f32 activation, picks a route from the operands and
 * processor features, and writes f32 results directly or through a buffer. A kernel may also take
 * siblings that share its activation; it then tries one combined row pass and otherwise runs each
 * product separately. Constant flags and input counts must be set before siblings are taken.
 */
#include "ep_cpu/kernels/matmul_nbits/matmul_nbits.h"

#include <limits>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/aligned_buffer.h"
#include "ep_cpu/kernels/matmul_nbits/int4_panels.h"
#include "ep_cpu/kernels/matmul_nbits/u8_panels.h"
#include "ep_cpu/scheduling/decode/decode_pool.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

using tarnel_ep_api::Result;
using tarnel_ir::cat;

namespace {

// Keeps three outcomes apart: an absent attribute is an empty optional, an integer is its value,
// and another type is an error, so a default is applied only to a missing attribute.
Result<std::optional<int64_t>> optional_int_attr(const tarnel_ir::Node& node, const char* name) {
  const tarnel_ir::Attribute* a = node.attr(name);
  if (a == nullptr) return std::nullopt;
  if (const int64_t* v = a->as_int()) return *v;
  return std::unexpected(error(cat("attribute '", name, "' must be an integer")));
}

// Rejecting zero and negative values first is what makes the cast to uint64_t keep the value.
Result<uint64_t> required_positive_attr(const tarnel_ir::Node& node, const char* name) {
  const std::optional<int64_t> v = TARNEL_TRY(optional_int_attr(node, name));
  if (!v) return std::unexpected(error(cat("missing required integer attribute '", name, "'")));
  if (*v <= 0) return std::unexpected(error(cat("attribute '", name, "' must be positive, got ", *v)));
  return static_cast<uint64_t>(*v);
}

struct Attributes {
  NBitsShape shape;
  int64_t accuracy_level = 0;
};

Result<Attributes> read_attributes(const tarnel_ir::Node& node) {
  Attributes at;
  at.shape.k = TARNEL_TRY(required_positive_attr(node, "K"));
  at.shape.n = TARNEL_TRY(required_positive_attr(node, "N"));
  const int64_t bits = TARNEL_TRY(optional_int_attr(node, "bits")).value_or(4);
  if (bits != 2 && bits != 4 && bits != 8) {
    return std::unexpected(error(
        cat("MatMulNBits CPU supports bits in {2, 4, 8}, got bits=", bits,
            ". Why: other packed widths do not have a validated dequantization path. How to fix: export bits=2, "
            "bits=4, or bits=8, or select another execution provider")));
  }
  at.shape.bits = static_cast<uint64_t>(bits);
  const int64_t prepacked = TARNEL_TRY(optional_int_attr(node, "weight_prepacked")).value_or(0);
  if (prepacked == 1) return std::unexpected(error("weight_prepacked=1 requires the tarnel-ep-cpu 'mlas' feature"));
  if (prepacked != 0) {
    return std::unexpected(error(cat("weight_prepacked must be 0 (standard ONNX layout) or 1 (MLAS SQNBit packed "
                                     "layout), got ",
                                     prepacked)));
  }
  const uint64_t block = TARNEL_TRY(required_positive_attr(node, "block_size"));
  // A power of two shares no bit with its predecessor: 64 & 63 is 0, while 48 & 47 is 32 and is
  // refused.
  if (block < 16 || (block & (block - 1)) != 0) {
    return std::unexpected(error(cat("block_size must be a power of two and at least 16, got ", block)));
  }
  at.shape.block_size = block;
  // Unlike the attributes above, a value that is not an integer raises no error here and leaves
  // the level at 0.
  if (const tarnel_ir::Attribute* a = node.attr("accuracy_level")) {
    if (const int64_t* v = a->as_int()) at.accuracy_level = *v;
  }
  return at;
}

}  // namespace

// Counts 2 x m x n x k, where m is the product of the first input's dimensions except the last.
// Shape [2, 3, 64] with n = 32 gives m = 6 and 24576. A negative dimension counts as 0, and an m
// of 0 is then raised to 1, so the estimate does not collapse to zero.
std::optional<uint64_t> nbits_flop_estimate(uint64_t n, uint64_t k, std::span<const std::vector<int64_t>> shapes) {
  if (shapes.empty() || shapes[0].empty()) return std::nullopt;
  uint64_t m = 1;
  for (size_t i = 0; i + 1 < shapes[0].size(); ++i) {
    m = sat_mul(m, shapes[0][i] < 0 ? 0 : static_cast<uint64_t>(shapes[0][i]));
  }
  if (m == 0) m = 1;
  return sat_mul(sat_mul(sat_mul(2, m), n), k);
}

Result<std::unique_ptr<tarnel_ep_api::Kernel>> MatMulNBitsFactory::create(
    const tarnel_ir::Node& node, std::span<const std::vector<int64_t>> input_shapes) const {
  const Attributes at = TARNEL_TRY(read_attributes(node));
  return std::make_unique<MatMulNBitsKernel>(at.shape, at.accuracy_level,
                                             nbits_flop_estimate(at.shape.n, at.shape.k, input_shapes));
}

// Shapes are examined only once the attributes parse, so an attribute error is the reason reported
// first.
std::optional<std::string> unsupported_reason(const tarnel_ir::Node& node,
                                              std::span<const std::vector<tarnel_ir::Dim>> shapes) {
  const Result<Attributes> at = read_attributes(node);
  if (!at) return at.error().message();
  return static_shape_problem(at->shape, shapes);
}

// Positions beyond the end of the mask become not constant. The mask's length is also kept as the
// number of inputs, which execute later uses to split a combined input list.
void MatMulNBitsKernel::set_constant_inputs(const std::vector<bool>& constant_mask) {
  input_count_ = constant_mask.size();
  for (size_t i = 0; i < constant_.size(); ++i) constant_[i] = i < constant_mask.size() && constant_mask[i];
}

// Zero points and g_idx count only when present: an absent optional input does not stop the
// weights from being constant.
bool MatMulNBitsKernel::weights_constant(const Operands& in) const {
  return constant_[1] && constant_[2] && (in.zero_points == nullptr || constant_[3]) &&
         (in.g_idx == nullptr || constant_[4]);
}

std::optional<Route> MatMulNBitsKernel::last_route() const {
  // Relaxed order is enough because the stored number stands alone and publishes no other data. A
  // negative number reads as no route.
  const int r = last_route_.load(std::memory_order_relaxed);
  if (r < 0) return std::nullopt;
  return static_cast<Route>(r);
}

// The facts include m and which optional operands are present, so the choice can differ between
// calls of the same kernel. The row group asks this of each product before it commits.
Route MatMulNBitsKernel::choose_route(const Operands& in, uint64_t m) const {
  RouteFacts facts;
  facts.shape = shape_;
  facts.accuracy_level = accuracy_level_;
  facts.m = m;
  facts.g_idx = in.g_idx != nullptr;
  facts.zero_points = in.zero_points != nullptr;
  facts.borrowable = borrow_weight(shape_, *in.b, *in.scales, in.zero_points).has_value();
  facts.tier = selected_dot_kernel();
  facts.simd_gemm = has_isa(IsaTier::Avx2);
  facts.wide_borrowed = has_isa(IsaTier::Avx512);
  facts.have_avx2 = have_avx2();
  facts.panels = int4_panels_apply(shape_.block_size);
  facts.u8_panels = u8_panels_apply(shape_, accuracy_level_);
  return select_route(facts);
}

// Refusal leaves both kernels unchanged. A taken kernel can neither take nor be taken, and one
// that has siblings cannot be taken, so groups stay one level deep. N is not compared, so products
// may differ in output width. The list holds plain pointers, so a sibling must outlive this kernel
// and stay at its address.
bool MatMulNBitsKernel::take_sibling(tarnel_ep_api::Kernel& sibling) {
  auto* other = dynamic_cast<MatMulNBitsKernel*>(&sibling);
  if (!other || other == this || taken_ || other->taken_ || !other->siblings_.empty()) return false;
  if (input_count_ < 3 || other->input_count_ < 3) return false;
  const NBitsShape& o = other->shape_;
  if (o.k != shape_.k || o.bits != shape_.bits || o.block_size != shape_.block_size ||
      other->accuracy_level_ != accuracy_level_)
    return false;
  // Only the int4 panels run a row group; products of any other route would
  // each start their own loop anyway.
  if ((shape_.bits != 2 && shape_.bits != 4) || accuracy_level_ != 4 || !int4_panels_apply(shape_.block_size))
    return false;
  if (!constant_[1] || !constant_[2] || !other->constant_[1] || !other->constant_[2]) return false;
  siblings_.push_back(other);
  other->taken_ = true;
  return true;
}

// A combined call lists this kernel's inputs, then each sibling's inputs without the shared
// activation, with one output per product. Input counts of 4 and 3 therefore need 4 + 2 = 6 inputs
// and 2 outputs.
Result<void> MatMulNBitsKernel::execute(std::span<const tarnel_ep_api::TensorView> inputs,
                                        std::span<const tarnel_ep_api::TensorMut> outputs) const {
  if (siblings_.empty()) return execute_own(inputs, outputs);
  size_t expected = input_count_;
  for (const MatMulNBitsKernel* s : siblings_) expected += s->input_count_ - 1;
  if (inputs.size() != expected || outputs.size() != 1 + siblings_.size()) {
    return tarnel_ep_api::fail(cat("MatMulNBits: with ", siblings_.size(), " siblings, expected ", expected,
                                   " inputs and ", 1 + siblings_.size(), " outputs, got ", inputs.size(), " and ",
                                   outputs.size()));
  }
  // A false result comes before the group has computed or written anything, so the separate runs
  // below start afresh; an error ends the call.
  if (TARNEL_TRY(execute_row_group(inputs, outputs))) return {};
  TARNEL_TRY(execute_own(inputs.first(input_count_), outputs.first(1)));
  std::vector<tarnel_ep_api::TensorView> own;
  size_t next = input_count_;
  for (size_t s = 0; s < siblings_.size(); ++s) {
    const size_t count = siblings_[s]->input_count_;
    // Puts the shared activation back in front, so the sibling sees the input order it would have
    // on its own.
    own.assign({inputs[0]});
    own.insert(own.end(), inputs.begin() + next, inputs.begin() + next + (count - 1));
    next += count - 1;
    TARNEL_TRY(siblings_[s]->execute_own(own, outputs.subspan(1 + s, 1)));
  }
  return {};
}

Result<bool> MatMulNBitsKernel::execute_row_group(std::span<const tarnel_ep_api::TensorView> inputs,
                                                  std::span<const tarnel_ep_api::TensorMut> outputs) const {
  struct Product {
    const MatMulNBitsKernel* owner;
    std::vector<tarnel_ep_api::TensorView> inputs;
    Operands in;
  };
  std::vector<Product> products;
  products.reserve(outputs.size());
  size_t next = input_count_;
  for (size_t s = 0; s < outputs.size(); ++s) {
    const MatMulNBitsKernel* owner = s == 0 ? this : siblings_[s - 1];
    Product p{owner, {inputs[0]}, {}};
    const size_t count = s == 0 ? input_count_ - 1 : owner->input_count_ - 1;
    // The first product's inputs start at 1, after the activation; the others continue at next,
    // which already begins behind this kernel's inputs.
    const size_t from = s == 0 ? 1 : next;
    p.inputs.insert(p.inputs.end(), inputs.begin() + from, inputs.begin() + from + count);
    if (s != 0) next += count;
    products.push_back(std::move(p));
  }
  // Checked once every input view sits in its final place, since Operands
  // points into them.
  for (size_t s = 0; s < products.size(); ++s) {
    Product& p = products[s];
    // One product that fails a condition sends the whole group back. m must match because the rows
    // are computed together, and each output must accept direct writes because there is no
    // intermediate buffer on this path.
    const Result<Operands> in = check_operands(p.owner->shape_, p.inputs, outputs.subspan(s, 1));
    if (!in || in->m == 0 || (s != 0 && in->m != products[0].in.m) || !p.owner->weights_constant(*in) ||
        p.owner->choose_route(*in, in->m) != Route::Int4Panels ||
        !dtype::output_direct_write_eligible(*in->y, in->m * p.owner->shape_.n, {}))
      return false;
    p.in = *in;
  }
  const uint64_t k = shape_.k;
  const Operands& first = products[0].in;
  const uint64_t m = first.m;
  // The activation is prepared once, from the first product's view, and serves the whole group.
  std::vector<float> widened;
  std::span<const float> a;
  if (first.a->dtype == tarnel_ir::DataType::Float32 && first.a->is_contiguous() &&
      first.a->backing.kind == tarnel_ep_api::TensorBacking::Kind::Host) {
    TARNEL_TRY(first.a->validate());
    a = std::span<const float>(first.a->typed<float>(), m * k);
  } else {
    widened = TARNEL_TRY(to_dense_compute_f32(*first.a));
    a = widened;
  }
  // rows keeps raw pointers obtained through forms, so forms must stay alive, with its entries in
  // place, until the panel pass has finished.
  std::vector<FormRef<Int4Panels>> forms;
  std::vector<PanelRowProduct> rows;
  std::vector<std::optional<std::vector<float>>> biases;
  forms.reserve(products.size());
  for (const Product& p : products) {
    const NBitsShape& sh = p.owner->shape_;
    const WeightViews views{p.in.b, p.in.scales, p.in.zero_points, p.in.g_idx};
    forms.push_back(TARNEL_TRY(keep_form(
        p.owner->cells_.int4_panels, true, sh.n, [&] { return prepack_int4_panels(sh, views); }, numa_place_panels)));
    TARNEL_TRY(p.in.y->validate());
    rows.push_back({&*forms.back(), std::span<float>(p.in.y->typed<float>(), m * sh.n)});
    biases.emplace_back();
    // Biases are converted before the panel pass, so a failed conversion returns before the
    // outputs are computed.
    if (p.in.bias) biases.back() = TARNEL_TRY(to_dense_compute_f32(*p.in.bias));
  }
  const DotKernel tier = selected_dot_kernel();
  if (m == 1) {
    TARNEL_TRY(with_decode_pool([&] { int4_panel_row_group(a, rows, k, tier); }));
  } else {
    int4_panel_rows_group(a, m, rows, k, tier);
  }
  for (size_t s = 0; s < products.size(); ++s) {
    // The route is recorded on each owner, so a sibling reports it although its own execute did
    // not run.
    products[s].owner->last_route_.store(static_cast<int>(Route::Int4Panels), std::memory_order_relaxed);
    if (!biases[s]) continue;
    const std::vector<float>& bias = *biases[s];
    const size_t n = products[s].owner->shape_.n;
    for (uint64_t row = 0; row < m; ++row) {
      float* y = rows[s].out.data() + row * n;
      for (size_t j = 0; j < n; ++j) y[j] = bias[j] + y[j];
    }
  }
  return true;
}

// Runs one product by itself, ignoring siblings. Bias and activation are converted ahead of the
// route, so their errors leave the output untouched.
Result<void> MatMulNBitsKernel::execute_own(std::span<const tarnel_ep_api::TensorView> inputs,
                                            std::span<const tarnel_ep_api::TensorMut> outputs) const {
  const Operands in = TARNEL_TRY(check_operands(shape_, inputs, outputs));
  const uint64_t m = in.m, n = shape_.n, k = shape_.k;
  std::optional<std::vector<float>> bias;
  if (in.bias) bias = TARNEL_TRY(to_dense_compute_f32(*in.bias));
  const bool constant = weights_constant(in);

  // A contiguous f32 activation is read in place; any other is widened.
  std::vector<float> widened;
  std::span<const float> a;
  if (in.a->dtype == tarnel_ir::DataType::Float32 && in.a->is_contiguous() &&
      in.a->backing.kind == tarnel_ep_api::TensorBacking::Kind::Host) {
    TARNEL_TRY(in.a->validate());
    a = std::span<const float>(in.a->typed<float>(), m * k);
  } else {
    widened = TARNEL_TRY(to_dense_compute_f32(*in.a));
    a = widened;
  }

  std::vector<float> buffer;
  std::span<float> result;
  // Direct output lets the route write into the tensor itself. Otherwise it fills a zeroed f32
  // buffer, which is handed to write_compute_f32 at the end.
  const bool direct = dtype::output_direct_write_eligible(*in.y, m * n, {});
  if (direct) {
    TARNEL_TRY(in.y->validate());
    result = std::span<float>(in.y->typed<float>(), m * n);
  } else {
    buffer.assign(m * n, 0.0f);
    result = buffer;
  }

  const DotKernel tier = selected_dot_kernel();
  const Route route = choose_route(in, m);
  last_route_.store(static_cast<int>(route), std::memory_order_relaxed);

  std::optional<std::span<const float>> bias_span;
  if (bias) bias_span = std::span<const float>(*bias);
  const RouteInput r{shape_, accuracy_level_, cells_, in, a, bias_span, result, tier, constant, m};
  TARNEL_TRY(run_route(route, r));

  // Routes that add the bias themselves are skipped, or it would be counted twice. The same bias
  // of n values is added to each of the m rows.
  if (bias && !route_adds_bias(route)) {
    for (uint64_t row = 0; row < m; ++row) {
      float* y = result.data() + row * n;
      for (uint64_t j = 0; j < n; ++j) y[j] = (*bias)[j] + y[j];
    }
  }
  if (direct) return {};
  return write_compute_f32(*in.y, buffer);
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
