/*
 * Keeps two structures in step: a hash map from full key to registration, and a nested index from
 * domain and operator to its sorted since versions. A query first picks a version from the index,
 * then fetches the registration under that exact key. Registration has to update both, or a
 * version found in the index would have no factory behind it.
 */
#include "ep_api/registry.h"

#include <algorithm>
#include <functional>

namespace tarnel_ep_api {

namespace {

std::string_view fold_domain(std::string_view domain) { return domain == "ai.onnx" ? std::string_view() : domain; }

uint64_t mix(uint64_t x) {
  // splitmix64 finaliser
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t random_seed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

SeededHash::SeededHash() : seed_(random_seed()) {}

size_t SeededHash::operator()(std::string_view s) const noexcept {
  // Mixing spreads the seed over the whole word, since standard text hashes may be weak or even
  // the identity for some types.
  return mix(std::hash<std::string_view>{}(s) ^ seed_);
}

size_t SeededHash::operator()(const OpKey& k) const noexcept {
  uint64_t h = mix(std::hash<std::string_view>{}(k.op_type) ^ seed_);
  // Chaining the mixes makes the order count, so swapping operator and domain text gives a
  // different hash.
  h = mix(h ^ std::hash<std::string_view>{}(k.domain));
  return mix(h ^ k.since_version);
}

void OpRegistry::register_factory(OpKey key, std::unique_ptr<KernelFactory> factory, ClaimCheck check) {
  key.domain = std::string(fold_domain(key.domain));
  std::vector<uint64_t>& list = index_[key.domain][key.op_type];
  auto at = std::lower_bound(list.begin(), list.end(), key.since_version);
  // The list stays ascending and free of duplicates, which the binary searches and front() rely
  // on.
  if (at == list.end() || *at != key.since_version) list.insert(at, key.since_version);
  // Comes last because it moves the key away.
  factories_[std::move(key)] = Registration{std::move(factory), check};
}

const std::vector<uint64_t>* OpRegistry::versions(std::string_view op_type, std::string_view domain) const {
  auto d = index_.find(fold_domain(domain));
  if (d == index_.end()) return nullptr;
  auto o = d->second.find(op_type);
  // Callers use front() unchecked, so an empty list must count as unregistered.
  if (o == d->second.end() || o->second.empty()) return nullptr;
  return &o->second;
}

const OpRegistry::Registration* OpRegistry::find(std::string_view op_type, std::string_view domain,
                                                 uint64_t opset) const {
  const std::vector<uint64_t>* list = versions(op_type, domain);
  if (list == nullptr) return nullptr;
  // With versions 1, 9 and 13, opset 12 stops at 13 and the step back gives 9; opset 0 stops at
  // the beginning, so nothing serves it.
  auto above = std::upper_bound(list->begin(), list->end(), opset);
  if (above == list->begin()) return nullptr;
  auto f = factories_.find(OpKey{std::string(op_type), std::string(fold_domain(domain)), *std::prev(above)});
  return f == factories_.end() ? nullptr : &f->second;
}

const KernelFactory* OpRegistry::lookup(std::string_view op_type, std::string_view domain, uint64_t opset) const {
  const Registration* r = find(op_type, domain, opset);
  return r ? r->factory.get() : nullptr;
}

std::optional<std::string> OpRegistry::decline(const ClaimQuery& query) const {
  const Registration* r = find(query.node.op_type, query.node.domain, query.opset);
  // No reason is not proof of support: an unregistered operator ends here too.
  if (r == nullptr || r->check == nullptr) return std::nullopt;
  return r->check(*r->factory, query);
}

bool OpRegistry::supports(std::string_view op_type, std::string_view domain, uint64_t opset) const {
  const std::vector<uint64_t>* list = versions(op_type, domain);
  return list != nullptr && list->front() <= opset;
}

std::optional<uint64_t> OpRegistry::earliest_since_version(std::string_view op_type, std::string_view domain) const {
  const std::vector<uint64_t>* list = versions(op_type, domain);
  if (list == nullptr) return std::nullopt;
  return list->front();
}

std::vector<const OpKey*> OpRegistry::keys() const {
  std::vector<const OpKey*> out;
  out.reserve(factories_.size());
  for (const auto& [key, registration] : factories_) out.push_back(&key);
  return out;
}

}  // namespace tarnel_ep_api
