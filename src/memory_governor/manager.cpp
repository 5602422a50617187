// Leases, the process quota, the lease ledger and mapped growth grants.
#include "memory_governor/manager.h"

namespace tarnel_memory_governor {

namespace {

using tarnel_memory_api::tier_name;

MemoryError refused(Tier tier, const char* reason, uint64_t bytes) {
  return MemoryError::ReservationRefused{tier_name(tier), reason, bytes};
}

// A failed exchange refreshes `cur`, and the lowered value is computed again from it, so
// concurrent changes are not lost.
void lower_atomic(std::atomic<uint64_t>& a, uint64_t n) {
  uint64_t cur = a.load(std::memory_order_acquire);
  while (!a.compare_exchange_weak(cur, lowered(cur, n), std::memory_order_acq_rel)) {
  }
}

}  // namespace

// ---- ProcessQuota and its leases ----

uint64_t ProcessQuota::leased(Tier tier) const {
  const TierBook& t = tiers_[tier_slot(tier)];
  // The guard is used here for its lock; the poison mark is not consulted, so the books stay
  // usable after a holder has faulted.
  PoisonGuard g(t.mutex);
  return t.leased;
}

MemoryResult<void> ProcessQuota::book(Tier tier, uint64_t bytes) {
  TierBook& t = tiers_[tier_slot(tier)];
  PoisonGuard g(t.mutex);
  // Tested by subtraction, because the sum itself could wrap. With UINT64_MAX - 10 leased, 10 more
  // bytes are booked and 11 are refused, leaving the total unchanged.
  if (t.leased > UINT64_MAX - bytes) return std::unexpected(refused(tier, "process quota overflow", bytes));
  t.leased += bytes;
  return {};
}

void ProcessQuota::lower(Tier tier, uint64_t bytes) {
  TierBook& t = tiers_[tier_slot(tier)];
  PoisonGuard g(t.mutex);
  t.leased = lowered(t.leased, bytes);
}

// ---- LeaseLedger and capacity tokens ----

void LeaseLedger::add_physical(Tier tier, uint64_t bytes) {
  TierBook& t = tiers_[tier_slot(tier)];
  PoisonGuard g(t.mutex);
  t.physical.fetch_add(bytes, std::memory_order_acq_rel);
}

void LeaseLedger::lower_physical(Tier tier, uint64_t bytes) {
  TierBook& t = tiers_[tier_slot(tier)];
  PoisonGuard g(t.mutex);
  lower_atomic(t.physical, bytes);
}

// No mutex guards this total here; the exchange loop alone keeps concurrent changes intact.
void LeaseLedger::lower_borrowed(uint64_t bytes) { lower_atomic(borrowed_, bytes); }

// ---- Mapped allowances ----

MappedAllowanceInner::~MappedAllowanceInner() {
  // Runs when the last holder of the shared state lets go. It reports the limit as it stands then,
  // including what transfers have added or taken.
  if (accounting) accounting->allowance_closed(tier, limit);
}

MappedAllowance MappedAllowance::create(Tier tier, std::shared_ptr<MappedAllowanceAccounting> accounting,
                                        Counts counts) {
  auto inner = std::make_shared<MappedAllowanceInner>(tier, std::move(accounting));
  // No lock is needed yet, as no other thread can reach the new object before it is returned.
  inner->limit = counts.limit;
  inner->mapped = counts.mapped;
  inner->reserved = counts.reserved;
  return MappedAllowance(std::move(inner));
}

MappedAllowance::Counts MappedAllowance::counts() const {
  // Reading all three under one lock gives figures that belong together.
  PoisonGuard g(inner_->mutex);
  return {inner_->limit, inner_->mapped, inner_->reserved};
}

MemoryResult<void> MappedAllowance::map_reserved(uint64_t bytes) const {
  MappedAllowanceInner& a = *inner_;
  PoisonGuard g(a.mutex);
  // Refused before anything changes: with 10 bytes reserved, a commit of 12 leaves both counts
  // untouched.
  if (a.reserved < bytes) {
    return std::unexpected(refused(a.tier, "mapped growth commit exceeds its live reservation", bytes));
  }
  a.reserved -= bytes;
  // The reservation stays consumed even when the attribution cannot grow: the
  // bytes were committed, only their attribution is lost.
  if (a.mapped > UINT64_MAX - bytes) {
    return std::unexpected(refused(a.tier, "mapped growth commit overflows mapped attribution", bytes));
  }
  a.mapped += bytes;
  return {};
}

// One half of a transfer between allowances. It locks only its own allowance; callers pair it with
// subtract_limit_transferred on the other side, one after the other, so the two locks are not held
// together.
MemoryResult<void> MappedAllowance::add_limit_transferred(uint64_t bytes) const {
  MappedAllowanceInner& a = *inner_;
  PoisonGuard g(a.mutex);
  if (a.limit > UINT64_MAX - bytes) {
    return std::unexpected(refused(a.tier, "mapped allowance transfer overflows the requester limit", bytes));
  }
  a.limit += bytes;
  return {};
}

MemoryResult<void> MappedAllowance::subtract_limit_transferred(uint64_t bytes) const {
  MappedAllowanceInner& a = *inner_;
  PoisonGuard g(a.mutex);
  if (a.limit < bytes) {
    return std::unexpected(refused(a.tier, "mapped allowance transfer exceeds the victim limit", bytes));
  }
  a.limit -= bytes;
  return {};
}

void MappedAllowance::lower_reserved(uint64_t bytes) const {
  PoisonGuard g(inner_->mutex);
  inner_->reserved = lowered(inner_->reserved, bytes);
}

// ---- Growth authority and grants ----

MappedGrowthOperationGuard MappedGrowthAuthorityInner::begin_operation(
    const std::shared_ptr<MappedGrowthAuthorityInner>& authority) {
  PoisonGuard g(authority->queue_mutex);
  // Growth operations run one at a time. The wait releases the mutex and checks the flag again on
  // waking. The mutex is free once this returns, and from then on the flag alone marks the
  // operation as running until the guard is destroyed.
  authority->queue_cv.wait(g.lock(), [&] { return !authority->in_flight; });
  authority->in_flight = true;
  return MappedGrowthOperationGuard(authority);
}

bool MappedGrowthAuthorityInner::operation_in_flight() {
  PoisonGuard g(queue_mutex);
  return in_flight;
}

MappedGrowthOperationGuard::~MappedGrowthOperationGuard() {
  // A guard without an authority has nothing to end.
  if (!authority_) return;
  {
    PoisonGuard g(authority_->queue_mutex);
    authority_->in_flight = false;
    authority_->queue_cv.notify_all();
  }
  // Dropped only after the inner scope has unlocked the mutex: this may be the last reference, and
  // the mutex lives inside the authority.
  authority_.reset();
}

MappedGrowthGrant::MappedGrowthGrant(std::vector<Transfer> transfers, MappedPhysicalCapacityToken token,
                                     std::shared_ptr<MappedGrowthAuthorityInner> authority, MappedAllowance allowance,
                                     uint64_t reserved, uint64_t borrowed,
                                     std::optional<MappedGrowthOperationGuard> guard)
    : transfers_(std::move(transfers)),
      token_(std::move(token)),
      authority_(std::move(authority)),
      allowance_(std::move(allowance)),
      reserved_(reserved),
      borrowed_(borrowed),
      guard_(std::move(guard)) {
  // Kept as a running sum of transfers_; reduce_to_actual lowers both together.
  for (const Transfer& t : transfers_) transferred_ += t.bytes;
}

MappedGrowthGrant::MappedGrowthGrant(MappedGrowthGrant&& other) noexcept
    : transfers_(std::move(other.transfers_)),
      token_(std::move(other.token_)),
      authority_(std::move(other.authority_)),
      allowance_(std::move(other.allowance_)),
      reserved_(other.reserved_),
      borrowed_(std::exchange(other.borrowed_, 0)),
      transferred_(std::exchange(other.transferred_, 0)),
      guard_(std::move(other.guard_)),
      live_(std::exchange(other.live_, false)) {
  // Moving from an optional leaves it engaged, so it is emptied explicitly.
  other.guard_.reset();
}

// Shrinks the grant to the bytes really used. Say 100 are reserved, with 40 from victim A, then 30
// from B, and 30 borrowed, and 50 are used: of the excess 50, B gets back 30 and A 20, while the
// borrowed 30 stay.
MemoryResult<void> MappedGrowthGrant::reduce_to_actual(uint64_t actual) {
  if (reserved_ < actual) {
    return std::unexpected(MemoryError::ReservationRefused{
        "device", "allocator committed more mapped bytes than the live growth grant", actual});
  }
  uint64_t excess = reserved_ - actual;
  allowance_.lower_reserved(excess);
  // Limit moved from victims goes back first, most recent transfer first.
  while (excess > 0 && !transfers_.empty()) {
    Transfer& last = transfers_.back();
    const uint64_t give = std::min(last.bytes, excess);
    if (auto r = allowance_.subtract_limit_transferred(give); !r) return r;
    if (auto r = last.victim.add_limit_transferred(give); !r) return r;
    last.bytes -= give;
    transferred_ -= give;
    if (last.bytes == 0) transfers_.pop_back();
    excess -= give;
  }
  // Only excess left over after the transfers reduces the borrowed part. Anything beyond that came
  // from neither source and only lowers the reservation.
  const uint64_t give = std::min(borrowed_, excess);
  if (give > 0) {
    if (auto r = allowance_.subtract_limit_transferred(give); !r) return r;
    if (authority_ && authority_->ledger) authority_->ledger->lower_borrowed(give);
    borrowed_ -= give;
  }
  reserved_ = actual;
  return {};
}

// Takes the grant by value, so a commit consumes it whether it succeeds or fails.
MemoryResult<void> MappedGrowthGrant::commit_bytes(MappedGrowthGrant grant, uint64_t actual) {
  // On failure the grant is destroyed on return, which rolls it back.
  if (auto r = grant.reduce_to_actual(actual); !r) return r;
  if (auto r = grant.allowance_.map_reserved(actual); !r) return r;
  // Reached only once both steps above have succeeded; until then the token stays with the grant
  // for the rollback.
  grant.token_.give_back();
  if (grant.authority_) {
    // Adds what is still transferred after the reduction, not the amount first taken from the
    // victims.
    grant.authority_->committed_transfer_bytes.fetch_add(grant.transferred_, std::memory_order_acq_rel);
  }
  if (grant.live_) {
    // Clearing the mark turns the rollback on destruction into a no-op, and dropping the guard
    // lets the next waiting operation start.
    grant.live_ = false;
    grant.guard_.reset();
  }
  return {};
}

void MappedGrowthGrant::rollback() {
  // Makes a repeated call harmless and skips grants that were committed or moved from.
  if (!live_) return;
  allowance_.lower_reserved(reserved_);
  // The requester gives up the limit before the victims regain it, so the same bytes are not
  // counted in two limits at once.
  if (transferred_ != 0) (void)allowance_.subtract_limit_transferred(transferred_);
  while (!transfers_.empty()) {
    (void)transfers_.back().victim.add_limit_transferred(transfers_.back().bytes);
    transfers_.pop_back();
  }
  if (borrowed_ != 0) {
    (void)allowance_.subtract_limit_transferred(borrowed_);
    if (authority_ && authority_->ledger) authority_->ledger->lower_borrowed(borrowed_);
    borrowed_ = 0;
  }
  token_.give_back();
  if (authority_) {
    // Only grants that were still live get this far, so a commit that succeeded is not counted.
    authority_->rollbacks.fetch_add(1, std::memory_order_acq_rel);
    authority_->rollback_events.fetch_add(1, std::memory_order_acq_rel);
  }
  if (live_) {
    live_ = false;
    // Released last, so that the next operation in the queue starts with limits, borrowed bytes
    // and token already restored.
    guard_.reset();
  }
}

}  // namespace tarnel_memory_governor
