/*
 * Implements the pieces a checked release relies on: hashing an allocation identity, comparing an
 * allocation with its record, wording binding errors, and moving a block into quarantine. A
 * release that was prepared is counted twice, in the state under the mechanism's lock and in an
 * atomic readable without it. Settling into quarantine lowers the first count only, so the caller
 * has to lower the atomic itself.
 */
#include "memory_api/binding.h"

#include <random>

#include "ir/text.h"

namespace tarnel_memory_api {

using tarnel_ir::cat;

namespace {

uint64_t process_seed() {
  // Drawn once, on first use, and then fixed, so hashes agree within a process but differ between
  // runs; they must not be stored or sent elsewhere.
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  return seed;
}

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 29);
}

std::string pair_text(const OwnerPair& p) { return cat("(", p[0], ", ", p[1], ")"); }

std::string identity_text(const AllocationIdentity& id) {
  return cat("owner ", pair_text(id.binding.owner), ", generation ", id.generation);
}

}  // namespace

// Mixes in each field that equality compares, so equal identities hash alike. A field added to the
// identity belongs here too, or it will not help to spread the hashes.
size_t hash_value(const AllocationIdentity& id) {
  const BindingIdentity& b = id.binding;
  uint64_t h = process_seed();
  h = mix(h, b.owner[0]);
  h = mix(h, b.owner[1]);
  h = mix(h, b.scope);
  h = mix(h, b.kind);
  h = mix(h, b.ordinal);
  for (uint64_t v : b.trailing) h = mix(h, v);
  return mix(h, id.generation);
}

std::string BindingError::message() const {
  struct Visitor {
    std::string operator()(const StatePoisoned& e) const {
      return cat("allocation mechanism state is poisoned while ", e.operation);
    }
    std::string operator()(const MechanismFailed& e) const {
      // The class is a one-byte integer, widened so that it is passed on as a number and not as a
      // character type. A null reason leaves the text after the colon empty.
      return cat("allocation mechanism ", e.mechanism_code, " (class ", unsigned{e.mechanism_class},
                 ") has failed: ", e.reason ? *e.reason : std::string());
    }
    std::string operator()(const MechanismRetired& e) const {
      return cat("allocation mechanism ", pair_text(e.mechanism), " is retired; cannot complete ", e.operation);
    }
    std::string operator()(const BindingMismatch& e) const {
      return cat("allocation binding mismatch: expected owner ", pair_text(e.expected), ", found owner ",
                 pair_text(e.found));
    }
    std::string operator()(const RecordMismatch& e) const {
      return cat("no live allocation record matches the allocation (", identity_text(e.identity), ")");
    }
    std::string operator()(const OutstandingBorrows& e) const {
      return cat("allocation (", identity_text(e.identity), ") still has ", e.borrows, " outstanding borrows");
    }
    std::string operator()(const Memory& e) const { return e.error.message(); }
  };
  return std::visit(Visitor{}, variant());
}

// Decrements but stops at zero: 2 becomes 1, while 0 stays 0 instead of wrapping to 2^64 - 1. A
// failed exchange reloads cur, so the zero test is repeated on the fresh value.
void MechanismEntry::lower_pending() {
  uint64_t cur = pending_.load(std::memory_order_acquire);
  while (cur != 0 && !pending_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) {
  }
}

void MechanismEntry::settle_quarantine(QuarantinedAllocation parked) {
  PoisonGuard g(mutex_);
  // State left half-updated by a faulting holder cannot be trusted to account
  // for the block; keeping it allocated and unrecorded is the safe loss.
  if (g.poisoned()) return;
  if (state_.prepared != 0) --state_.prepared;
  // The key is copied out before parked is moved from. Parking the same generation again replaces
  // the earlier entry.
  const AllocationGeneration gen = parked.identity.generation;
  state_.quarantine.insert_or_assign(gen, std::move(parked));
}

// Every field has to agree, because the records are looked up by generation alone and a hit does
// not yet prove that it is the same block.
bool BoundAllocation::matches_record(const AllocationRecord& record) const {
  return record.identity == identity && record.block == block && record.length == length &&
         record.alignment == alignment;
}

}  // namespace tarnel_memory_api
