// The CPU kernel table against its full expected list: which registrations
// stand, that each present one has the expected key, factory type and place in
// the order, and which registration a node finds at a given opset.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <typeinfo>

#include "ep_cpu/kernels/operator_table/kernel_table.h"
#include "kernel_table_rows.h"
#include "kernel_table_stand_ins.h"

namespace {

using tarnel_ep_cpu::kernels::CpuKernelRegistration;
using tarnel_test::ExpectedRegistration;
using tarnel_test::kExpectedCpuKernelTable;

// typeid on a reference to a polymorphic object gives the dynamic type, so this names the concrete
// factory behind the base reference. If demangling fails, the raw type name is returned. The
// demangler allocates its result with malloc, hence the copy into a string before std::free, which
// accepts null.
std::string demangled_type(const tarnel_ep_api::KernelFactory& f) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(f).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(f).name();
  std::free(name);
  return out;
}

// Builds the label used in failure messages, for example "ai.onnx::MaxPool@12". The empty domain
// is printed as "ai.onnx", so both spellings give the same text.
std::string key_text(std::string_view op, std::string_view domain, uint64_t since) {
  return std::string(domain.empty() ? "ai.onnx" : domain) + "::" + std::string(op) + "@" + std::to_string(since);
}

// Checks the expected list on its own, without consulting the real table, so that a slip in
// editing the list shows up here.
TEST(KernelTableTest, ExpectedListHasTheTablesShape) {
  std::set<std::tuple<std::string_view, std::string_view, uint64_t>> keys;
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  std::set<std::string_view> factories;
  std::map<std::string_view, int> per_domain;
  for (const ExpectedRegistration& r : kExpectedCpuKernelTable) {
    keys.insert({r.op_type, r.domain, r.since_version});
    pairs.insert({r.op_type, r.domain});
    factories.insert(r.factory);
    ++per_domain[r.domain];
  }
  // The per-domain counts below add up to the same 216, since a repeated key would raise a row
  // count without enlarging this set.
  EXPECT_EQ(keys.size(), 216u);
  EXPECT_EQ(pairs.size(), 185u);
  // One fewer than the number of pairs, so at least one factory name serves two pairs.
  EXPECT_EQ(factories.size(), 184u);
  EXPECT_EQ(per_domain[""], 185);
  EXPECT_EQ(per_domain["com.microsoft"], 23);
  EXPECT_EQ(per_domain["pkg.vorq"], 8);
}

// Every expected registration stands, in the expected order with the
// expected key and factory: a row missing from the table would silently stop
// the provider claiming that operator.
TEST(KernelTableTest, RegistrationsMatchTheExpectedList) {
  const auto rows = tarnel_ep_cpu::kernels::cpu_kernel_registrations();
  const tarnel_ep_api::OpRegistry registry = tarnel_ep_cpu::kernels::build_cpu_registry();
  EXPECT_EQ(rows.size(), kExpectedCpuKernelTable.size());
  EXPECT_EQ(registry.keys().size(), rows.size()) << "a key is registered twice";

  // Marks the expected rows that were matched; whatever stays false is reported as missing after
  // the loop.
  std::vector<bool> present(kExpectedCpuKernelTable.size(), false);
  std::set<const tarnel_ep_api::KernelFactory*> objects;
  // Where the next search starts. Moving it past each match is what enforces order: with A, B, C
  // expected and A, C present, C is still found at index 2 and B remains unmarked.
  size_t next = 0;
  for (const CpuKernelRegistration& r : rows) {
    const std::string key = key_text(r.op_type, r.domain, r.since_version);
    // Searching from next rather than from 0 means that a listed row which appears too late in the
    // table is not found.
    size_t at = next;
    while (at < kExpectedCpuKernelTable.size() &&
           !(kExpectedCpuKernelTable[at].op_type == r.op_type && kExpectedCpuKernelTable[at].domain == r.domain &&
             kExpectedCpuKernelTable[at].since_version == r.since_version)) {
      ++at;
    }
    // The cursor stays put on a failed search, so one unexpected row does not spoil the matching
    // of those after it.
    if (at == kExpectedCpuKernelTable.size()) {
      ADD_FAILURE() << key << " is not an expected registration, or is out of registration order";
      continue;
    }
    present[at] = true;
    next = at + 1;
    // Asking at the row's own since version must select that row, as it is the largest version not
    // above itself.
    const tarnel_ep_api::KernelFactory* f = registry.lookup(r.op_type, r.domain, r.since_version);
    ASSERT_NE(f, nullptr) << key;
    // insert reports false if an earlier row already led to the same object, which would mean that
    // two keys resolve to one factory.
    EXPECT_TRUE(objects.insert(f).second) << key << " shares its factory object";
    EXPECT_EQ(demangled_type(*f), "tarnel_ep_cpu::kernels::" + std::string(kExpectedCpuKernelTable[at].factory))
        << key;
  }

  // Gathers all absent keys into one string, so a single failure lists them together.
  std::string missing;
  for (size_t i = 0; i < present.size(); ++i) {
    if (present[i]) continue;
    const ExpectedRegistration& e = kExpectedCpuKernelTable[i];
    missing += (missing.empty() ? "" : ", ") + key_text(e.op_type, e.domain, e.since_version);
  }
  EXPECT_EQ(missing, "") << "registrations missing from the CPU kernel table";
}

// The registration a node finds: the largest since version not above its
// opset, with "ai.onnx" read as the empty domain.
struct LookupCase {
  std::string_view op, domain;
  uint64_t opset;
  std::optional<uint64_t> since;  // none: no registration serves it
};

// Cases sit on both sides of version boundaries: Softmax at opset 12 still finds 1, at 13 it finds
// 13. Opsets above the newest version keep the newest, as Attention at 30 finds 24. Nothing is
// found below the first version, as with Mod at 9, or in a domain without the operator.
const std::vector<LookupCase> kLookups = {
    {"MaxPool", "", 9, 8},         {"MaxPool", "", 12, 12},      {"MaxPool", "ai.onnx", 9, 8},
    {"Mod", "", 9, std::nullopt},  {"Mod", "", 10, 10},          {"Softmax", "", 1, 1},
    {"Softmax", "", 12, 1},        {"Softmax", "", 13, 13},      {"LogSoftmax", "", 12, 1},
    {"LogSoftmax", "", 21, 13},    {"OneHot", "", 9, 9},         {"OneHot", "", 10, 9},
    {"OneHot", "", 11, 11},        {"GridSample", "", 19, 16},   {"GridSample", "", 22, 20},
    {"GroupNormalization", "", 20, 18}, {"GroupNormalization", "", 21, 21},
    {"Attention", "", 22, std::nullopt}, {"Attention", "", 23, 23}, {"Attention", "", 30, 24},
    {"Attention", "com.microsoft", 1, 1}, {"Gelu", "", 19, std::nullopt}, {"Gelu", "", 20, 20},
    {"Gelu", "com.microsoft", 1, 1}, {"CausalConvWithState", "", 26, std::nullopt},
    {"CausalConvWithState", "com.microsoft", 1, 1}, {"Relu", "ai.onnx", 14, 1},
    {"Relu", "com.microsoft", 14, std::nullopt}, {"QuantizeLinear", "", 20, 19},
    {"DequantizeLinear", "ai.onnx", 26, 25}, {"MatMulNBits", "com.microsoft", 1, 1},
    {"MatMulNBits", "", 21, std::nullopt},
};

// Table rows store the default domain as an empty string, so the alias has to be mapped before
// comparing with a row.
std::string_view folded(std::string_view domain) { return domain == "ai.onnx" ? std::string_view() : domain; }

TEST(KernelTableTest, LookupsAcrossSinceVersionsAndDomainsOnTheFullList) {
  const tarnel_ep_api::OpRegistry registry = tarnel_test::stand_in_registry();
  for (const LookupCase& c : kLookups) {
    // dynamic_cast of a null pointer gives null, so a lookup without a result passes through
    // unchanged.
    const auto* f = dynamic_cast<const tarnel_test::StandInFactory*>(registry.lookup(c.op, c.domain, c.opset));
    const std::string what = key_text(c.op, c.domain, c.opset);
    if (!c.since) {
      EXPECT_EQ(f, nullptr) << what;
      continue;
    }
    ASSERT_NE(f, nullptr) << what;
    const CpuKernelRegistration& row = tarnel_ep_cpu::kernels::cpu_kernel_registrations()[f->line()];
    EXPECT_EQ(row.since_version, *c.since) << what;
    EXPECT_EQ(row.domain, folded(c.domain)) << what;
  }
}

// The same lookups on the built table.
TEST(KernelTableTest, LookupsAcrossSinceVersionsAndDomainsOnTheBuiltTable) {
  // These factories carry no row index, so the version found is checked through object identity
  // instead.
  const tarnel_ep_api::OpRegistry registry = tarnel_ep_cpu::kernels::build_cpu_registry();
  for (const LookupCase& c : kLookups) {
    const std::string what = key_text(c.op, c.domain, c.opset);
    const tarnel_ep_api::KernelFactory* f = registry.lookup(c.op, c.domain, c.opset);
    if (!c.since) {
      EXPECT_EQ(f, nullptr) << what;
    } else {
      // Needed beside the next check, because two failed lookups would both be null and compare
      // equal.
      EXPECT_NE(f, nullptr) << what;
      // MaxPool at opset 9 must give the same object as at 8, which shows that no other version
      // starts in between. Folding the domain on one side also checks the "ai.onnx" alias.
      EXPECT_EQ(f, registry.lookup(c.op, folded(c.domain), *c.since)) << what;
    }
  }
}

}  // namespace
