// Release verification of binding-issued allocations and the quarantine of
// releases that cannot be carried out.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "ir/fault.h"
#include "memory_api/deferred.h"

namespace tarnel_memory_api {
namespace {

// Exercises the release path of allocations issued through a memory binding. Preparing a release
// checks the allocation against the mechanism entry's locked state and takes its record; the
// prepared release is then quarantined, explicitly or when it is dropped. Mechanism plays the
// issuing side and gives the tests copies of the state, so every result is read from records,
// quarantine and the two counts. The later tests wrap the same allocations in an owner, whose
// destruction goes through preparation and quarantine too. The allocator fails the test if a path
// reaches deallocate, because these paths must park blocks or leave them alone.
class NullAllocator final : public DeviceAllocator {
 public:
  MemoryResult<void*> allocate(size_t, size_t) override { return nullptr; }
  void deallocate(void*, size_t, size_t) override { ADD_FAILURE() << "a verified release never frees here"; }
  AllocatorPlacement device() const override { return {}; }
  bool commits_on_demand() const override { return false; }
  std::string describe() const override { return "NullAllocator"; }
};

// A mechanism with one binding, and an issuing side that registers a record
// for every allocation it hands out.
struct Mechanism {
  std::shared_ptr<MechanismEntry> entry = std::make_shared<MechanismEntry>(
      11, 2, OwnerPair{70, 71}, std::make_shared<NullAllocator>());
  MemoryBinding binding{nullptr, entry, BindingIdentity{{1, 2}, 3, 4, 5, {6, 7, 8, 9, 10, 11}}};
  AllocationGeneration next = 100;
  // Four slots of 256 bytes, aligned to the 64 that issue() states. The generation picks the slot,
  // so 100 takes slot 0 and a fifth allocation would share it again.
  alignas(64) unsigned char storage[4][256]{};

  BoundAllocation issue(uint64_t length = 256) {
    const AllocationGeneration gen = next++;
    BoundAllocation a{length, 64, storage[gen % 4], binding, AllocationIdentity{binding.identity, gen}};
    // The record has to repeat the block, length, alignment and identity of the allocation, since
    // prepare_release compares them. A changed length alone is enough to be refused, as the
    // "record differs" case shows.
    entry->lock_state([&](MechanismEntry::State& s) {
      s.records.emplace(gen, AllocationRecord{a.block, a.length, a.alignment, a.identity});
    });
    return a;
  }
  // Returns a copy made under the lock, so assertions work on a fixed state without holding it. It
  // also works after poison(): the tests read the records of a poisoned entry this way.
  MechanismEntry::State snapshot() {
    return entry->lock_state([](MechanismEntry::State& s) { return s; });
  }
  // No release is prepared, by the state's count or by the entry's.
  void expect_nothing_prepared() {
    EXPECT_EQ(snapshot().prepared, 0u);
    EXPECT_EQ(entry->pending(), 0u);
  }
  // An exception that leaves the callback marks the state as poisoned. It is caught here so that
  // the test goes on with the broken lock.
  void poison() {
    try {
      entry->lock_state([](MechanismEntry::State&) -> int { throw std::runtime_error("holder faulted"); });
    } catch (const std::runtime_error&) {
    }
  }
};

// The first preparation moves the record out of the state and raises both counts to 1. The second
// finds no record for the generation and is refused, which is what stops one block from being
// released twice.
TEST(BindingTest, PrepareTakesTheRecordOnce) {
  Mechanism m;
  BoundAllocation a = m.issue();
  const AllocationIdentity id = a.identity;
  auto prepared = m.binding.prepare_release(a);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().error.message();
  EXPECT_TRUE(prepared->armed());
  // The binding's trailing values are 6 to 11; the prepared release carries the last four of them.
  EXPECT_EQ(prepared->releasing_trailing(), (std::array<uint64_t, 4>{8, 9, 10, 11}));
  EXPECT_EQ(prepared->allocator(), m.entry->allocator());
  EXPECT_TRUE(m.snapshot().records.empty());
  EXPECT_EQ(m.snapshot().prepared, 1u);
  EXPECT_EQ(m.entry->pending(), 1u);

  auto again = m.binding.prepare_release(a);
  ASSERT_FALSE(again.has_value());
  const auto* rm = again.error().error.get_if<BindingError::RecordMismatch>();
  ASSERT_NE(rm, nullptr);
  EXPECT_EQ(rm->identity, id);
  // A refusal gives the allocation back to the caller, so the block is not lost with the error.
  // The outcome is empty because no release took place.
  EXPECT_EQ(again.error().allocation.block, a.block);
  EXPECT_EQ(again.error().allocation.identity, id);
  EXPECT_FALSE(again.error().outcome.has_value());
}

// Each case issues one allocation, spoils one thing in setup and expects a particular error.
// Whatever the error, the record must still be there and neither count raised, since a half-taken
// release would leave the block without an owner.
TEST(BindingTest, RefusalsLeaveTheMechanismUnchanged) {
  struct Case {
    const char* name;
    std::function<void(Mechanism&, BoundAllocation&)> setup;
    std::function<void(const BindingError&)> check;
  };
  const Case cases[] = {
      {"failed without reason",
       [](Mechanism& m, BoundAllocation&) { m.entry->lock_state([](auto& s) { s.phase = MechanismEntry::Failed; }); },
       [](const BindingError& e) {
         const auto* f = e.get_if<BindingError::MechanismFailed>();
         ASSERT_NE(f, nullptr);
         // The phase was set without a failure_reason, yet the error's reason pointer is filled
         // with a fixed text and can be dereferenced.
         EXPECT_EQ(*f->reason, "provider did not supply a reason");
         // 11 and 2 are the first two constructor arguments of the entry in Mechanism.
         EXPECT_EQ(f->mechanism_code, 11u);
         EXPECT_EQ(f->mechanism_class, 2u);
       }},
      {"failed with reason",
       [](Mechanism& m, BoundAllocation&) {
         m.entry->lock_state([](auto& s) {
           s.phase = MechanismEntry::Failed;
           s.failure_reason = std::make_shared<const std::string>("device lost");
         });
       },
       [](const BindingError& e) { EXPECT_EQ(*e.get_if<BindingError::MechanismFailed>()->reason, "device lost"); }},
      {"retired",
       [](Mechanism& m, BoundAllocation&) { m.entry->lock_state([](auto& s) { s.phase = 9; }); },
       [](const BindingError& e) {
         // The setup writes the bare phase value 9, which is answered as retired. The error
         // carries the entry's owner pair and names the refused operation.
         const auto* r = e.get_if<BindingError::MechanismRetired>();
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->mechanism, (OwnerPair{70, 71}));
         EXPECT_EQ(r->operation, "preparing explicit release");
       }},
      {"other binding",
       [](Mechanism& m, BoundAllocation&) { m.binding.identity.trailing[5] = 99; },
       [](const BindingError& e) {
         const auto* b = e.get_if<BindingError::BindingMismatch>();
         ASSERT_NE(b, nullptr);
         // Setup changed only the last trailing value of the binding, from 11 to 99. The error
         // reports just the leading pair of each identity, so both sides read {1, 2} although the
         // identities differ.
         EXPECT_EQ(b->expected, (OwnerPair{1, 2}));
         EXPECT_EQ(b->found, (OwnerPair{1, 2}));
       }},
      {"record differs", [](Mechanism&, BoundAllocation& a) { a.length = 128; },
       [](const BindingError& e) { EXPECT_TRUE(e.is<BindingError::RecordMismatch>()); }},
      {"unknown generation", [](Mechanism&, BoundAllocation& a) { a.identity.generation = 7; },
       [](const BindingError& e) { EXPECT_TRUE(e.is<BindingError::RecordMismatch>()); }},
      {"poisoned state", [](Mechanism& m, BoundAllocation&) { m.poison(); },
       [](const BindingError& e) {
         ASSERT_TRUE(e.is<BindingError::StatePoisoned>());
         EXPECT_EQ(e.get_if<BindingError::StatePoisoned>()->operation, "preparing explicit release");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mechanism m;
    BoundAllocation a = m.issue();
    c.setup(m, a);
    // Copied after setup, because two cases alter the allocation itself. The refusal must return
    // what was sent, for instance length 128, and not the values from the record.
    const BoundAllocation sent = a;
    auto r = m.binding.prepare_release(a);
    ASSERT_FALSE(r.has_value());
    c.check(r.error().error);
    EXPECT_EQ(r.error().allocation.length, sent.length);
    EXPECT_EQ(r.error().allocation.identity, sent.identity);
    EXPECT_EQ(m.snapshot().records.size(), 1u);
    m.expect_nothing_prepared();
  }
}

TEST(BindingTest, QuarantineParksTheBlockAndLowersBothCounts) {
  Mechanism m;
  BoundAllocation a = m.issue();
  auto prepared = m.binding.prepare_release(a);
  ASSERT_TRUE(prepared.has_value());
  // Quarantine consumes the prepared release. The whole 256 bytes count as retained and none as
  // unmapped, as the block stays where it is.
  const AllocationReleaseOutcome out = std::move(*prepared).quarantine(ReleaseCause::OwnerDropped);
  EXPECT_EQ(out.kind, AllocationReleaseOutcome::Quarantined);
  EXPECT_EQ(out.bytes, 256u);
  EXPECT_EQ(out.retained_bytes, 256u);
  EXPECT_EQ(out.unmapped_bytes, 0u);
  EXPECT_EQ(out.block, reinterpret_cast<uintptr_t>(a.block));
  EXPECT_EQ(out.alignment, 64u);
  EXPECT_EQ(out.cause, ReleaseCause::OwnerDropped);
  // The snapshot is kept in a variable because q below refers into its map; a temporary copy would
  // be gone by then.
  const auto st = m.snapshot();
  m.expect_nothing_prepared();
  ASSERT_EQ(st.quarantine.count(a.identity.generation), 1u);
  const QuarantinedAllocation& q = st.quarantine.at(a.identity.generation);
  EXPECT_EQ(q.block, a.block);
  EXPECT_EQ(q.held_bytes, 256u);
  EXPECT_EQ(q.cause, ReleaseCause::OwnerDropped);
  EXPECT_EQ(q.kind, AllocationReleaseOutcome::Quarantined);
}

// Settles a quarantine twice without any prepared release. The count starts at 0 and must stay
// there instead of wrapping round to a huge unsigned value.
TEST(BindingTest, PreparedCountNeverGoesBelowZero) {
  Mechanism m;
  QuarantinedAllocation parked;
  parked.identity.generation = 5;
  m.entry->settle_quarantine(parked);
  parked.cause = ReleaseCause::PreparedDropped;
  m.entry->settle_quarantine(parked);  // same generation: replaces the first
  const auto st = m.snapshot();
  EXPECT_EQ(st.prepared, 0u);
  ASSERT_EQ(st.quarantine.size(), 1u);
  EXPECT_EQ(st.quarantine.at(5).cause, ReleaseCause::PreparedDropped);
}

// Parking needs the locked state, so with a poisoned lock the block is not entered in quarantine.
// The entry's own pending count still falls, which leaves the two counts at 1 and 0.
TEST(BindingTest, BrokenLockDropsTheParkedBlock) {
  Mechanism m;
  BoundAllocation a = m.issue();
  auto prepared = m.binding.prepare_release(a);
  ASSERT_TRUE(prepared.has_value());
  // The lock has to break after preparation; before it, prepare_release would already refuse with
  // StatePoisoned.
  m.poison();
  (void)std::move(*prepared).quarantine(ReleaseCause::OwnerDropped);
  const auto st = m.snapshot();
  EXPECT_TRUE(st.quarantine.empty());
  EXPECT_EQ(st.prepared, 1u);  // not touched under the broken lock
  EXPECT_EQ(m.entry->pending(), 0u);
}

// At the inner brace the moved-to release is destroyed first and parks the block, then the emptied
// one does nothing. The cause PreparedDropped tells this apart from an owner being dropped.
TEST(BindingTest, DroppingAnArmedReleaseQuarantinesIt) {
  Mechanism m;
  BoundAllocation a = m.issue();
  {
    auto prepared = m.binding.prepare_release(a);
    ASSERT_TRUE(prepared.has_value());
    auto moved = std::move(*prepared);  // the moved-from release must not park twice
  }
  const auto st = m.snapshot();
  ASSERT_EQ(st.quarantine.size(), 1u);
  EXPECT_EQ(st.quarantine.at(a.identity.generation).cause, ReleaseCause::PreparedDropped);
  m.expect_nothing_prepared();
}

TEST(OwningAllocationTest, BorrowedAllocationIsHandedBackAndStillParkedWhenDropped) {
  Mechanism m;
  auto borrows = std::make_shared<std::atomic<uint64_t>>(2);
  BoundAllocation a = m.issue();
  {
    OwningAllocation owning(a, borrows);
    auto taken = std::move(owning).take();
    ASSERT_FALSE(taken.has_value());
    // take() empties the owner even when it fails; the allocation now lives in the error.
    EXPECT_FALSE(owning.holds());
    const auto* ob = taken.error().error.get_if<BindingError::OutstandingBorrows>();
    ASSERT_NE(ob, nullptr);
    EXPECT_EQ(ob->borrows, 2u);
    EXPECT_EQ(ob->identity, a.identity);
    // Moves the allocation out of the error into back, which holds it until the inner brace.
    // Quarantine is therefore still empty below, and the single entry afterwards shows that
    // neither owning nor taken parked it as well.
    auto [error, back] = std::move(taken.error()).into_parts();
    EXPECT_TRUE(back.holds());
    EXPECT_EQ(back.as_ptr(), a.block);
    EXPECT_EQ(back.len(), 256u);
    EXPECT_EQ(back.borrows(), borrows);
    EXPECT_TRUE(m.snapshot().quarantine.empty());
  }
  // Destruction does not look at the borrows.
  const auto st = m.snapshot();
  ASSERT_EQ(st.quarantine.size(), 1u);
  EXPECT_EQ(st.quarantine.at(a.identity.generation).cause, ReleaseCause::OwnerDropped);
  EXPECT_TRUE(st.records.empty());
}

TEST(OwningAllocationTest, FailedPreparationHandsBackAHoldingAllocation) {
  Mechanism m;
  auto borrows = std::make_shared<std::atomic<uint64_t>>(0);
  BoundAllocation a = m.issue();
  m.entry->lock_state([](auto& s) { s.phase = MechanismEntry::Failed; });
  {
    // The temporary owner is consumed by the call, so the error must carry a holding owner with
    // the same borrow counter and identity.
    auto r = OwningAllocation(a, borrows).prepare_release();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().error.is<BindingError::MechanismFailed>());
    EXPECT_TRUE(r.error().allocation.holds());
    EXPECT_EQ(r.error().allocation.borrows(), borrows);
    EXPECT_EQ(r.error().allocation.identity(), a.identity);
  }
  // Dropping it cannot verify the release either: the block is neither freed
  // nor parked, and its record stays.
  const auto st = m.snapshot();
  EXPECT_TRUE(st.quarantine.empty());
  EXPECT_EQ(st.records.size(), 1u);
}

TEST(OwningAllocationTest, PreparedReleaseFromAnOwner) {
  Mechanism m;
  BoundAllocation a = m.issue();
  // A null borrow counter does not stop the preparation.
  auto r = OwningAllocation(a, nullptr).prepare_release();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->block(), a.block);
  EXPECT_EQ(r->identity(), a.identity);
  // The count is 1 because r is still alive; destroying r would quarantine the block and lower it.
  EXPECT_EQ(m.snapshot().prepared, 1u);
}

TEST(OwningAllocationTest, ConsumedAllocationFaults) {
  Mechanism m;
  OwningAllocation owning(m.issue(), nullptr);
  auto taken = std::move(owning).take();
  ASSERT_TRUE(taken.has_value());
  // Each use follows a successful take(), so each must throw the same fault, a second take()
  // included.
  const std::function<void()> uses[] = {
      [&] { (void)owning.len(); },
      [&] { (void)owning.as_ptr(); },
      [&] { (void)owning.alignment(); },
      [&] { (void)std::move(owning).take(); },
  };
  for (const auto& use : uses) {
    try {
      use();
      // Reached only when the use did not throw, so an access that quietly succeeds is reported
      // too.
      ADD_FAILURE() << "no fault";
    } catch (const tarnel_ir::Fault& f) {
      EXPECT_STREQ(f.what(), "an owning allocation holds its allocation until it is consumed");
    }
  }
}

}  // namespace
}  // namespace tarnel_memory_api
