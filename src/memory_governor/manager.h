// The provider-side books of a memory governor: leases, mapped growth and the
// settlement of governed allocations.
//
// A governor (not part of this library) creates these records with their
// books already made: a lease's bytes are booked before it is handed out, a
// grant's reservation, transfers, borrowed limit and capacity token are in
// place, and a charge cell starts live in its book's `live` map. The
// operations here only unwind those books: destroying a lease returns its
// bytes, a grant commits or rolls back, and a release outcome decides whether
// a charge is released or stays booked. Accounting fails closed: whatever
// cannot be verified stays booked.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "memory_api/allocator.h"
#include "memory_api/binding.h"
#include "memory_api/deferred.h"
#include "memory_api/error.h"
#include "memory_api/poison_lock.h"

namespace tarnel_memory_governor {

using tarnel_memory_api::AllocationIdentity;
using tarnel_memory_api::AllocationReleaseOutcome;
using tarnel_memory_api::MemoryError;
using tarnel_memory_api::MemoryResult;
using tarnel_memory_api::OwningAllocation;
using tarnel_memory_api::PoisonGuard;
using tarnel_memory_api::PoisonMutex;
using tarnel_memory_api::Tier;

inline constexpr size_t kTierCount = 3;
inline size_t tier_slot(Tier t) { return static_cast<size_t>(t); }
// A book lowered by more than it holds stays at zero.
inline uint64_t lowered(uint64_t old, uint64_t n) { return old >= n ? old - n : 0; }

// ---- Leases ----

// The governor's books of MemoryLeases.
class LeaseAccounting {
 public:
  virtual ~LeaseAccounting() = default;
  // Takes back bytes of a lease; called only with bytes > 0.
  virtual void release(Tier tier, uint64_t bytes) = 0;
};

// Bytes booked with some books of one tier. Moving the lease carries the bytes;
// destroying it gives back what it still holds through Books::*GiveBack.
template <class Books, void (Books::*GiveBack)(Tier, uint64_t)>
class TierLease {
 public:
  TierLease(std::shared_ptr<Books> books, uint64_t bytes, Tier tier)
      : books_(std::move(books)), bytes_(bytes), tier_(tier) {}
  TierLease(TierLease&& other) noexcept
      : books_(std::move(other.books_)), bytes_(std::exchange(other.bytes_, 0)), tier_(other.tier_) {}
  TierLease& operator=(TierLease&& other) noexcept {
    if (this != &other) {
      release_all();
      books_ = std::move(other.books_);
      bytes_ = std::exchange(other.bytes_, 0);
      tier_ = other.tier_;
    }
    return *this;
  }
  ~TierLease() { release_all(); }

  uint64_t bytes() const { return bytes_; }
  Tier tier() const { return tier_; }
  // Returns min(n, bytes) to the books now and keeps the rest.
  void give_back(uint64_t n) {
    const uint64_t give = std::min(n, bytes_);
    if (give == 0 || !books_) return;
    ((*books_).*GiveBack)(tier_, give);
    bytes_ -= give;
  }

 protected:
  const std::shared_ptr<Books>& books() const { return books_; }
  // Returns everything still held; without books the bytes are simply dropped.
  void release_all() {
    if (bytes_ != 0 && books_) ((*books_).*GiveBack)(tier_, bytes_);
    bytes_ = 0;
  }

 private:

  std::shared_ptr<Books> books_;
  uint64_t bytes_;
  Tier tier_;
};

// Bytes booked with the governor's lease accounting.
class MemoryLease : public TierLease<LeaseAccounting, &LeaseAccounting::release> {
 public:
  using TierLease::TierLease;
  const std::shared_ptr<LeaseAccounting>& accounting() const { return books(); }
};

// Leased bytes per tier, each tier behind its own lock.
class ProcessQuota {
 public:
  uint64_t leased(Tier tier) const;
  // Fails with "process quota overflow" when the count would pass 2^64 - 1.
  MemoryResult<void> book(Tier tier, uint64_t bytes);
  // Lowers the count by bytes, stopping at 0.
  void lower(Tier tier, uint64_t bytes);

 private:
  struct TierBook {
    mutable PoisonMutex mutex;
    uint64_t leased = 0;
  };
  std::array<TierBook, kTierCount> tiers_;
};

class ProcessQuotaLease : public TierLease<ProcessQuota, &ProcessQuota::lower> {
 public:
  using TierLease::TierLease;
  const std::shared_ptr<ProcessQuota>& quota() const { return books(); }
};

// Physical capacity per tier and the mapped limit that grants borrowed from
// the shared pool.
class LeaseLedger {
 public:
  uint64_t physical(Tier tier) const { return tiers_[tier_slot(tier)].physical.load(std::memory_order_acquire); }
  uint64_t borrowed() const { return borrowed_.load(std::memory_order_acquire); }
  void add_physical(Tier tier, uint64_t bytes);
  // Both lower by bytes, stopping at 0.
  void lower_physical(Tier tier, uint64_t bytes);
  void add_borrowed(uint64_t bytes) { borrowed_.fetch_add(bytes, std::memory_order_acq_rel); }
  void lower_borrowed(uint64_t bytes);

 private:
  struct TierBook {
    PoisonMutex mutex;
    std::atomic<uint64_t> physical{0};
  };
  std::array<TierBook, kTierCount> tiers_;
  std::atomic<uint64_t> borrowed_{0};
};

class MappedPhysicalCapacityToken : public TierLease<LeaseLedger, &LeaseLedger::lower_physical> {
 public:
  using TierLease::TierLease;
  // Lowers the ledger's physical count for the tier by the token's bytes.
  void give_back() { release_all(); }
};

// ---- Mapped allowances and growth ----

class MappedAllowanceAccounting {
 public:
  virtual ~MappedAllowanceAccounting() = default;
  // Told the final limit of an allowance when its last handle goes.
  virtual void allowance_closed(Tier tier, uint64_t limit) = 0;
};

struct MappedAllowanceInner {
  MappedAllowanceInner(Tier t, std::shared_ptr<MappedAllowanceAccounting> acc) : tier(t), accounting(std::move(acc)) {}
  ~MappedAllowanceInner();
  MappedAllowanceInner(const MappedAllowanceInner&) = delete;
  MappedAllowanceInner& operator=(const MappedAllowanceInner&) = delete;

  mutable PoisonMutex mutex;
  uint64_t limit = 0;     // bytes the requester may have mapped
  uint64_t mapped = 0;    // bytes attributed to it
  uint64_t reserved = 0;  // bytes of live growth reservations against it
  const Tier tier;
  std::shared_ptr<MappedAllowanceAccounting> accounting;
};

// A requester's limit for memory-mapped bytes; a shared handle.
class MappedAllowance {
 public:
  struct Counts {
    uint64_t limit = 0, mapped = 0, reserved = 0;
    bool operator==(const Counts&) const = default;
  };

  static MappedAllowance create(Tier tier, std::shared_ptr<MappedAllowanceAccounting> accounting, Counts counts);

  Counts counts() const;
  Tier tier() const { return inner_->tier; }
  const std::shared_ptr<MappedAllowanceInner>& inner() const { return inner_; }

  // Moves bytes from the reservation into the mapped attribution.
  MemoryResult<void> map_reserved(uint64_t bytes) const;
  MemoryResult<void> add_limit_transferred(uint64_t bytes) const;
  MemoryResult<void> subtract_limit_transferred(uint64_t bytes) const;
  // Lowers `reserved` by bytes, stopping at 0.
  void lower_reserved(uint64_t bytes) const;

 private:
  explicit MappedAllowance(std::shared_ptr<MappedAllowanceInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<MappedAllowanceInner> inner_;
};

class MappedGrowthOperationGuard;

struct MappedGrowthAuthorityInner {
  explicit MappedGrowthAuthorityInner(std::shared_ptr<LeaseLedger> l) : ledger(std::move(l)) {}

  std::shared_ptr<LeaseLedger> ledger;
  PoisonMutex queue_mutex;
  bool in_flight = false;  // under queue_mutex
  std::condition_variable queue_cv;
  std::atomic<uint64_t> committed_transfer_bytes{0};
  std::atomic<uint64_t> rollbacks{0};
  std::atomic<uint64_t> rollback_events{0};

  // Waits until no growth operation is in flight and starts one.
  static MappedGrowthOperationGuard begin_operation(const std::shared_ptr<MappedGrowthAuthorityInner>& authority);
  bool operation_in_flight();
};

// Stands for the one growth operation in flight; destroying it ends the
// operation and wakes the waiters.
class MappedGrowthOperationGuard {
 public:
  explicit MappedGrowthOperationGuard(std::shared_ptr<MappedGrowthAuthorityInner> authority)
      : authority_(std::move(authority)) {}
  MappedGrowthOperationGuard(MappedGrowthOperationGuard&& other) noexcept = default;
  MappedGrowthOperationGuard& operator=(MappedGrowthOperationGuard&&) = delete;
  ~MappedGrowthOperationGuard();

 private:
  std::shared_ptr<MappedGrowthAuthorityInner> authority_;
};

// Permission to grow mapped memory by a reserved amount, committed at the
// actual size or rolled back (also when destroyed while live).
class MappedGrowthGrant {
 public:
  struct Transfer {
    MappedAllowance victim;
    uint64_t bytes;
  };

  MappedGrowthGrant(std::vector<Transfer> transfers, MappedPhysicalCapacityToken token,
                    std::shared_ptr<MappedGrowthAuthorityInner> authority, MappedAllowance allowance, uint64_t reserved,
                    uint64_t borrowed, std::optional<MappedGrowthOperationGuard> guard);
  // A moved-from grant is not live and rolls nothing back.
  MappedGrowthGrant(MappedGrowthGrant&& other) noexcept;
  MappedGrowthGrant& operator=(MappedGrowthGrant&&) = delete;
  ~MappedGrowthGrant() { rollback(); }

  // Shrinks the grant to the bytes actually committed, handing the excess back
  // to the victims (most recent transfer first) and then to the borrowed pool.
  MemoryResult<void> reduce_to_actual(uint64_t actual);
  static MemoryResult<void> commit_bytes(MappedGrowthGrant grant, uint64_t actual);
  // Undoes everything the grant still holds; errors are discarded.
  void rollback();

  const std::vector<Transfer>& transfers() const { return transfers_; }
  uint64_t reserved() const { return reserved_; }
  uint64_t borrowed() const { return borrowed_; }
  uint64_t transferred() const { return transferred_; }
  bool live() const { return live_; }

 private:
  std::vector<Transfer> transfers_;
  MappedPhysicalCapacityToken token_;
  std::shared_ptr<MappedGrowthAuthorityInner> authority_;
  MappedAllowance allowance_;
  uint64_t reserved_;
  uint64_t borrowed_;
  uint64_t transferred_ = 0;
  std::optional<MappedGrowthOperationGuard> guard_;
  bool live_ = true;
};

// ---- Charges and settlement ----

struct ChargePhase {
  enum : uint8_t { Settling = 3, Held = 4, HeldAfterFailure = 5, Settled = 6, SettledStranded = 7 };
  static bool is_final(uint8_t p) { return p == Settled || p == SettledStranded; }
};

// What a charge record and its snapshot both carry.
struct ChargeBooks {
  uint8_t phase = 0;  // 0..2 live
  AllocationIdentity identity;
  uint64_t lease_charge = 0;
  uint64_t quota_charge = 0;
  std::optional<uint64_t> retained_cap;
  uint64_t retained_mark = 0;
  uint64_t mapped_bytes = 0;
  std::shared_ptr<const std::string> label;
  std::shared_ptr<const std::string> owner_label;
};

struct ChargeState : ChargeBooks {
  std::optional<ProcessQuotaLease> quota_lease;
  std::optional<MemoryLease> memory_lease;
};

// A copy of a charge record; leases are described by the bytes they hold.
struct ManagedAllocationSnapshot : ChargeBooks {
  std::optional<uint64_t> quota_lease_bytes;
  std::optional<uint64_t> memory_lease_bytes;
};

// The charge of one governed allocation, shared by the tokens that may settle
// it and by the book.
class ChargeCell {
 public:
  ChargeCell(ChargeState state, uint64_t live_tokens) : state_(std::move(state)), live_tokens_(live_tokens) {}
  // An unsettled charge keeps its leases booked for the life of the process.
  ~ChargeCell();
  ChargeCell(const ChargeCell&) = delete;
  ChargeCell& operator=(const ChargeCell&) = delete;

  ManagedAllocationSnapshot snapshot() const;
  // Keeps `retained` bytes of each charge (all of them without release_all),
  // gives the rest back and moves to `phase`. True while the cell still holds
  // a charge or retains bytes.
  bool settle_retained(uint64_t retained, uint64_t unmapped, uint8_t phase, bool release_all);

  bool is_final() const { return final_.load(std::memory_order_acquire); }
  uint64_t live_tokens() const { return live_tokens_.load(std::memory_order_acquire); }

 private:
  friend class AllocationSettlementToken;

  mutable PoisonMutex mutex_;
  ChargeState state_;
  std::atomic<uint64_t> live_tokens_;
  std::condition_variable cv_;
  std::atomic<bool> final_{false};
};

class SettlementBook {
 public:
  explicit SettlementBook(std::shared_ptr<ProcessQuota> quota) : quota_(std::move(quota)) {}

  const std::shared_ptr<ProcessQuota>& quota() const { return quota_; }
  // The issuing side enters every new charge here.
  void enter_live(const AllocationIdentity& id, const std::shared_ptr<ChargeCell>& cell);
  bool is_live(const AllocationIdentity& id) const;
  std::shared_ptr<ChargeCell> retained(const AllocationIdentity& id) const;

 private:
  friend class AllocationSettlementToken;

  std::shared_ptr<ProcessQuota> quota_;
  mutable PoisonMutex mutex_;
  std::unordered_map<AllocationIdentity, std::weak_ptr<ChargeCell>> live_;
  std::unordered_map<AllocationIdentity, std::shared_ptr<ChargeCell>> retained_;
};

// One holder's right to settle a charge. The cell's live-token count already
// counts it when it is created. Losing the last token of an unsettled charge
// holds the charge and moves it to the book's `retained` map.
class AllocationSettlementToken {
 public:
  AllocationSettlementToken(std::shared_ptr<SettlementBook> book, std::shared_ptr<ChargeCell> cell)
      : book_(std::move(book)), cell_(std::move(cell)) {}
  AllocationSettlementToken(AllocationSettlementToken&&) noexcept = default;
  AllocationSettlementToken& operator=(AllocationSettlementToken&&) = delete;
  ~AllocationSettlementToken();

  // Turns a verified release outcome into the release or the retention of the
  // charged bytes.
  static void settle_verified(SettlementBook& book, const std::shared_ptr<ChargeCell>& cell,
                              const AllocationReleaseOutcome& outcome);

  const std::shared_ptr<SettlementBook>& book() const { return book_; }
  const std::shared_ptr<ChargeCell>& cell() const { return cell_; }

 private:
  std::shared_ptr<SettlementBook> book_;
  std::shared_ptr<ChargeCell> cell_;
};

// A governed allocation. Destroying it never frees the block: the release is
// verified and the block parked in quarantine, and the charge is settled from
// that outcome.
class ManagedAllocation {
 public:
  ManagedAllocation(AllocationSettlementToken token, OwningAllocation allocation)
      : token_(std::move(token)), allocation_(std::move(allocation)) {}
  ManagedAllocation(ManagedAllocation&&) noexcept = default;
  ManagedAllocation& operator=(ManagedAllocation&&) = delete;
  ~ManagedAllocation();

  const AllocationSettlementToken& token() const { return token_; }
  const std::optional<OwningAllocation>& allocation() const { return allocation_; }
  std::optional<OwningAllocation> take_allocation() { return std::exchange(allocation_, std::nullopt); }

 private:
  AllocationSettlementToken token_;
  std::optional<OwningAllocation> allocation_;
};

}  // namespace tarnel_memory_governor
