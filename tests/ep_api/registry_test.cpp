// Registration and lookup by (op type, domain, since version).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

#include "ep_api/registry.h"

namespace tarnel_ep_api {
namespace {

// A factory that knows which registration it is and reports its destruction.
class TaggedFactory final : public KernelFactory {
 public:
  // A null destroyed pointer switches reporting off. A non-null one must outlive the factory,
  // because the destructor writes through it.
  TaggedFactory(int tag, std::vector<int>* destroyed) : tag(tag), destroyed_(destroyed) {}
  ~TaggedFactory() override {
    if (destroyed_) destroyed_->push_back(tag);
  }
  // Building fails by design, with a message naming the node's op type, so a test can show which
  // node arrived without needing a real kernel.
  Result<std::unique_ptr<Kernel>> create(const tarnel_ir::Node& node,
                                         std::span<const std::vector<int64_t>>) const override {
    return fail("TaggedFactory cannot build " + node.op_type);
  }
  const int tag;

 private:
  std::vector<int>* destroyed_;
};

// A missed lookup becomes -1, so misses and hits compare as plain ints. The cast is unchecked and
// holds only for factories that came from make().
int tag_of(const KernelFactory* f) { return f ? static_cast<const TaggedFactory*>(f)->tag : -1; }

std::unique_ptr<KernelFactory> make(int tag, std::vector<int>* destroyed = nullptr) {
  return std::make_unique<TaggedFactory>(tag, destroyed);
}

TEST(OpRegistryTest, LargestSinceVersionNotAboveOpset) {
  OpRegistry reg;
  // Registered out of order: the version list must still come out sorted.
  reg.register_factory({"Resize", "", 13}, make(13));
  reg.register_factory({"Resize", "", 1}, make(1));
  reg.register_factory({"Resize", "", 11}, make(11));

  struct Case { uint64_t opset; int want; };
  // Tags equal the since versions. Opset 12 falls between 11 and 13 and so gets 11, while opset 0
  // lies below the smallest version and gets -1.
  for (const Case& c : {Case{0, -1}, Case{1, 1}, Case{10, 1}, Case{11, 11}, Case{12, 11}, Case{13, 13},
                        Case{30, 13}}) {
    EXPECT_EQ(tag_of(reg.lookup("Resize", "", c.opset)), c.want) << c.opset;
    // supports() has to agree with lookup() at the same opset, including the miss at 0.
    EXPECT_EQ(reg.supports("Resize", "", c.opset), c.want != -1) << c.opset;
  }
  EXPECT_EQ(reg.earliest_since_version("Resize", ""), 1u);
  EXPECT_EQ(reg.lookup("resize", "", 13), nullptr);  // op types are case-sensitive
}

TEST(OpRegistryTest, OnnxDomainAliasAndOtherDomains) {
  OpRegistry reg;
  // Registered under the long spelling and then looked up under both, so the two must lead to one
  // key.
  reg.register_factory({"Gelu", "ai.onnx", 20}, make(20));
  reg.register_factory({"Gelu", "com.microsoft", 1}, make(1));

  EXPECT_EQ(tag_of(reg.lookup("Gelu", "", 21)), 20);
  EXPECT_EQ(tag_of(reg.lookup("Gelu", "ai.onnx", 21)), 20);
  EXPECT_TRUE(reg.supports("Gelu", "ai.onnx", 20));
  // One below the since version. The com.microsoft registration at version 1 must not fill the
  // gap, since domains do not fall back on each other.
  EXPECT_FALSE(reg.supports("Gelu", "", 19));
  EXPECT_EQ(reg.earliest_since_version("Gelu", "ai.onnx"), 20u);
  EXPECT_EQ(tag_of(reg.lookup("Gelu", "com.microsoft", 1)), 1);

  // Only the exact seven bytes are the ONNX domain.
  for (const char* other : {"AI.ONNX", "ai.onnx ", "ai.onnx.ml"}) {
    EXPECT_EQ(reg.lookup("Gelu", other, 21), nullptr) << other;
    EXPECT_FALSE(reg.supports("Gelu", other, 21)) << other;
    EXPECT_FALSE(reg.earliest_since_version("Gelu", other).has_value()) << other;
  }
  // The upper-case domain gets a key of its own, so the ONNX domain still has nothing for opset 5.
  reg.register_factory({"Gelu", "AI.ONNX", 5}, make(5));
  EXPECT_EQ(tag_of(reg.lookup("Gelu", "AI.ONNX", 5)), 5);
  EXPECT_EQ(reg.lookup("Gelu", "", 5), nullptr);

  std::vector<std::tuple<std::string, std::string, uint64_t>> keys;
  // The fields are copied out and sorted because the test takes no order from keys(). The key
  // registered as "ai.onnx" comes back with an empty domain.
  for (const OpKey* k : reg.keys()) keys.emplace_back(k->domain, k->op_type, k->since_version);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::tuple<std::string, std::string, uint64_t>>{
                      {"", "Gelu", 20}, {"AI.ONNX", "Gelu", 5}, {"com.microsoft", "Gelu", 1}}));
}

TEST(OpRegistryTest, ReRegisteringReplacesAndDestroysTheOldFactory) {
  // Declared outside the block so that it is still alive when the registry goes and its factories
  // report into it.
  std::vector<int> destroyed;
  {
    OpRegistry reg;
    reg.register_factory({"Add", "", 7}, make(1, &destroyed));
    // The other spelling of the same key, so this replaces factory 1 instead of adding a second
    // entry.
    reg.register_factory({"Add", "ai.onnx", 7}, make(2, &destroyed));
    EXPECT_EQ(destroyed, std::vector<int>{1});  // at that moment, not later
    EXPECT_EQ(tag_of(reg.lookup("Add", "", 7)), 2);
    EXPECT_EQ(reg.keys().size(), 1u);
    EXPECT_EQ(reg.earliest_since_version("Add", ""), 7u);
    // A different since version does not replace anything: opset 13 keeps factory 2 and opset 14
    // moves to factory 3.
    reg.register_factory({"Add", "", 14}, make(3, &destroyed));
    EXPECT_EQ(tag_of(reg.lookup("Add", "", 13)), 2);
    EXPECT_EQ(tag_of(reg.lookup("Add", "", 14)), 3);
  }
  // Factories 2 and 3 go with the registry. Sorting keeps the test independent of the order in
  // which they do.
  std::sort(destroyed.begin(), destroyed.end());
  EXPECT_EQ(destroyed, (std::vector<int>{1, 2, 3}));
}

TEST(OpRegistryTest, EmptyRegistryAnswersNothing) {
  const OpRegistry reg;
  EXPECT_EQ(reg.lookup("MatMul", "", 13), nullptr);
  EXPECT_FALSE(reg.supports("MatMul", "", 13));
  EXPECT_FALSE(reg.earliest_since_version("MatMul", "").has_value());
  EXPECT_TRUE(reg.keys().empty());
}

TEST(OpRegistryTest, FactoryReceivesTheNode) {
  OpRegistry reg;
  reg.register_factory({"MatMul", "", 1}, make(1));
  tarnel_ir::Node node("MatMul", {}, {});
  const std::vector<std::vector<int64_t>> shapes{{2, 3}, {3, 0}};
  // Opset 13 is served by the since-1 registration. The expected message is the factory's own text
  // behind the prefix for execution failures.
  auto r = reg.lookup("MatMul", "", 13)->create(node, shapes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "kernel execution failed: TaggedFactory cannot build MatMul");
}

// The check bound to a registration declines for it alone: the registration
// that serves the node's opset and domain is the one asked, a key without a
// check takes every node, and it is handed its own factory.
TEST(OpRegistryTest, RegistrationsDeclineThroughTheirOwnCheck) {
  OpRegistry reg;
  // The check writes down everything it was handed, so one string proves the domain, the opset and
  // the factory at once.
  const ClaimCheck tagged = [](const KernelFactory& f, const ClaimQuery& q) -> std::optional<std::string> {
    return q.node.domain + "@" + std::to_string(q.opset) + " tag " + std::to_string(tag_of(&f));
  };
  reg.register_factory({"Resize", "", 10}, make(10), tagged);
  reg.register_factory({"Resize", "", 13}, make(13));
  reg.register_factory({"Resize", "com.microsoft", 1}, make(1), tagged);

  struct Case {
    std::string domain;
    uint64_t opset;
    std::optional<std::string> want;
  };
  // In the "ai.onnx" row the empty-domain registration answers, yet the check still sees the
  // node's own spelling of the domain.
  const Case cases[] = {
      {"", 9, std::nullopt},  // no registration serves opset 9
      {"", 11, "@11 tag 10"},
      {"ai.onnx", 12, "ai.onnx@12 tag 10"},
      {"", 13, std::nullopt},  // the since-13 key has no check
      {"com.microsoft", 1, "com.microsoft@1 tag 1"},
      {"pkg.vorq", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    tarnel_ir::Node node("Resize", {}, {});
    node.domain = c.domain;
    EXPECT_EQ(reg.decline(ClaimQuery{node, c.opset, {}, {}}), c.want) << c.domain << " " << c.opset;
  }
}

}  // namespace
}  // namespace tarnel_ep_api
