// Einsum through the real host: the ONNX backend node tests and a table of
// equations (batch matmul, attention scores, bilinear forms, traces,
// diagonals, ellipsis broadcasting, outer products, three to six operands)
// on our provider alone against the host's own Einsum.
#include <gtest/gtest.h>

#include "plugin_host.h"

namespace tarnel_e2e {
namespace {

class EinsumE2e : public PluginHost {};

TEST_F(EinsumE2e, OnnxNodeTestsOnOurProvider) {
  TARNEL_NEED_KERNELS(12, "Einsum");
  for (const char* t : {"test_einsum_batch_diagonal", "test_einsum_batch_matmul", "test_einsum_inner_prod",
                        "test_einsum_sum", "test_einsum_transpose"}) {
    SCOPED_TRACE(t);
    expect_onnx_node_test(t, {1e-5, 1e-5});
  }
}

std::string einsum_node(const std::string& equation, const std::vector<std::string>& shapes,
                        const std::string& dtype) {
  std::string ins;
  for (const std::string& s : shapes) ins += (ins.empty() ? "" : ", ") + ("['" + dtype + "', " + s + "]");
  return "{'op': 'Einsum', 'inputs': [" + ins + "], 'attrs': {'equation': '" + equation + "'}}";
}

struct EinsumCase {
  const char* equation;
  std::vector<std::string> shapes;
};

const EinsumCase kEinsumCases[] = {
    {"bij,bjk->bik", {"[3, 17, 33]", "[3, 33, 9]"}},
    {"bhqd,bhkd->bhqk", {"[2, 4, 16, 32]", "[2, 4, 24, 32]"}},
    {"bhqk,bhkd->bhqd", {"[2, 4, 16, 24]", "[2, 4, 24, 32]"}},
    {"bn,anm,bm->ba", {"[5, 7]", "[6, 7, 8]", "[5, 8]"}},
    {"ij,jk->ki", {"[9, 11]", "[11, 13]"}},
    {"abj,jk->akb", {"[3, 4, 5]", "[5, 6]"}},
    {"ii->i", {"[7, 7]"}},
    {"ii->", {"[7, 7]"}},
    {"bii->bi", {"[3, 5, 5]"}},
    {"ij->ji", {"[5, 8]"}},
    {"...ij,...jk->...ik", {"[1, 3, 4, 5]", "[2, 1, 5, 6]"}},
    {"i,j->ij", {"[6]", "[7]"}},
    {"ij,jk,kl->il", {"[4, 5]", "[5, 6]", "[6, 3]"}},
    {"ab,bc,cd,de->ae", {"[3, 4]", "[4, 5]", "[5, 2]", "[2, 3]"}},
    {"a,ab,bc,c,d->ad", {"[3]", "[3, 4]", "[4, 5]", "[5]", "[2]"}},
    {"ab,bc,cd,de,ef,fa->", {"[2, 3]", "[3, 4]", "[4, 2]", "[2, 3]", "[3, 2]", "[2, 2]"}},
};

TEST_F(EinsumE2e, EquationsLikeTheHost) {
  TARNEL_NEED_KERNELS(12, "Einsum");
  struct TypeRun {
    const char* dtype;
    Tolerance tol;
  };
  // Sums run in other orders than the host's: a few ulp per term.
  for (const TypeRun& t : {TypeRun{"float32", {1e-4, 1e-4}}, TypeRun{"float64", {1e-12, 1e-12}}}) {
    SCOPED_TRACE(t.dtype);
    std::string nodes = "[";
    for (const EinsumCase& c : kEinsumCases) nodes += einsum_node(c.equation, c.shapes, t.dtype) + ", ";
    nodes += "]";
    EXPECT_EQ(expect_nodes_like_host(nodes, std::size(kEinsumCases), t.tol, 1, {{"opset", "13"}}), "");
  }
  // Integers are exact (and wrap alike).
  std::string nodes = "[";
  size_t count = 0;
  for (const EinsumCase& c : kEinsumCases) {
    nodes += einsum_node(c.equation, c.shapes, "int32") + ", " + einsum_node(c.equation, c.shapes, "int64") + ", ";
    count += 2;
  }
  nodes += "]";
  EXPECT_EQ(expect_nodes_like_host(nodes, count, {0, 0}, 1, {{"opset", "13"}}), "");
}

}  // namespace
}  // namespace tarnel_e2e
