// Accumulator buffers of the native Einsum routes, kept between calls.
//
// Each calling thread parks the buffer of its last call in a slot registered
// with the retention of the kernel table that built the kernel; the next call
// on that thread takes it back and reuses its capacity. Parked buffers are
// charged to one process-wide budget (32 MiB per buffer, 128 MiB in total);
// a buffer the budget refuses is freed and nothing fails because of it.
//
// A thread keeps at most one parked buffer: for one retention and one
// accumulator element type. Switching either discards the old slot.
//
// Thread safety: take/park/with_scratch may run on any thread, also
// concurrently on one retention; each thread touches only its own slot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <typeindex>
#include <utility>
#include <vector>

#include "ep_api/error.h"

namespace tarnel_ep_cpu::kernels::einsum {

struct GovernedAccumulatorBudget {
  std::atomic<uint64_t> charged_bytes{0};
  uint64_t max_buffer_bytes = 0;
  uint64_t max_total_bytes = 0;
};

inline constexpr uint64_t kEinsumMaxBufferBytes = uint64_t{32} << 20;
inline constexpr uint64_t kEinsumMaxTotalBytes = uint64_t{128} << 20;

// The one budget every retention of the process charges.
GovernedAccumulatorBudget& einsum_scratch_budget();

// Adds `bytes` to the budget unless the buffer or the total would pass its
// ceiling; a 0-byte charge is never admitted.
bool admit_charge(GovernedAccumulatorBudget& budget, uint64_t bytes);
// Takes `charge` back off the budget. A counter already below the charge (an
// accounting fault elsewhere) drops to 0 rather than keeping phantom bytes.
void release_charge(GovernedAccumulatorBudget& budget, uint64_t charge);

// A parked accumulator of any element type, as a slot holds it.
class ErasedGovernedAccumulator {
 public:
  virtual ~ErasedGovernedAccumulator() = default;
  virtual std::type_index element_type() const = 0;
  // Capacity times element size, saturating.
  virtual uint64_t capacity_bytes() const = 0;
};

// A buffer whose capacity is charged to a budget while `budget` is set.
template <class T>
class GovernedAccumulator final : public ErasedGovernedAccumulator {
 public:
  GovernedAccumulator() = default;
  GovernedAccumulator(std::vector<T> buffer, GovernedAccumulatorBudget* budget, uint64_t charge)
      : buffer_(std::move(buffer)), budget_(budget), charge_(charge) {}
  GovernedAccumulator(const GovernedAccumulator&) = delete;
  GovernedAccumulator& operator=(const GovernedAccumulator&) = delete;
  ~GovernedAccumulator() override { release(); }

  std::type_index element_type() const override { return typeid(T); }
  uint64_t capacity_bytes() const override {
    uint64_t b = 0;
    return __builtin_mul_overflow(uint64_t{buffer_.capacity()}, uint64_t{sizeof(T)}, &b) ? UINT64_MAX : b;
  }

  void release() {
    if (budget_ != nullptr && charge_ != 0) release_charge(*budget_, charge_);
    budget_ = nullptr;
    charge_ = 0;
  }
  // Releases the charge and hands the buffer out, leaving an empty one.
  std::vector<T> take_buffer() {
    release();
    return std::exchange(buffer_, {});
  }
  bool charged() const { return budget_ != nullptr; }

 private:
  std::vector<T> buffer_;
  GovernedAccumulatorBudget* budget_ = nullptr;
  uint64_t charge_ = 0;
};

struct EinsumScratchSlot {
  std::mutex mutex;
  std::unique_ptr<ErasedGovernedAccumulator> accumulator;
};

struct EinsumScratchRetentionInner {
  GovernedAccumulatorBudget* budget = &einsum_scratch_budget();
  std::mutex registry_mutex;
  std::vector<std::pair<uint64_t, std::shared_ptr<EinsumScratchSlot>>> slots;
  uint64_t next_slot_id = 0;
  bool retain = true;

  ~EinsumScratchRetentionInner();
  // Removes the slot of that id (if registered) and destroys it under the lock.
  void unregister(uint64_t id);
  size_t slot_count();
};

// A shared handle to one retention; copies share its slots and budget.
class EinsumScratchRetention {
 public:
  EinsumScratchRetention() : inner_(std::make_shared<EinsumScratchRetentionInner>()) {}

  // The thread's parked buffer of Acc (any length, stale contents), or an
  // empty one.
  template <class Acc>
  tarnel_ep_api::Result<std::vector<Acc>> take() const;
  // Keeps the buffer for this thread if the budget admits it; never fails.
  template <class Acc>
  void park(std::vector<Acc> buffer) const;

  // Runs body(std::span<Acc>) on `len` elements of the thread's buffer (never
  // used elements are 0, reused ones stale) and parks it after success; a
  // failing body frees it.
  template <class Acc, class Body>
  tarnel_ep_api::Result<void> with_scratch(size_t len, Body&& body) const {
    auto taken = take<Acc>();
    if (!taken) return std::unexpected(std::move(taken).error());
    std::vector<Acc> buffer = std::move(*taken);
    if (auto grown = grow_to<Acc>(buffer, len); !grown) return grown;
    tarnel_ep_api::Result<void> r = body(std::span<Acc>(buffer.data(), len));
    if (!r) return r;
    park<Acc>(std::move(buffer));
    return {};
  }

  void set_retain(bool retain) const { inner_->retain = retain; }
  size_t slot_count() const { return inner_->slot_count(); }
  long use_count() const { return inner_.use_count(); }
  const std::shared_ptr<EinsumScratchRetentionInner>& inner() const { return inner_; }

 private:
  // Sets the length to `len` with a capacity of exactly `len` when it grows.
  template <class Acc>
  static tarnel_ep_api::Result<void> grow_to(std::vector<Acc>& buffer, size_t len);

  std::shared_ptr<EinsumScratchRetentionInner> inner_;
};

#define TARNEL_EINSUM_SCRATCH_EXTERN(T)                                                          \
  extern template tarnel_ep_api::Result<std::vector<T>> EinsumScratchRetention::take<T>() const; \
  extern template void EinsumScratchRetention::park<T>(std::vector<T>) const;                    \
  extern template tarnel_ep_api::Result<void> EinsumScratchRetention::grow_to<T>(std::vector<T>&, size_t);
TARNEL_EINSUM_SCRATCH_EXTERN(int8_t)
TARNEL_EINSUM_SCRATCH_EXTERN(uint8_t)
TARNEL_EINSUM_SCRATCH_EXTERN(int16_t)
TARNEL_EINSUM_SCRATCH_EXTERN(uint16_t)
TARNEL_EINSUM_SCRATCH_EXTERN(int32_t)
TARNEL_EINSUM_SCRATCH_EXTERN(uint32_t)
TARNEL_EINSUM_SCRATCH_EXTERN(int64_t)
TARNEL_EINSUM_SCRATCH_EXTERN(uint64_t)
TARNEL_EINSUM_SCRATCH_EXTERN(float)
TARNEL_EINSUM_SCRATCH_EXTERN(double)
#undef TARNEL_EINSUM_SCRATCH_EXTERN

}  // namespace tarnel_ep_cpu::kernels::einsum
