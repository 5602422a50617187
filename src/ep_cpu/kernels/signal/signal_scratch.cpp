/*
 * Lends float buffers out of thread-local storage and picks where a result is assembled. A lease
 * marks its slot busy until the object dies, so it must end on the thread that took it.
 * ResultBuffer hands out either the output's own memory or a lease on the Result slot, and in the
 * second case the values reach the output only through finish().
 */
#include "ep_cpu/kernels/signal/signal_scratch.h"

#include <array>

#include "ep_cpu/dtype.h"
#include "ep_cpu/kernels/kernel_args.h"

namespace tarnel_ep_cpu::kernels::signal {

namespace {

struct Kept {
  std::array<std::vector<float>, kSlots> buffers;
  std::array<bool, kSlots> busy{};
};
thread_local Kept kept;

}  // namespace

ScratchFloats::ScratchFloats(Slot slot, size_t n) : size_(n) {
  const unsigned i = static_cast<unsigned>(slot);
  if (kept.busy[i]) {
    own_.resize(n);
    data_ = own_.data();
    return;
  }
  busy_ = &kept.busy[i];
  *busy_ = true;
  kept_ = &kept.buffers[i];
  // Growing only when too short lets a smaller request reuse a longer buffer; span() still reports
  // n.
  if (kept_->size() < n) kept_->resize(n);
  data_ = kept_->data();
}

ScratchFloats::~ScratchFloats() {
  if (!busy_) return;
  // Swapping with an empty vector gives the memory back, which clear() need not do.
  if (kept_->size() > kKeptFloats) std::vector<float>().swap(*kept_);
  *busy_ = false;
}

ResultBuffer::ResultBuffer(std::string_view op, const tarnel_ep_api::TensorMut& out, size_t count,
                           std::span<const std::span<const float>> reads)
    : op_(op), out_(out), count_(count) {
  std::vector<dtype::AddressRange> ranges;
  for (std::span<const float> r : reads) ranges.push_back(args::byte_range(r));
  if (out.data != nullptr && dtype::output_direct_write_eligible(out, count, ranges)) {
    data_ = reinterpret_cast<float*>(static_cast<char*>(out.data) + out.byte_offset);
  } else {
    staged_.emplace(Slot::Result, count);
    data_ = staged_->data();
  }
}

tarnel_ep_api::Result<void> ResultBuffer::finish() {
  if (!staged_) return {};
  return dtype::write_dense_f32_narrow(op_, out_, std::span<const float>(data_, count_));
}

}  // namespace tarnel_ep_cpu::kernels::signal
