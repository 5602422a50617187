// Charge cells, the settlement book, settlement tokens and governed
// allocations.
#include <mutex>

#include "memory_governor/manager.h"

namespace tarnel_memory_governor {

namespace {

using tarnel_memory_api::ReleaseCause;

// Leases of a charge that was never settled stay booked: they are kept,
// unreleased, until the process ends.
void keep_for_process(std::optional<ProcessQuotaLease> quota, std::optional<MemoryLease> memory) {
  struct Kept {
    std::mutex mutex;
    std::vector<ProcessQuotaLease> quota;
    std::vector<MemoryLease> memory;
  };
  // Static destruction at exit would destroy the vectors, and each lease's destructor would then
  // give its bytes back; a leaked heap object avoids that.
  static Kept* const kept = new Kept;  // never destroyed
  std::lock_guard<std::mutex> lock(kept->mutex);
  if (quota) kept->quota.push_back(std::move(*quota));
  if (memory) kept->memory.push_back(std::move(*memory));
}

struct SettleArgs {
  uint64_t retained, unmapped;
  uint8_t phase;
  bool release_all;
};

// Only Released sets release_all, the flag that lets settle_retained give charged bytes back.
SettleArgs settle_args(const AllocationReleaseOutcome& o) {
  switch (o.kind) {
    case AllocationReleaseOutcome::Released: return {0, o.unmapped_bytes, ChargePhase::Settled, true};
    case 3: return {o.retained_bytes, o.unmapped_bytes, ChargePhase::Settled, false};
    case AllocationReleaseOutcome::Stranded:
      return {o.retained_bytes, o.unmapped_bytes, ChargePhase::HeldAfterFailure, false};
    default: break;
  }
  // Failure kinds pass zeros instead of the outcome's own counts; with release_all false,
  // settle_retained then leaves the cap, the mark and the mapped bytes as they were.
  if (o.kind >= AllocationReleaseOutcome::FirstFailure) return {0, 0, ChargePhase::Held, false};
  return {o.retained_bytes, o.unmapped_bytes, ChargePhase::Held, false};
}

}  // namespace

// ---- ChargeCell ----

ChargeCell::~ChargeCell() {
  // A final cell skips this, and a lease still in it returns its bytes through its own destructor.
  if (!ChargePhase::is_final(state_.phase)) {
    keep_for_process(std::exchange(state_.quota_lease, std::nullopt), std::exchange(state_.memory_lease, std::nullopt));
  }
}

// During the unlocked part of settle_retained a snapshot shows phase Settling, the old charges and
// no lease bytes, since the leases are out of the state then.
ManagedAllocationSnapshot ChargeCell::snapshot() const {
  PoisonGuard g(mutex_);
  const ChargeState& s = state_;
  ManagedAllocationSnapshot out;
  out.phase = s.phase;
  out.identity = s.identity;
  if (s.quota_lease) out.quota_lease_bytes = s.quota_lease->bytes();
  if (s.memory_lease) out.memory_lease_bytes = s.memory_lease->bytes();
  out.lease_charge = s.lease_charge;
  out.quota_charge = s.quota_charge;
  out.retained_cap = s.retained_cap;
  out.retained_mark = s.retained_mark;
  out.mapped_bytes = s.mapped_bytes;
  out.label = s.label;
  out.owner_label = s.owner_label;
  return out;
}

// Claims the cell by setting Settling, gives bytes back unlocked, then relocks and writes the new
// books. The wait at the top makes a second settler queue behind the first.
bool ChargeCell::settle_retained(uint64_t retained, uint64_t unmapped, uint8_t phase, bool release_all) {
  PoisonGuard g(mutex_);
  cv_.wait(g.lock(), [&] { return state_.phase != ChargePhase::Settling; });
  if (ChargePhase::is_final(state_.phase)) return false;
  state_.phase = ChargePhase::Settling;

  uint64_t keep_lease = state_.lease_charge, keep_quota = state_.quota_charge, free_lease = 0, free_quota = 0;
  // With charges of 100 on the lease and 60 on the quota, retained 80 keeps 80 and 60 and frees 20
  // and 0. Without release_all both charges are kept whole, whatever retained says.
  if (release_all) {
    keep_lease = std::min(retained, state_.lease_charge);
    free_lease = state_.lease_charge - keep_lease;
    keep_quota = std::min(retained, state_.quota_charge);
    free_quota = state_.quota_charge - keep_quota;
  }
  std::optional<ProcessQuotaLease> quota = std::exchange(state_.quota_lease, std::nullopt);
  std::optional<MemoryLease> memory = std::exchange(state_.memory_lease, std::nullopt);
  g.lock().unlock();

  // The freed bytes go back without the cell's lock held.
  if (quota) quota->give_back(free_quota);
  if (memory) memory->give_back(free_lease);

  g.lock().lock();
  state_.quota_lease.reset();
  // Moving the lease into the state leaves the local one with 0 bytes, so the reset below returns
  // nothing. When nothing is kept, that reset destroys the lease and gives back whatever it still
  // holds.
  if (keep_quota > 0) state_.quota_lease = std::move(quota);
  quota.reset();
  state_.memory_lease.reset();
  if (keep_lease > 0) state_.memory_lease = std::move(memory);
  memory.reset();
  state_.quota_charge = keep_quota;
  state_.lease_charge = keep_lease;
  state_.mapped_bytes = lowered(state_.mapped_bytes, unmapped);
  // Cap and mark can fall but not rise: cap 100 and mark 30 with retained 40 become 40 and 30.
  if (release_all || retained > 0) {
    if (state_.retained_cap) state_.retained_cap = std::min(retained, *state_.retained_cap);
    state_.retained_mark = std::min(retained, state_.retained_mark);
  }
  state_.phase = phase;
  // Stored after the books are written, because is_final() is read without the cell's mutex.
  if (ChargePhase::is_final(phase)) final_.store(true, std::memory_order_release);
  cv_.notify_all();
  return keep_lease != 0 || keep_quota != 0 || retained != 0;
}

// ---- SettlementBook ----

void SettlementBook::enter_live(const AllocationIdentity& id, const std::shared_ptr<ChargeCell>& cell) {
  PoisonGuard g(mutex_);
  live_.insert_or_assign(id, cell);
}

bool SettlementBook::is_live(const AllocationIdentity& id) const {
  PoisonGuard g(mutex_);
  // Tests the key alone: the weak pointer behind it may already have expired.
  return live_.contains(id);
}

std::shared_ptr<ChargeCell> SettlementBook::retained(const AllocationIdentity& id) const {
  PoisonGuard g(mutex_);
  auto it = retained_.find(id);
  return it == retained_.end() ? nullptr : it->second;
}

// ---- AllocationSettlementToken ----

void AllocationSettlementToken::settle_verified(SettlementBook& book, const std::shared_ptr<ChargeCell>& cell,
                                                const AllocationReleaseOutcome& outcome) {
  const AllocationIdentity id = cell->snapshot().identity;
  const SettleArgs a = settle_args(outcome);
  const bool holds = cell->settle_retained(a.retained, a.unmapped, a.phase, a.release_all);
  std::shared_ptr<ChargeCell> replaced;  // released after the book's lock
  {
    PoisonGuard g(book.mutex_);
    book.live_.erase(id);
    if (holds) {
      auto [it, inserted] = book.retained_.try_emplace(id, cell);
      if (!inserted) replaced = std::exchange(it->second, cell);
    } else if (auto it = book.retained_.find(id); it != book.retained_.end()) {
      replaced = std::move(it->second);
      book.retained_.erase(it);
    }
  }
}

AllocationSettlementToken::~AllocationSettlementToken() {
  if (!cell_) return;
  // fetch_sub returns the count before the decrement, so 1 means this was the last token.
  if (cell_->live_tokens_.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
  if (ChargePhase::is_final(cell_->snapshot().phase)) return;
  {
    PoisonGuard g(cell_->mutex_);
    // Held and HeldAfterFailure lie above Settling and stay as they are, so a recorded failure is
    // not overwritten.
    if (cell_->state_.phase <= ChargePhase::Settling) {
      cell_->state_.phase = ChargePhase::Held;
      cell_->cv_.notify_all();
    }
  }
  if (cell_->is_final()) return;
  const AllocationIdentity id = cell_->snapshot().identity;
  std::shared_ptr<ChargeCell> replaced;
  // Without a book nothing retains the held cell; when its last reference goes, its destructor
  // keeps the leases booked.
  if (book_) {
    PoisonGuard g(book_->mutex_);
    // Checked again under the book's mutex: settle_verified makes the cell final before it takes
    // this mutex, so either the change is seen here or that call runs afterwards and corrects the
    // entry.
    if (!cell_->is_final()) {
      book_->live_.erase(id);
      auto [it, inserted] = book_->retained_.try_emplace(id, cell_);
      if (!inserted) replaced = std::exchange(it->second, cell_);
    }
  }
}

// ---- ManagedAllocation ----

ManagedAllocation::~ManagedAllocation() {
  if (!allocation_ || !allocation_->holds()) return;
  OwningAllocation owning = std::move(*allocation_);
  allocation_.reset();
  // Read before prepare_release consumes the allocation; the failure path below needs them to
  // describe the block.
  const uint64_t length = owning.len();
  void* const block = owning.as_ptr();
  const uint64_t alignment = owning.alignment();
  const auto& cell = token_.cell();
  SettlementBook* book = token_.book().get();

  auto prepared = std::move(owning).prepare_release();
  if (prepared) {
    const AllocationReleaseOutcome outcome = std::move(*prepared).quarantine(ReleaseCause::OwnerDropped);
    // The token member is destroyed after this body, so its destructor finds the phase that this
    // settlement wrote.
    if (book && cell) AllocationSettlementToken::settle_verified(*book, cell, outcome);
    return;
  }
  auto [error, back] = std::move(prepared.error()).into_parts();
  // A failed mechanism is reported as Stranded, which settle_args turns into HeldAfterFailure with
  // the charge still booked.
  const bool failed = error.is<tarnel_memory_api::BindingError::MechanismFailed>();
  const AllocationReleaseOutcome outcome = AllocationReleaseOutcome::held(
      failed ? AllocationReleaseOutcome::Stranded : AllocationReleaseOutcome::Quarantined, block, length, alignment,
      failed ? ReleaseCause::MechanismFailed : ReleaseCause::OwnerDropped);
  if (book && cell) AllocationSettlementToken::settle_verified(*book, cell, outcome);
  // `back` is destroyed here: it parks the block itself if its release can be
  // verified after all.
}

}  // namespace tarnel_memory_governor
