// MatMulNBits products that read one activation run as one kernel: which
// siblings a kernel takes, and that every product of a group, whichever way
// the group runs, has the bits of its own kernel alone.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ep_cpu/kernels/matmul_nbits/matmul_nbits.h"
#include "nbits_test_util.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {
namespace {

using nbits_test::Problem;
using nbits_test::Weights;
using tarnel_ir::DataType;
using tarnel_test::ViewSpec;

// One flag per input in the operator's order. The activation is never constant, and an optional
// input is flagged only where the problem has it.
std::vector<bool> constant_mask(const Problem& p) { return {false, true, true, p.zero_points, p.g_idx, p.bias}; }

// A kernel whose weights are all constant, which take_sibling requires of both the taker and the
// sibling. Each call makes a new kernel, so one that has joined a group is never used again as a
// lone reference.
std::unique_ptr<MatMulNBitsKernel> constant_kernel(const Problem& p) {
  auto k = nbits_test::kernel_for(p);
  k->set_constant_inputs(constant_mask(p));
  return k;
}

// Each product first runs alone on its own kernel to give the wanted bits. Then a second set of
// kernels is joined under the first one, which is executed once for all products with the joined
// input and output lists.
TEST(MatMulNBitsSiblings, GroupGivesEachProductsOwnBits) {
  struct Case {
    const char* what;
    std::vector<Problem> products;  // one shared activation: m, k and types of the first
  };
  // Fixes accuracy level 4 and no g_idx for every product, so a case varies only in shape, bits,
  // block, optional inputs and activation type.
  auto p = [](uint64_t m, uint64_t k, uint64_t n, uint64_t bits, uint64_t block, bool zp, bool bias,
              DataType act = DataType::Float32) {
    Problem q{m, k, n, bits, block, zp, false, bias, DataType::Float32, act, 4};
    return q;
  };
  const Case cases[] = {
      {"q k v, one loop over 1104 rows", {p(1, 512, 1024, 4, 32, false, false), p(1, 512, 64, 4, 32, true, true),
                                          p(1, 512, 16, 4, 32, false, true)}},
      {"tails cut by the split", {p(1, 320, 200, 4, 32, true, true), p(1, 320, 37, 4, 32, false, false),
                                  p(1, 320, 5, 4, 32, true, false)}},
      {"K not a whole block", {p(1, 300, 130, 4, 64, false, true), p(1, 300, 70, 4, 64, true, false)}},
      {"2-bit", {p(1, 256, 96, 2, 32, true, true), p(1, 256, 48, 2, 32, false, false)}},
      {"a few rows", {p(3, 256, 64, 4, 32, true, true), p(3, 256, 40, 4, 32, false, false)}},
      {"prefill rows, odd panel counts meeting in one task",
       {p(17, 320, 200, 4, 32, false, true), p(17, 320, 37, 4, 32, true, false), p(17, 320, 48, 4, 32, false, false)}},
      {"prefill rows at block 64", {p(13, 384, 96, 4, 64, true, false), p(13, 384, 70, 4, 64, false, true)}},
      {"prefill rows, 2-bit", {p(9, 256, 40, 2, 32, false, false), p(9, 256, 64, 2, 32, true, true)}},
      {"f16 row runs apart", {p(1, 256, 64, 4, 32, false, true, DataType::Float16),
                              p(1, 256, 33, 4, 32, true, false, DataType::Float16)}},
      {"f16 rows run apart", {p(5, 256, 64, 4, 32, false, true, DataType::Float16),
                               p(5, 256, 33, 4, 32, true, false, DataType::Float16)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Weights> w;
    std::vector<std::vector<float>> want;
    std::vector<std::unique_ptr<MatMulNBitsKernel>> grouped;
    for (size_t q = 0; q < c.products.size(); ++q) {
      Problem pq = c.products[q];
      // Different seeds give the products different weights, so results swapped between two
      // products can't pass as equal.
      pq.seed = 7 + static_cast<uint32_t>(q);
      w.emplace_back(pq);
      // The copy has to come before the run below, since the wanted bits must come from the
      // activation the group will read.
      w.back().a = w[0].a;  // one activation (its reference y is not used)
      auto y = nbits_test::run(*constant_kernel(pq), w.back());
      ASSERT_TRUE(y.has_value()) << y.error();
      want.push_back(*y);
      grouped.push_back(constant_kernel(pq));
    }
    // The taking order fixes the order in which execute expects the siblings' inputs and outputs.
    for (size_t q = 1; q < grouped.size(); ++q) ASSERT_TRUE(grouped[0]->take_sibling(*grouped[q]));

    // The first product's activation is every product's.
    std::vector<Weights::Views> views;
    // Views are made only now, when w has stopped growing and its elements stay where they are.
    for (const Weights& wq : w) views.push_back(wq.views());
    std::vector<tarnel_ep_api::TensorView> in = views[0].views;
    // The joined list is the activation once, then each product's weight inputs in turn; begin() +
    // 1 drops the sibling's own copy of the activation.
    for (size_t q = 1; q < w.size(); ++q) in.insert(in.end(), views[q].views.begin() + 1, views[q].views.end());
    const Problem& first = c.products[0];
    const size_t elem = first.act_type == DataType::Float32 ? 4 : 2;
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<ViewSpec> specs;
    for (const Problem& pq : c.products) {
      // Bytes of 0xff read as NaN in both f32 and f16, so an output the group never writes can't
      // match the wanted bits.
      bytes.emplace_back(first.m * pq.n * elem, 0xff);
      // The spec keeps a pointer into the inner vector. It stays valid while `bytes` grows,
      // because moving a vector hands over its buffer without copying it.
      specs.emplace_back(std::vector<uint64_t>{first.m, pq.n}, bytes.back().data(), first.act_type);
    }
    std::vector<tarnel_ep_api::TensorMut> out;
    for (const ViewSpec& s : specs) out.push_back(s.out());
    // Twice: the second call reads the kept panels.
    for (int round = 0; round < 2; ++round) {
      const auto st = grouped[0]->execute(in, out);
      ASSERT_TRUE(st.has_value()) << st.error();
      for (size_t q = 0; q < c.products.size(); ++q) {
        std::vector<float> got(first.m * c.products[q].n);
        for (size_t i = 0; i < got.size(); ++i) {
          if (elem == 4) {
            std::memcpy(&got[i], bytes[q].data() + 4 * i, 4);
          } else {
            // Half outputs are widened to float, the form in which the lone run returned its
            // wanted values.
            uint16_t h;
            std::memcpy(&h, bytes[q].data() + 2 * i, 2);
            got[i] = nbits_test::from_half_bits(first.act_type, h);
          }
        }
        EXPECT_TRUE(nbits_test::same_bits(got, want[q])) << "product " << q << ", round " << round;
      }
    }
    // The node's own lists alone are no call of a kernel with siblings.
    EXPECT_FALSE(grouped[0]->execute(views[0].views, std::span(out).first(1)).has_value());
  }
}

// Only a product of the same K, bits, block and level on the panels, whose
// weights are constant like the taker's, is taken; each kernel once, as a
// sibling or as the taker.
TEST(MatMulNBitsSiblings, TakesOnlyTheSameFormatWithConstantWeights) {
  const Problem base{1, 256, 64, 4, 32, false, false, false, DataType::Float32, DataType::Float32, 4};
  // Each variant changes one field of base, so a refusal can be put down to that field.
  auto with = [&](auto change) {
    Problem q = base;
    change(q);
    return constant_kernel(q);
  };
  const auto first = constant_kernel(base);
  struct Refused {
    const char* what;
    std::unique_ptr<MatMulNBitsKernel> kernel;
  };
  // 2-bit products and products of block 64 do form groups among themselves in the test above, so
  // what is refused here is the mismatch with the taker and not the format as such.
  Refused refused[] = {
      {"K", with([](Problem& q) { q.k = 288; })},
      {"bits", with([](Problem& q) { q.bits = 2; })},
      {"block", with([](Problem& q) { q.block = 64; })},
      {"accuracy level", with([](Problem& q) { q.accuracy_level = 3; })},
  };
  for (Refused& r : refused) EXPECT_FALSE(first->take_sibling(*r.kernel)) << r.what;

  auto fed = nbits_test::kernel_for(base);
  // Input 1, the codes, is marked as fed while the scales stay constant: one fed weight input is
  // enough for a refusal, on either side.
  fed->set_constant_inputs({false, false, true});
  EXPECT_FALSE(first->take_sibling(*fed)) << "the sibling's codes are fed";
  EXPECT_FALSE(fed->take_sibling(*first)) << "the taker's codes are fed";
  EXPECT_FALSE(first->take_sibling(*nbits_test::kernel_for(base))) << "no constant mask";
  Problem level3 = base;
  level3.accuracy_level = 3;
  // The two kernels are alike in every field and still refused, because level 3 does not run on
  // the panels. The 8-bit pair below is refused in the same way.
  EXPECT_FALSE(constant_kernel(level3)->take_sibling(*constant_kernel(level3))) << "the borrowed route's products";
  Problem bits8 = base;
  bits8.bits = 8;
  EXPECT_FALSE(constant_kernel(bits8)->take_sibling(*constant_kernel(bits8))) << "8-bit codes";

  EXPECT_FALSE(first->take_sibling(*first));
  const auto second = constant_kernel(base), third = constant_kernel(base);
  // All the refusals so far must have left `first` unchanged, or it could not become a taker here.
  // The checks after this depend on the order: `second` is now a sibling and `first` a taker, and
  // neither can change its role.
  ASSERT_TRUE(first->take_sibling(*second));
  EXPECT_FALSE(third->take_sibling(*second)) << "taken already";
  EXPECT_FALSE(second->take_sibling(*third)) << "a sibling takes none";
  EXPECT_FALSE(third->take_sibling(*first)) << "nor is a taker taken";
  // A taker may go on taking, and the refused calls on `third` have left it free to be taken.
  EXPECT_TRUE(first->take_sibling(*third));
}

}  // namespace
}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
