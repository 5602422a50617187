// The operator registry: maps (op type, domain, since version) to the factory
// that builds kernels for it, and answers which registration serves a node at
// a given operator-set version.
//
// Domains: "ai.onnx" (exactly) is folded into the empty default domain by
// every operation, so stored keys never hold it; every other domain is used
// as given (no case folding, no trimming). A registration has no end version:
// it serves from its since version up to the next registered one.
//
// Filling needs exclusive access; afterwards every query may run on any number
// of threads, and factories' create() may run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ep_api/error.h"
#include "ep_api/kernel.h"
#include "ir/dtype.h"
#include "ir/node.h"
#include "ir/shape.h"

namespace tarnel_ep_api {

struct OpKey {
  std::string op_type;  // case-sensitive, e.g. "MatMul"
  std::string domain;   // "" for the ONNX default domain
  uint64_t since_version = 0;

  bool operator==(const OpKey&) const = default;
};

// Builds the kernel for one node. `node` is a copy whose missing operator-set
// version has been filled in; `input_shapes` holds one list of extents per node
// input, taken from the graph's static shapes (a symbolic extent given as 0),
// for sizing hints. Factories read and check the node's attributes.
class KernelFactory {
 public:
  virtual ~KernelFactory() = default;
  virtual Result<std::unique_ptr<Kernel>> create(const tarnel_ir::Node& node,
                                                 std::span<const std::vector<int64_t>> input_shapes) const = 0;

 protected:
  KernelFactory() = default;
};

// What a registration is shown of a node before the node is claimed: the node
// as the graph stores it (domain text unchanged), the opset it is asked at,
// and per input position the value's dims and element type (an absent input
// has empty dims and Undefined).
struct ClaimQuery {
  const tarnel_ir::Node& node;
  uint64_t opset = 0;
  std::span<const std::vector<tarnel_ir::Dim>> shapes;
  std::span<const tarnel_ir::DataType> dtypes;
};

// A registration's claim check: the reason its factory declines the node, or
// nothing. Declining keeps a node whose compile or run the kernel would refuse
// with the host, which runs it instead. The check is handed the factory of
// the registration, so it may build a trial kernel.
using ClaimCheck = std::optional<std::string> (*)(const KernelFactory&, const ClaimQuery&);

// Text hash with a per-map random seed: iteration order is unspecified and
// differs between registries and runs, so nothing may depend on it.
class SeededHash {
 public:
  using is_transparent = void;
  SeededHash();
  size_t operator()(std::string_view s) const noexcept;
  size_t operator()(const OpKey& k) const noexcept;

 private:
  uint64_t seed_;
};

class OpRegistry {
 public:
  OpRegistry() = default;
  OpRegistry(OpRegistry&&) noexcept = default;
  OpRegistry& operator=(OpRegistry&&) noexcept = default;

  // Registers `factory` under `key` (domain folded), with the check that may
  // decline a node before it is claimed (none: every node its key serves).
  // Registering a key again replaces factory and check, destroying the old
  // factory at once.
  void register_factory(OpKey key, std::unique_ptr<KernelFactory> factory, ClaimCheck check = nullptr);

  // The factory of the largest since version not above `opset`, or null.
  const KernelFactory* lookup(std::string_view op_type, std::string_view domain, uint64_t opset) const;
  // True when the smallest since version of the operator is not above `opset`.
  bool supports(std::string_view op_type, std::string_view domain, uint64_t opset) const;
  std::optional<uint64_t> earliest_since_version(std::string_view op_type, std::string_view domain) const;
  // Why the registration that serves the node at the query's opset declines
  // it; nothing when it takes the node or no registration serves it.
  std::optional<std::string> decline(const ClaimQuery& query) const;
  // Every registered key, in unspecified order; valid until the next register.
  std::vector<const OpKey*> keys() const;

 private:
  using VersionIndex = std::unordered_map<std::string, std::vector<uint64_t>, SeededHash, std::equal_to<>>;
  using DomainIndex = std::unordered_map<std::string, VersionIndex, SeededHash, std::equal_to<>>;

  // The ascending since versions of the operator, or null.
  const std::vector<uint64_t>* versions(std::string_view op_type, std::string_view domain) const;

  struct Registration {
    std::unique_ptr<KernelFactory> factory;
    ClaimCheck check = nullptr;
  };

  // The registration of the largest since version not above `opset`, or null.
  const Registration* find(std::string_view op_type, std::string_view domain, uint64_t opset) const;

  std::unordered_map<OpKey, Registration, SeededHash> factories_;
  DomainIndex index_;
};

}  // namespace tarnel_ep_api
