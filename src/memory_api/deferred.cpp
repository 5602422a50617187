/*
 * Carries an allocation from its owner to a verified release, or into quarantine when the release
 * is not completed. Preparing checks the allocation under the mechanism's lock, removes its record
 * and yields an armed release object; parking that object moves the block into the quarantine and
 * lowers the counts raised before. The owning handle drives both steps: its destructor prepares
 * and parks at once, while an explicit release first requires that no borrows remain. Ownership
 * travels by move throughout, and a refused explicit step returns the allocation inside its error.
 */
#include "memory_api/deferred.h"

#include "ir/fault.h"

namespace tarnel_memory_api {

namespace {

constexpr const char* kPreparing = "preparing explicit release";
constexpr const char* kConsumed = "an owning allocation holds its allocation until it is consumed";

}  // namespace

// The checks run from the mechanism to the single block: poisoned lock, failed or retired phase,
// binding identity, then the record. Nothing is changed until all of them pass, so a refusal
// leaves the records and counts as they were.
std::expected<PreparedAllocationRelease, ExplicitReleaseError> MemoryBinding::prepare_release(
    BoundAllocation allocation) const {
  if (!mechanism) tarnel_ir::fault("a memory binding has no allocation mechanism");
  MechanismEntry& entry = *mechanism;
  // Moves the allocation into the error, so it may run once only and the allocation must not be
  // read afterwards. Arguments that copy from the allocation are complete before the move happens.
  auto refuse = [&](BindingError error) {
    return std::unexpected(ExplicitReleaseError{std::move(error), std::move(allocation), std::nullopt});
  };

  PoisonGuard g(entry.mutex_);
  if (g.poisoned()) {
    g.lock().unlock();
    return refuse(BindingError::StatePoisoned{kPreparing});
  }
  MechanismEntry::State& st = entry.state_;
  if (st.phase == MechanismEntry::Failed) {
    // The shared reason is copied while the lock is still held, since it belongs to the guarded
    // state. The code and class used below are set at construction and can be read after
    // unlocking.
    auto reason = st.failure_reason ? st.failure_reason
                                    : std::make_shared<const std::string>("provider did not supply a reason");
    g.lock().unlock();
    return refuse(BindingError::MechanismFailed{std::move(reason), entry.code_, entry.class_});
  }
  if (st.phase >= MechanismEntry::Retired) {
    g.lock().unlock();
    return refuse(BindingError::MechanismRetired{entry.identity_, kPreparing});
  }
  if (!(identity == allocation.identity.binding)) {
    g.lock().unlock();
    return refuse(BindingError::BindingMismatch{identity.owner, allocation.identity.binding.owner});
  }
  auto it = st.records.find(allocation.identity.generation);
  if (it == st.records.end() || !allocation.matches_record(it->second)) {
    g.lock().unlock();
    return refuse(BindingError::RecordMismatch{allocation.identity});
  }
  // Erasing the record and raising both counts happen under one lock, so whoever holds that lock
  // sees the block either as a live record or as a prepared release. With the record gone, a
  // second attempt for the same generation ends in RecordMismatch.
  st.records.erase(it);
  ++st.prepared;
  entry.raise_pending();
  g.lock().unlock();

  // Takes the last four of the six trailing values, from the binding that performs the release and
  // not from the allocation's own copy.
  const std::array<uint64_t, 4> trailing{identity.trailing[2], identity.trailing[3], identity.trailing[4],
                                         identity.trailing[5]};
  return PreparedAllocationRelease(allocation.identity, std::move(allocation.binding), allocation.block,
                                   allocation.length, allocation.alignment, entry.allocator_, trailing, mechanism);
}

// ---- PreparedAllocationRelease ----

PreparedAllocationRelease::PreparedAllocationRelease(AllocationIdentity identity, MemoryBinding binding, void* block,
                                                     uint64_t length, uint64_t alignment,
                                                     std::shared_ptr<DeviceAllocator> allocator,
                                                     std::array<uint64_t, 4> releasing_trailing,
                                                     std::shared_ptr<MechanismEntry> pending)
    : identity_(identity),
      binding_(std::move(binding)),
      block_(block),
      length_(length),
      alignment_(alignment),
      allocator_(std::move(allocator)),
      releasing_trailing_(releasing_trailing),
      pending_(std::move(pending)) {}

// Disarming the source leaves one object responsible for the block. Otherwise both destructors
// would park it and lower the counts twice for one preparation.
PreparedAllocationRelease::PreparedAllocationRelease(PreparedAllocationRelease&& other) noexcept
    : identity_(other.identity_),
      binding_(std::move(other.binding_)),
      block_(other.block_),
      length_(other.length_),
      alignment_(other.alignment_),
      allocator_(std::move(other.allocator_)),
      releasing_trailing_(other.releasing_trailing_),
      pending_(std::move(other.pending_)),
      armed_(std::exchange(other.armed_, false)) {}

PreparedAllocationRelease& PreparedAllocationRelease::operator=(PreparedAllocationRelease&& other) noexcept {
  if (this != &other) {
    // The release held so far is parked before its fields are overwritten; otherwise its block
    // would be recorded nowhere and its counts would stay raised. The self-assignment test keeps
    // an object from parking its own block here.
    if (armed_) park(ReleaseCause::PreparedDropped);
    identity_ = other.identity_;
    binding_ = std::move(other.binding_);
    block_ = other.block_;
    length_ = other.length_;
    alignment_ = other.alignment_;
    allocator_ = std::move(other.allocator_);
    releasing_trailing_ = other.releasing_trailing_;
    pending_ = std::move(other.pending_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

PreparedAllocationRelease::~PreparedAllocationRelease() {
  if (armed_) park(ReleaseCause::PreparedDropped);
}

AllocationReleaseOutcome PreparedAllocationRelease::quarantine(ReleaseCause cause) && {
  // Faults on an object that was already parked or moved from, as neither has a block left to
  // account for.
  if (!armed_) tarnel_ir::fault("a prepared allocation release was already carried out");
  return park(cause);
}

// Frees nothing: the block is handed to the mechanism's quarantine and the outcome reports it as
// held. For a length of 4096, both bytes and retained_bytes are 4096 and unmapped_bytes is 0.
AllocationReleaseOutcome PreparedAllocationRelease::park(ReleaseCause cause) {
  // Cleared first, so that the destructor does not park the block a second time.
  armed_ = false;
  QuarantinedAllocation parked{block_, length_, alignment_, length_, identity_, cause,
                               AllocationReleaseOutcome::Quarantined};
  if (binding_.mechanism) binding_.mechanism->settle_quarantine(std::move(parked));
  // Settling has lowered only the count inside the locked state; the lock-free one is lowered
  // here, on the entry where preparing raised it. The reset gives up this object's claim on that
  // entry.
  if (pending_) {
    pending_->lower_pending();
    pending_.reset();
  }
  return AllocationReleaseOutcome::held(AllocationReleaseOutcome::Quarantined, block_, length_, alignment_, cause);
}

// ---- OwningAllocation ----

OwningAllocation::OwningAllocation(BoundAllocation allocation, BorrowCount borrows)
    : allocation_(std::move(allocation)), borrows_(std::move(borrows)) {
  // A missing counter is replaced by a fresh one at zero, which lets take load it without a null
  // test.
  if (!borrows_) borrows_ = std::make_shared<std::atomic<uint64_t>>(0);
}

OwningAllocation::OwningAllocation(OwningAllocation&& other) noexcept
    : allocation_(std::move(other.allocation_)), borrows_(other.borrows_) {
  // Moving from an optional leaves it engaged with a moved-from value. Without the reset the
  // source would still claim to hold an allocation, and its destructor would try to release one
  // whose mechanism pointer is gone. The counter is copied, so both handles keep a valid one.
  other.allocation_.reset();
}

OwningAllocation& OwningAllocation::operator=(OwningAllocation&& other) noexcept {
  if (this != &other) {
    // The allocation held so far is quarantined before the new one replaces it, just as if this
    // handle had been destroyed.
    drop_held();
    allocation_ = std::move(other.allocation_);
    other.allocation_.reset();
    borrows_ = other.borrows_;
  }
  return *this;
}

OwningAllocation::~OwningAllocation() { drop_held(); }

void OwningAllocation::drop_held() {
  if (!allocation_) return;
  BoundAllocation allocation = std::move(*allocation_);
  allocation_.reset();
  // Copied because the allocation, with the binding inside it, is moved into the call; the copy
  // also keeps the mechanism alive while its lock is in use.
  const MemoryBinding binding = allocation.binding;
  auto prepared = binding.prepare_release(std::move(allocation));
  // A refused preparation is dropped with the error: the block is neither
  // freed nor parked, since nothing verified that it may be.
  if (prepared) (void)std::move(*prepared).quarantine(ReleaseCause::OwnerDropped);
}

const BoundAllocation& OwningAllocation::held() const {
  if (!allocation_) tarnel_ir::fault(kConsumed);
  return *allocation_;
}

uint64_t OwningAllocation::len() const { return held().length; }
void* OwningAllocation::as_ptr() const { return held().block; }
uint64_t OwningAllocation::alignment() const { return held().alignment; }
const AllocationIdentity& OwningAllocation::identity() const { return held().identity; }

std::expected<BoundAllocation, OwningReleaseError> OwningAllocation::take() && {
  (void)held();
  const uint64_t borrows = borrows_->load(std::memory_order_acquire);
  if (borrows != 0) {
    // The identity is copied before the whole handle moves into the error. With two borrows the
    // caller gets an error reporting 2 and a handle that still holds the block, while this object
    // is left empty.
    AllocationIdentity identity = allocation_->identity;
    return std::unexpected(
        OwningReleaseError{BindingError::OutstandingBorrows{borrows, identity}, std::move(*this)});
  }
  BoundAllocation out = std::move(*allocation_);
  allocation_.reset();
  return out;
}

std::expected<PreparedAllocationRelease, OwningReleaseError> OwningAllocation::prepare_release() && {
  // Saved up front so that a refusal below can rebuild the handle around the same counter, and
  // existing borrowers stay counted.
  BorrowCount borrows = borrows_;
  auto taken = std::move(*this).take();
  // Outstanding borrows end the release here, before the mechanism is consulted; the error already
  // contains the handle.
  if (!taken) return std::unexpected(std::move(taken).error());
  const MemoryBinding binding = taken->binding;
  auto prepared = binding.prepare_release(std::move(*taken));
  if (!prepared) {
    ExplicitReleaseError& e = prepared.error();
    return std::unexpected(
        OwningReleaseError{std::move(e.error), OwningAllocation(std::move(e.allocation), std::move(borrows))});
  }
  return std::move(*prepared);
}

}  // namespace tarnel_memory_api
