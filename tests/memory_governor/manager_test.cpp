// The governor's books on the provider side: leases, mapped growth grants and
// the settlement of governed allocations by release outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "memory_governor/manager.h"

namespace tarnel_memory_governor {
namespace {

using tarnel_memory_api::AllocationRecord;
using tarnel_memory_api::BindingIdentity;
using tarnel_memory_api::BoundAllocation;
using tarnel_memory_api::MechanismEntry;
using tarnel_memory_api::MemoryBinding;
using tarnel_memory_api::ReleaseCause;

// Checks the books kept for governed memory, from single leases up to whole allocations. Leases
// and allowances report to RecordingAccounting when they end; it locks its lists because one test
// settles from several threads. Growth grants move limits between allowances and either commit or
// put everything back. Charges start live in a settlement book, and the outcome of a release
// decides whether their bytes are freed or stay held in the book's retained part. The
// managed-allocation tests join both sides: destroying the allocation runs the mechanism's release
// and then settles the charge.
struct RecordingAccounting final : LeaseAccounting, MappedAllowanceAccounting {
  std::mutex mutex;
  std::vector<std::pair<Tier, uint64_t>> released, closed;
  void release(Tier tier, uint64_t bytes) override {
    std::lock_guard<std::mutex> l(mutex);
    released.emplace_back(tier, bytes);
  }
  void allowance_closed(Tier tier, uint64_t limit) override {
    std::lock_guard<std::mutex> l(mutex);
    closed.emplace_back(tier, limit);
  }
  uint64_t released_total() {
    std::lock_guard<std::mutex> l(mutex);
    uint64_t sum = 0;
    for (auto [t, b] : released) sum += b;
    return sum;
  }
};

TEST(LeaseTest, DestroyingALeaseReturnsWhatItHolds) {
  // A lease of zero bytes has nothing to return, so the accounting must not be called at all.
  auto acc = std::make_shared<RecordingAccounting>();
  { MemoryLease empty(acc, 0, Tier::Host); }
  EXPECT_TRUE(acc->released.empty());
  {
    MemoryLease lease(acc, 4096, Tier::Host);
    MemoryLease moved = std::move(lease);  // only the live one gives back
  }
  ASSERT_EQ(acc->released.size(), 1u);
  EXPECT_EQ(acc->released[0], (std::pair<Tier, uint64_t>{Tier::Host, 4096}));

  auto quota = std::make_shared<ProcessQuota>();
  ASSERT_TRUE(quota->book(Tier::Device, 1000).has_value());
  {
    ProcessQuotaLease lease(quota, 1500, Tier::Device);  // more than booked: stops at 0
    // Both sides fall by 200: the quota from 1000 to 800, the lease from 1500 to 1300. Destruction
    // then returns 1300 against 800, and the quota stops at 0 instead of wrapping.
    lease.give_back(200);
    EXPECT_EQ(quota->leased(Tier::Device), 800u);
    EXPECT_EQ(lease.bytes(), 1300u);
  }
  EXPECT_EQ(quota->leased(Tier::Device), 0u);
  // Tiers are counted separately, so Host starts at 0 and can be booked up to the maximum. One
  // more byte has to be refused, not wrapped.
  ASSERT_TRUE(quota->book(Tier::Host, UINT64_MAX).has_value());
  const auto over = quota->book(Tier::Host, 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().message().ends_with("overflow"));
}

TEST(MappedAllowanceTest, ErrorsAndTheirTexts) {
  auto acc = std::make_shared<RecordingAccounting>();
  struct Case {
    MappedAllowance::Counts start;
    int op;  // 0 map_reserved, 1 add_limit_transferred, 2 subtract_limit_transferred
    uint64_t bytes;
    const char* error;  // nullptr: succeeds
    MappedAllowance::Counts end;
  };
  // The counts are limit, mapped and reserved, in that order. Mapping 60 of 100 reserved bytes
  // gives 60 mapped and 40 reserved, and leaves the limit alone; a transfer changes the limit
  // alone. A refused call changes nothing except in the mapped overflow case, where the
  // reservation has already dropped from 50 to 40 when the addition fails.
  const Case cases[] = {
      {{10, 0, 100}, 0, 60, nullptr, {10, 60, 40}},
      {{10, 0, 50}, 0, 60, "cannot reserve 60 bytes of host memory: mapped growth commit exceeds its live reservation",
       {10, 0, 50}},
      {{10, UINT64_MAX - 5, 50}, 0, 10,
       "cannot reserve 10 bytes of host memory: mapped growth commit overflows mapped attribution",
       {10, UINT64_MAX - 5, 40}},  // the reservation stays consumed
      {{UINT64_MAX - 1, 0, 0}, 1, 2,
       "cannot reserve 2 bytes of host memory: mapped allowance transfer overflows the requester limit",
       {UINT64_MAX - 1, 0, 0}},
      {{5, 0, 0}, 2, 6, "cannot reserve 6 bytes of host memory: mapped allowance transfer exceeds the victim limit",
       {5, 0, 0}},
      {{5, 0, 0}, 2, 5, nullptr, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto a = MappedAllowance::create(Tier::Host, acc, c.start);
    const auto r = c.op == 0 ? a.map_reserved(c.bytes)
                   : c.op == 1 ? a.add_limit_transferred(c.bytes)
                               : a.subtract_limit_transferred(c.bytes);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_TRUE(r.has_value());
    }
    EXPECT_EQ(a.counts(), c.end) << (c.error ? c.error : "ok");
  }
  // The allowances of the loop also reported their closing, so the list is emptied to leave only
  // the next one.
  acc->closed.clear();
  { auto a = MappedAllowance::create(Tier::Disk, acc, {77, 0, 0}); }
  ASSERT_EQ(acc->closed.size(), 1u);
  EXPECT_EQ(acc->closed[0], (std::pair<Tier, uint64_t>{Tier::Disk, 77}));
}

// A requester whose grant reserved 1,000 bytes, moved 300 from A and then 200
// from B, and borrowed 100 from the pool; 50 more reserved and 20 more
// borrowed belong to others.
struct GrowthFixture {
  std::shared_ptr<RecordingAccounting> acc = std::make_shared<RecordingAccounting>();
  std::shared_ptr<LeaseLedger> ledger = std::make_shared<LeaseLedger>();
  std::shared_ptr<MappedGrowthAuthorityInner> authority = std::make_shared<MappedGrowthAuthorityInner>(ledger);
  // The limit of 1600 is the sum of the reserved, transferred and borrowed bytes. The reservation
  // of 1050 includes 50 bytes that the grant must leave alone.
  MappedAllowance requester = MappedAllowance::create(Tier::Host, acc, {1000 + 300 + 200 + 100, 0, 1050});
  // The victims start with their limits already lowered, from 1000 to 700 here and to 800 below,
  // so a full rollback brings both back to 1000.
  MappedAllowance a = MappedAllowance::create(Tier::Host, acc, {700, 0, 0});
  MappedAllowance b = MappedAllowance::create(Tier::Host, acc, {800, 0, 0});

  // Call this once per fixture: it adds to the ledger each time, and a second call would wait for
  // the first grant's operation to end. The ledger gets 120 borrowed bytes, of which the grant
  // owns 100.
  MappedGrowthGrant grant() {
    ledger->add_borrowed(120);
    ledger->add_physical(Tier::Host, 1000);
    return MappedGrowthGrant({{a, 300}, {b, 200}}, MappedPhysicalCapacityToken(ledger, 1000, Tier::Host), authority,
                             requester, 1000, 100, MappedGrowthAuthorityInner::begin_operation(authority));
  }
};

TEST(MappedGrowthGrantTest, ReduceToActualGivesBackNewestTransfersFirst) {
  struct Case {
    uint64_t actual;
    uint64_t requester_limit, requester_reserved, a_limit, b_limit, borrowed, reserved, transferred;
    size_t transfers;
  };
  // The excess goes back in a fixed order: B's transfer, A's transfer, the pool loan, then plain
  // reservation. For 950, 50 bytes return to B, whose limit rises from 800 to 850. For 450 the
  // excess is 550: 200 to B, 300 to A and 50 to the pool, so borrowed falls from 120 to 70. For 0
  // the last 400 bytes lower only the reservation, and the requester's limit stops at 1600 - 600 =
  // 1000.
  const Case cases[] = {
      {1000, 1600, 1050, 700, 800, 120, 1000, 500, 2},
      {950, 1550, 1000, 700, 850, 120, 950, 450, 2},
      {800, 1400, 850, 700, 1000, 120, 800, 300, 1},
      {500, 1100, 550, 1000, 1000, 120, 500, 0, 0},
      {450, 1050, 500, 1000, 1000, 70, 450, 0, 0},
      {0, 1000, 50, 1000, 1000, 20, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actual);
    GrowthFixture f;
    auto g = f.grant();
    ASSERT_TRUE(g.reduce_to_actual(c.actual).has_value());
    EXPECT_EQ(f.requester.counts(), (MappedAllowance::Counts{c.requester_limit, 0, c.requester_reserved}));
    EXPECT_EQ(f.a.counts().limit, c.a_limit);
    EXPECT_EQ(f.b.counts().limit, c.b_limit);
    EXPECT_EQ(f.ledger->borrowed(), c.borrowed);
    EXPECT_EQ(g.reserved(), c.reserved);
    EXPECT_EQ(g.transferred(), c.transferred);
    EXPECT_EQ(g.transfers().size(), c.transfers);
    // The ledger's figure includes the 20 bytes borrowed by others, which are not part of the
    // grant.
    EXPECT_EQ(g.borrowed(), c.borrowed - 20);
  }
}

TEST(MappedGrowthGrantTest, ReducingAboveTheReservationChangesNothing) {
  GrowthFixture f;
  auto g = f.grant();
  // One byte above the reservation. The check has to come before any transfer is returned, so the
  // counts and both transfers are still complete afterwards.
  auto r = g.reduce_to_actual(1001);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "cannot reserve 1001 bytes of device memory: allocator committed more mapped bytes than the live growth "
            "grant");
  EXPECT_EQ(f.requester.counts(), (MappedAllowance::Counts{1600, 0, 1050}));
  EXPECT_EQ(g.reserved(), 1000u);
  EXPECT_EQ(g.transfers().size(), 2u);
}

TEST(MappedGrowthGrantTest, CommitKeepsTheTransfersAndEndsTheOperation) {
  GrowthFixture f;
  // Committing 950 first gives the surplus of 50 back to B, then turns the remaining reservation
  // into mapped bytes. That leaves a limit of 1550, 950 mapped and the 50 reserved bytes of
  // others.
  EXPECT_TRUE(MappedGrowthGrant::commit_bytes(f.grant(), 950).has_value());
  EXPECT_EQ(f.requester.counts(), (MappedAllowance::Counts{1550, 950, 50}));
  EXPECT_EQ(f.a.counts().limit, 700u);  // victims keep their lowered limits
  EXPECT_EQ(f.b.counts().limit, 850u);
  EXPECT_EQ(f.ledger->borrowed(), 120u);
  EXPECT_EQ(f.ledger->physical(Tier::Host), 0u);
  // 300 from A and the 150 that remain of B's transfer.
  EXPECT_EQ(f.authority->committed_transfer_bytes.load(), 450u);
  EXPECT_EQ(f.authority->rollbacks.load(), 0u);  // a committed grant does not roll back when destroyed
  EXPECT_FALSE(f.authority->operation_in_flight());
}

TEST(MappedGrowthGrantTest, FailedCommitAndRollbackRestoreEverything) {
  for (bool explicit_rollback : {false, true}) {
    SCOPED_TRACE(explicit_rollback);
    GrowthFixture f;
    if (explicit_rollback) {
      auto g = f.grant();
      g.rollback();
      EXPECT_FALSE(g.live());
      // The one rollback counted below shows that neither this call nor the grant's destructor
      // undoes the grant again. A second undo would lower the requester and raise the victims
      // twice.
      g.rollback();  // no longer live: nothing happens
    } else {
      // The commit takes over the grant, so when it fails the grant ends with it and is rolled
      // back.
      EXPECT_FALSE(MappedGrowthGrant::commit_bytes(f.grant(), 1001).has_value());
    }
    // The limit loses all 600 transferred and borrowed bytes, and the reservation falls by 1000 to
    // the 50 bytes of others.
    EXPECT_EQ(f.requester.counts(), (MappedAllowance::Counts{1000, 0, 50}));
    EXPECT_EQ(f.a.counts().limit, 1000u);
    EXPECT_EQ(f.b.counts().limit, 1000u);
    EXPECT_EQ(f.ledger->borrowed(), 20u);
    EXPECT_EQ(f.ledger->physical(Tier::Host), 0u);
    EXPECT_EQ(f.authority->rollbacks.load(), 1u);
    EXPECT_EQ(f.authority->rollback_events.load(), 1u);
    EXPECT_EQ(f.authority->committed_transfer_bytes.load(), 0u);
    EXPECT_FALSE(f.authority->operation_in_flight());
  }
}

TEST(MappedGrowthGrantTest, OneGrowthOperationAtATime) {
  GrowthFixture f;
  std::atomic<bool> second_started{false};
  // Declared outside the inner block because the join has to wait until the grant is gone. Joining
  // while the grant is alive would deadlock, as the thread waits for that grant's operation to
  // end.
  std::thread waiter;
  {
    auto g = f.grant();
    waiter = std::thread([&] {
      auto guard = MappedGrowthAuthorityInner::begin_operation(f.authority);
      second_started = true;
    });
    // Gives the thread time to reach begin_operation, so that one let through at once would have
    // set the flag by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(second_started.load());
  }  // the grant rolls back and its guard wakes the waiter
  waiter.join();
  EXPECT_TRUE(second_started.load());
}

// A charge of 4,096 lease bytes and 2,048 quota bytes whose leases hold the
// same, entered live in a book.
struct ChargeFixture {
  std::shared_ptr<RecordingAccounting> acc = std::make_shared<RecordingAccounting>();
  std::shared_ptr<ProcessQuota> quota = std::make_shared<ProcessQuota>();
  std::shared_ptr<SettlementBook> book = std::make_shared<SettlementBook>(quota);
  // Generation 42 is also the key under which the managed-allocation tests look up the parked
  // block.
  AllocationIdentity id{BindingIdentity{{1, 2}}, 42};
  std::shared_ptr<ChargeCell> cell;

  // tokens is the number of settlement tokens the cell expects to lose before it counts as
  // abandoned, so it must match the number a test creates. Phase 2 is the state before settlement.
  explicit ChargeFixture(uint8_t phase = 2, uint64_t tokens = 1) {
    (void)quota->book(Tier::Host, 2048);
    ChargeState s;
    s.phase = phase;
    s.identity = id;
    s.memory_lease.emplace(acc, 4096, Tier::Host);
    s.quota_lease.emplace(quota, 2048, Tier::Host);
    s.lease_charge = 4096;
    s.quota_charge = 2048;
    // The cap, the mark and the mapped bytes all differ from the 4096 used in most settlements, so
    // a test can tell an updated value from an untouched one.
    s.retained_cap = 5000;
    s.retained_mark = 3000;
    s.mapped_bytes = 100;
    cell = std::make_shared<ChargeCell>(std::move(s), tokens);
    book->enter_live(id, cell);
  }
  // Settles through the book without a token, so a test can settle the same cell repeatedly or
  // from several threads.
  void settle(const AllocationReleaseOutcome& o) { AllocationSettlementToken::settle_verified(*book, cell, o); }
};

// bytes and retained_bytes get the same value, which describes a release that kept the whole
// block.
AllocationReleaseOutcome outcome(uint8_t kind, uint64_t retained, uint64_t unmapped = 0) {
  AllocationReleaseOutcome o;
  o.kind = kind;
  o.bytes = retained;
  o.retained_bytes = retained;
  o.unmapped_bytes = unmapped;
  return o;
}

TEST(SettlementTest, ReleasedOutcomeFreesBothChargesInFull) {
  ChargeFixture f;
  // Reports 30 bytes unmapped, which takes the mapped bytes from 100 to 70.
  f.settle(AllocationReleaseOutcome::released(4096, 30));
  EXPECT_EQ(f.acc->released_total(), 4096u);
  EXPECT_EQ(f.quota->leased(Tier::Host), 0u);
  const auto s = f.cell->snapshot();
  EXPECT_EQ(s.phase, ChargePhase::Settled);
  // The leases are removed from the cell, not merely lowered to zero, so its destruction has
  // nothing left to return.
  EXPECT_FALSE(s.memory_lease_bytes.has_value());
  EXPECT_FALSE(s.quota_lease_bytes.has_value());
  EXPECT_EQ(s.lease_charge + s.quota_charge, 0u);
  EXPECT_EQ(s.mapped_bytes, 70u);
  EXPECT_EQ(s.retained_cap, std::optional<uint64_t>(0));
  EXPECT_EQ(s.retained_mark, 0u);
  EXPECT_TRUE(f.cell->is_final());
  EXPECT_FALSE(f.book->is_live(f.id));
  EXPECT_EQ(f.book->retained(f.id), nullptr);
}

TEST(SettlementTest, OutcomeKindDecidesThePhase) {
  struct Case { uint8_t kind; uint8_t phase; bool retained_in_book; };
  // Kind 3 settles the phase and kind 4 marks a failure; the others end as Held, even the value
  // 200. In all of these cases the cell moves from the live to the retained part of the book.
  const Case cases[] = {
      {3, ChargePhase::Settled, true},         {4, ChargePhase::HeldAfterFailure, true},
      {0, ChargePhase::Held, true},            {1, ChargePhase::Held, true},
      {2, ChargePhase::Held, true},            {5, ChargePhase::Held, true},
      {7, ChargePhase::Held, true},            {8, ChargePhase::Held, true},
      {200, ChargePhase::Held, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.kind});
    ChargeFixture f;
    f.settle(outcome(c.kind, 4096, 500));
    const auto s = f.cell->snapshot();
    EXPECT_EQ(s.phase, c.phase);
    // Nothing is released: both leases stay untouched in the cell.
    EXPECT_EQ(f.acc->released_total(), 0u);
    EXPECT_EQ(f.quota->leased(Tier::Host), 2048u);
    EXPECT_EQ(s.memory_lease_bytes, std::optional<uint64_t>(4096));
    EXPECT_EQ(s.quota_lease_bytes, std::optional<uint64_t>(2048));
    // Failures with a message report no counts.
    EXPECT_EQ(s.mapped_bytes, c.kind >= 8 ? 100u : 0u);
    EXPECT_EQ(s.retained_cap, std::optional<uint64_t>(c.kind >= 8 ? 5000 : 4096));
    EXPECT_FALSE(f.book->is_live(f.id));
    EXPECT_EQ(f.book->retained(f.id) != nullptr, c.retained_in_book);
  }
}

TEST(SettlementTest, ReleaseAllKeepsOnlyTheRetainedBytes) {
  ChargeFixture f;
  // Keeps 1000 bytes of each charge and frees the rest: 4096 - 1000 = 3096 from the lease and 2048
  // - 1000 = 1048 from the quota. The retained mark comes down from 3000 to 1000 with them.
  EXPECT_TRUE(f.cell->settle_retained(1000, 0, ChargePhase::Held, true));
  EXPECT_EQ(f.acc->released_total(), 3096u);
  EXPECT_EQ(f.quota->leased(Tier::Host), 1000u);
  const auto s = f.cell->snapshot();
  EXPECT_EQ(s.memory_lease_bytes, std::optional<uint64_t>(1000));
  EXPECT_EQ(s.quota_lease_bytes, std::optional<uint64_t>(1000));
  EXPECT_EQ(s.lease_charge, 1000u);
  EXPECT_EQ(s.quota_charge, 1000u);
  EXPECT_EQ(s.retained_cap, std::optional<uint64_t>(1000));
  EXPECT_EQ(s.retained_mark, 1000u);
}

TEST(SettlementTest, SettlingAFinalCellTakesItOutOfRetained) {
  ChargeFixture f;
  f.settle(outcome(AllocationReleaseOutcome::Quarantined, 4096));
  ASSERT_NE(f.book->retained(f.id), nullptr);
  // Settles the cell behind the book's back, so its entry is still listed as retained. The call
  // returns false here, with nothing left to hold, and true in the test above, where 1000 bytes
  // stay.
  EXPECT_FALSE(f.cell->settle_retained(0, 0, ChargePhase::Settled, true));  // now final
  // This settlement through the book finds the cell final and drops the entry. A late quarantine
  // must not turn Settled back into Held.
  f.settle(outcome(AllocationReleaseOutcome::Quarantined, 4096));
  EXPECT_EQ(f.book->retained(f.id), nullptr);
  EXPECT_EQ(f.cell->snapshot().phase, ChargePhase::Settled);
}

TEST(SettlementTest, LosingTheLastTokenHoldsTheCharge) {
  // Two tokens are announced because two are created below. Losing the first changes nothing; only
  // the loss of the second moves the cell from live to retained.
  ChargeFixture f(2, 2);
  auto t1 = std::make_unique<AllocationSettlementToken>(f.book, f.cell);
  auto t2 = std::make_unique<AllocationSettlementToken>(f.book, f.cell);
  t1.reset();
  EXPECT_EQ(f.cell->snapshot().phase, 2u);
  EXPECT_TRUE(f.book->is_live(f.id));
  t2.reset();
  EXPECT_EQ(f.cell->snapshot().phase, ChargePhase::Held);
  EXPECT_FALSE(f.book->is_live(f.id));
  EXPECT_EQ(f.book->retained(f.id), f.cell);
  EXPECT_EQ(f.acc->released_total(), 0u);
}

TEST(SettlementTest, AnUnsettledCellKeepsItsBytesBookedForever) {
  for (uint8_t phase : {uint8_t{2}, uint8_t{ChargePhase::Settled}}) {
    SCOPED_TRACE(int{phase});
    ChargeFixture f(phase);
    // The book holds a reference to the cell as well, so both must be dropped before the cell is
    // destroyed.
    f.book.reset();
    f.cell.reset();
    const bool final_phase = phase == ChargePhase::Settled;
    // A cell in the Settled phase lets its leases return their bytes on destruction. In phase 2
    // nobody has confirmed that the memory is free, so the bytes stay booked.
    EXPECT_EQ(f.acc->released_total(), final_phase ? 4096u : 0u);
    EXPECT_EQ(f.quota->leased(Tier::Host), final_phase ? 0u : 2048u);
  }
}

TEST(SettlementTest, ConcurrentSettlementsReleaseTheChargeOnce) {
  ChargeFixture f;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // One thread reports a release and seven report a quarantine, in no fixed order. A
      // quarantine that comes first leaves the leases in the cell for the release to free; one
      // that comes later finds the cell final. Both ways 4096 bytes are returned exactly once.
      f.settle(i == 3 ? AllocationReleaseOutcome::released(4096, 0) : outcome(AllocationReleaseOutcome::Quarantined, 4096));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.cell->snapshot().phase, ChargePhase::Settled);
  EXPECT_EQ(f.acc->released_total(), 4096u);
  EXPECT_EQ(f.quota->leased(Tier::Host), 0u);
}

// A governed allocation over a binding-issued block.
struct ManagedFixture : ChargeFixture {
  // The block under test is the fixture's own array, so this allocator has no memory to hand out
  // and nothing to free.
  class NullAllocator final : public tarnel_memory_api::DeviceAllocator {
   public:
    MemoryResult<void*> allocate(size_t, size_t) override { return nullptr; }
    void deallocate(void*, size_t, size_t) override {}
    tarnel_memory_api::AllocatorPlacement device() const override { return {}; }
    bool commits_on_demand() const override { return false; }
    std::string describe() const override { return "NullAllocator"; }
  };
  std::shared_ptr<MechanismEntry> entry =
      std::make_shared<MechanismEntry>(1, 1, tarnel_memory_api::OwnerPair{5, 6}, std::make_shared<NullAllocator>());
  alignas(64) unsigned char block[512]{};

  // The cell, the record and the allocation share one identity; without that the release would not
  // be verified, or the book would not find the charge. The single token matches the fixture's
  // default count. The 512-byte block is smaller than the 4096-byte charge, so the tests can tell
  // the two apart.
  ManagedAllocation make() {
    MemoryBinding binding{nullptr, entry, id.binding};
    BoundAllocation a{512, 64, block, binding, id};
    entry->lock_state([&](MechanismEntry::State& s) { s.records.emplace(id.generation, AllocationRecord{block, 512, 64, id}); });
    return ManagedAllocation(AllocationSettlementToken(book, cell), OwningAllocation(a, nullptr));
  }
  MechanismEntry::State state() { return entry->lock_state([](MechanismEntry::State& s) { return s; }); }
};

TEST(ManagedAllocationTest, DestructionParksTheBlockAndHoldsTheCharge) {
  ManagedFixture f;
  { auto m = f.make(); }
  const auto st = f.state();
  ASSERT_EQ(st.quarantine.size(), 1u);
  EXPECT_EQ(st.quarantine.at(42).cause, ReleaseCause::OwnerDropped);
  const auto s = f.cell->snapshot();
  // The quarantine keeps the block, so the charge is held with its full lease instead of being
  // returned.
  EXPECT_EQ(s.phase, ChargePhase::Held);
  EXPECT_EQ(s.memory_lease_bytes, std::optional<uint64_t>(4096));
  EXPECT_EQ(f.book->retained(f.id), f.cell);
  EXPECT_FALSE(f.book->is_live(f.id));
  EXPECT_EQ(f.acc->released_total(), 0u);
}

TEST(ManagedAllocationTest, UnverifiableReleaseStrandsOrQuarantinesTheCharge) {
  struct Case { uint8_t mechanism_phase; uint8_t charge_phase; };
  for (const Case c : {Case{MechanismEntry::Failed, ChargePhase::HeldAfterFailure},
                       Case{MechanismEntry::Retired, ChargePhase::Held}}) {
    SCOPED_TRACE(int{c.mechanism_phase});
    ManagedFixture f;
    {
      auto m = f.make();
      // The phase changes after the allocation is made and before the brace destroys it, so the
      // destructor is the first to meet the failed or retired mechanism.
      f.entry->lock_state([&](MechanismEntry::State& s) { s.phase = c.mechanism_phase; });
    }
    const auto st = f.state();
    EXPECT_TRUE(st.quarantine.empty());  // nothing verified, nothing parked or freed
    EXPECT_EQ(st.records.size(), 1u);
    // The charge follows the mechanism: a failed one gives HeldAfterFailure, a retired one Held.
    // In both cases the block's record stays in place.
    EXPECT_EQ(f.cell->snapshot().phase, c.charge_phase);
    EXPECT_EQ(f.book->retained(f.id), f.cell);
    EXPECT_EQ(f.acc->released_total(), 0u);
  }
}

TEST(ManagedAllocationTest, TakenAllocationLeavesOnlyTheToken) {
  ManagedFixture f;
  // Lives outside the inner block so that the allocation outlasts the managed object it is taken
  // from.
  std::optional<OwningAllocation> taken;
  {
    auto m = f.make();
    taken = m.take_allocation();
  }
  // The token was the last one: the charge is held without any release.
  EXPECT_TRUE(f.state().quarantine.empty());
  // Ending the managed object only settles the charge here. The block itself is parked later, when
  // its new owner lets go of it.
  EXPECT_EQ(f.cell->snapshot().phase, ChargePhase::Held);
  taken.reset();  // the owner itself parks the block
  EXPECT_EQ(f.state().quarantine.size(), 1u);
}

}  // namespace
}  // namespace tarnel_memory_governor
