/*
 * Parks one accumulator buffer per thread between calls and charges its capacity to a shared
 * budget. The retention's registry owns the slots, while a thread-local entry holds only weak
 * references, so either side may end first. take empties the slot and gives its charge back but
 * leaves it registered; park refills it or registers a new one. Where both locks are held, the
 * slot's mutex is taken before the registry's.
 */
#include "ep_cpu/kernels/einsum/scratch_retention.h"

#include <optional>

#include "ir/text.h"
#include "ir/try_alloc.h"

namespace tarnel_ep_cpu::kernels::einsum {

using tarnel_ep_api::EpError;
using tarnel_ep_api::Result;

GovernedAccumulatorBudget& einsum_scratch_budget() {
  static GovernedAccumulatorBudget budget{{0}, kEinsumMaxBufferBytes, kEinsumMaxTotalBytes};
  return budget;
}

// The limit is rechecked after each lost exchange, since compare_exchange_weak reloads c. With 120
// MiB charged, 8 MiB more lands exactly on the 128 MiB ceiling and is admitted; 9 MiB is refused.
bool admit_charge(GovernedAccumulatorBudget& budget, uint64_t bytes) {
  if (bytes == 0 || bytes > budget.max_buffer_bytes) return false;
  uint64_t c = budget.charged_bytes.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next = 0;
    if (__builtin_add_overflow(c, bytes, &next) || next > budget.max_total_bytes) return false;
    if (budget.charged_bytes.compare_exchange_weak(c, next, std::memory_order_acq_rel)) return true;
  }
}

// A loop rather than a plain atomic subtraction, because the clamp at 0 must apply to the value
// actually replaced.
void release_charge(GovernedAccumulatorBudget& budget, uint64_t charge) {
  uint64_t c = budget.charged_bytes.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t next = c < charge ? 0 : c - charge;
    if (budget.charged_bytes.compare_exchange_weak(c, next, std::memory_order_acq_rel)) return;
  }
}

// Slots end here with their charges even while threads still hold entries for them; those entries
// then find the owner expired and do nothing.
EinsumScratchRetentionInner::~EinsumScratchRetentionInner() {
  std::lock_guard lock(registry_mutex);
  slots.clear();
}

void EinsumScratchRetentionInner::unregister(uint64_t id) {
  std::lock_guard lock(registry_mutex);
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].first != id) continue;
    // The order of slots carries no meaning, so the last one fills the gap.
    if (i + 1 != slots.size()) std::swap(slots[i], slots.back());
    slots.pop_back();  // drops the slot, releasing its charge, under the lock
    return;
  }
}

size_t EinsumScratchRetentionInner::slot_count() {
  std::lock_guard lock(registry_mutex);
  return slots.size();
}

namespace {

// One thread's parked slot. Destroying it unregisters the slot, which frees
// the parked buffer and its charge.
struct EinsumTlsScratch {
  std::weak_ptr<EinsumScratchRetentionInner> owner;
  std::weak_ptr<EinsumScratchSlot> slot;
  uint64_t slot_id = 0;
  std::type_index element_type = typeid(void);

  EinsumTlsScratch(std::weak_ptr<EinsumScratchRetentionInner> o, std::weak_ptr<EinsumScratchSlot> s, uint64_t id,
                   std::type_index t)
      : owner(std::move(o)), slot(std::move(s)), slot_id(id), element_type(t) {}
  EinsumTlsScratch(const EinsumTlsScratch&) = delete;
  EinsumTlsScratch& operator=(const EinsumTlsScratch&) = delete;
  ~EinsumTlsScratch() {
    if (auto inner = owner.lock()) inner->unregister(slot_id);
  }

  // Compares control blocks, which works on an expired owner too. The weak reference keeps the old
  // block allocated, so a new retention cannot be mistaken for it.
  bool owned_by(const std::shared_ptr<EinsumScratchRetentionInner>& inner) const {
    return !owner.owner_before(inner) && !inner.owner_before(owner);
  }
};

enum class CellState : uint8_t { Fresh, Alive, TornDown };

struct TlsCell {
  std::optional<EinsumTlsScratch> entry;
  bool borrowed = false;
  ~TlsCell();
};

// The state lives apart from the cell so that it can still be read after the
// cell's destructor has run on this thread.
constinit thread_local CellState tls_state = CellState::Fresh;

// The state flips first, so that anything reaching the pool while the entry is destroyed already
// sees it as gone.
TlsCell::~TlsCell() {
  tls_state = CellState::TornDown;
  entry.reset();
}

TlsCell& tls_cell() {
  thread_local TlsCell cell;
  return cell;
}

// Makes a fresh cell alive (which registers its destructor); none once torn down.
TlsCell* live_cell() {
  if (tls_state == CellState::TornDown) return nullptr;
  TlsCell& c = tls_cell();
  tls_state = CellState::Alive;
  return &c;
}

// Marks the cell as in use for the length of one take or park, not while the caller works on the
// buffer, and clears the mark on every return path.
struct Borrow {
  TlsCell& cell;
  explicit Borrow(TlsCell& c) : cell(c) { cell.borrowed = true; }
  ~Borrow() { cell.borrowed = false; }
};

}  // namespace

template <class Acc>
Result<std::vector<Acc>> EinsumScratchRetention::take() const {
  TlsCell* cell = live_cell();
  if (cell == nullptr)
    return std::unexpected(EpError::execution("Einsum: the per-thread scratch pool is unavailable during thread teardown"));
  if (cell->borrowed)
    return std::unexpected(EpError::execution(
        "Einsum: the per-thread scratch pool is already being checked out. HOW: do not hold the scratch-pool slot "
        "across kernel execution."));
  Borrow borrow(*cell);
  if (!inner_->retain || !cell->entry) {
    cell->entry.reset();
    return std::vector<Acc>{};
  }
  EinsumTlsScratch& e = *cell->entry;
  // A buffer of another retention or element type is dropped, along with any charge it still
  // holds.
  if (!e.owned_by(inner_) || e.element_type != std::type_index(typeid(Acc))) {
    cell->entry.reset();
    return std::vector<Acc>{};
  }
  std::shared_ptr<EinsumScratchSlot> slot = e.slot.lock();
  if (!slot) {
    cell->entry.reset();
    return std::vector<Acc>{};
  }
  std::lock_guard lock(slot->mutex);
  auto* acc = dynamic_cast<GovernedAccumulator<Acc>*>(slot->accumulator.get());
  if (acc == nullptr)
    return std::unexpected(EpError::execution("Einsum: the typed scratch slot changed type while checked out"));
  // The slot stays registered but empty, so a nested take on this thread gets an empty buffer, not
  // the one in use.
  return acc->take_buffer();
}

template <class Acc>
void EinsumScratchRetention::park(std::vector<Acc> buffer) const {
  if (!inner_->retain) {
    if (tls_state != CellState::TornDown) {
      TlsCell* cell = live_cell();
      if (!cell->borrowed) cell->entry.reset();
    }
    return;
  }
  if (tls_state == CellState::TornDown) return;
  TlsCell* cell = live_cell();
  if (cell->borrowed) return;
  Borrow borrow(*cell);

  uint64_t bytes = 0;
  // Capacity is charged, not length, since that is the memory kept.
  const bool sized = !__builtin_mul_overflow(uint64_t{buffer.capacity()}, uint64_t{sizeof(Acc)}, &bytes);
  std::shared_ptr<EinsumScratchSlot> slot;
  if (cell->entry && cell->entry->owned_by(inner_) && cell->entry->element_type == std::type_index(typeid(Acc)))
    slot = cell->entry->slot.lock();
  if (slot) {
    std::unique_lock lock(slot->mutex);
    auto* acc = dynamic_cast<GovernedAccumulator<Acc>*>(slot->accumulator.get());
    if (acc == nullptr) {
      cell->entry.reset();
      return;
    }
    // The old charge goes before the new one is asked for: with 120 MiB in total, 20 of them this
    // slot's, a 25 MiB buffer fits as 125 but would be refused as 145.
    acc->take_buffer();  // a buffer parked earlier and never taken is freed
    if (sized && admit_charge(*inner_->budget, bytes)) {
      slot->accumulator = std::make_unique<GovernedAccumulator<Acc>>(std::move(buffer), inner_->budget, bytes);
      return;
    }
    // Refused: the entry goes, unregistering the slot; the slot itself ends
    // once this lock is released and the last reference dropped.
    cell->entry.reset();
    return;
  }
  // Drops a slot of another owner or type, and its charge, before the new charge is tried.
  cell->entry.reset();
  if (!sized || !admit_charge(*inner_->budget, bytes)) return;
  auto fresh = std::make_shared<EinsumScratchSlot>();
  fresh->accumulator = std::make_unique<GovernedAccumulator<Acc>>(std::move(buffer), inner_->budget, bytes);
  uint64_t id = 0;
  {
    std::lock_guard lock(inner_->registry_mutex);
    // A retention never reuses an id, so a stale entry cannot unregister a later slot.
    if (inner_->next_slot_id == UINT64_MAX) return;  // `fresh` ends here, releasing its charge
    id = inner_->next_slot_id++;
    inner_->slots.emplace_back(id, fresh);
  }
  cell->entry.emplace(inner_, fresh, id, typeid(Acc));
}

template <class Acc>
Result<void> EinsumScratchRetention::grow_to(std::vector<Acc>& buffer, size_t len) {
  // Shrinking keeps the capacity. A buffer cut from 100 to 60 elements and later asked for 80
  // grows in place, with elements 60 to 79 set to 0.
  if (len <= buffer.size()) {
    buffer.resize(len);
    return {};
  }
  auto grown = tarnel_ir::try_alloc([&] {
    if (len > buffer.capacity()) buffer.reserve(len);
    buffer.resize(len, Acc{});
  });
  if (!grown) {
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(uint64_t{len}, uint64_t{sizeof(Acc)}, &bytes)) bytes = UINT64_MAX;
    buffer = {};
    return std::unexpected(EpError::execution(tarnel_ir::cat(
        "Einsum could not reserve ", bytes, " bytes of typed temporary workspace: ", grown.error().what)));
  }
  return {};
}

// These member templates are defined only here, so an element type used elsewhere needs a line
// below as well as one in the header's extern list.
#define TARNEL_EINSUM_SCRATCH_INSTANCE(T)                                                 \
  template Result<std::vector<T>> EinsumScratchRetention::take<T>() const;               \
  template void EinsumScratchRetention::park<T>(std::vector<T>) const;                   \
  template Result<void> EinsumScratchRetention::grow_to<T>(std::vector<T>&, size_t);
TARNEL_EINSUM_SCRATCH_INSTANCE(int8_t)
TARNEL_EINSUM_SCRATCH_INSTANCE(uint8_t)
TARNEL_EINSUM_SCRATCH_INSTANCE(int16_t)
TARNEL_EINSUM_SCRATCH_INSTANCE(uint16_t)
TARNEL_EINSUM_SCRATCH_INSTANCE(int32_t)
TARNEL_EINSUM_SCRATCH_INSTANCE(uint32_t)
TARNEL_EINSUM_SCRATCH_INSTANCE(int64_t)
TARNEL_EINSUM_SCRATCH_INSTANCE(uint64_t)
TARNEL_EINSUM_SCRATCH_INSTANCE(float)
TARNEL_EINSUM_SCRATCH_INSTANCE(double)
#undef TARNEL_EINSUM_SCRATCH_INSTANCE

}  // namespace tarnel_ep_cpu::kernels::einsum
