/*
 * Lends out thread-local buffers by slot: the constructor marks a kept buffer busy and the
 * destructor clears that mark.
 */
#include "ep_cpu/kernels/thread_scratch.h"

namespace tarnel_ep_cpu::kernels {

namespace {

struct Kept {
  AlignedBuffer<float> buffer;
  bool busy = false;
};

thread_local Kept t_kept[kScratchSlots];

}  // namespace

ScratchLease::ScratchLease(ScratchSlot slot, size_t n) : size_(n) {
  Kept& kept = t_kept[static_cast<unsigned>(slot)];
  if (kept.busy || n > kKeptFloats) {
    own_ = AlignedBuffer<float>(n, AlignedBuffer<float>::Init::Uninit);
    data_ = own_.data();
    return;
  }
  if (kept.buffer.size() < n) kept.buffer = AlignedBuffer<float>(n, AlignedBuffer<float>::Init::Uninit);
  kept.busy = true;
  busy_ = &kept.busy;
  data_ = kept.buffer.data();
}

ScratchLease::~ScratchLease() {
  // Null for a lease with a buffer of its own and for a moved-from one, so neither frees a slot
  // that another lease holds.
  if (busy_) *busy_ = false;
}

}  // namespace tarnel_ep_cpu::kernels
