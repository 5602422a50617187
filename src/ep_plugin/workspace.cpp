/*
 * Finds how much scratch a kernel wants for the given operand views and carves an aligned window
 * for it out of the host's kernel-context memory. prepare_workspace hands the work to
 * place_workspace, which asks the hot plan first, then the locked list, and the kernel only when
 * both miss. The requirement is then checked, the operands' memory found, a padded block allocated
 * and the window placed inside it. Compute calls share the plan cache: its list changes under a
 * mutex, while the hot plan is set at most once and lives until the cache is destroyed.
 */
#include "ep_plugin/workspace.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>

#include "ep_plugin/compute_staging.h"
#include "ep_plugin/kernel_ctx.h"
#include "ep_plugin/status.h"
#include "ir/env_vars.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_plugin::compute {

using tarnel_ir::cat;

namespace {

std::string hex(uintptr_t v) {
  std::ostringstream os;
  os << std::hex << v;
  return os.str();
}

}  // namespace

// Compares against the call's metadata directly, so a cache search builds no OperandKey. Shapes of
// different rank never match.
bool OperandKey::matches(const TensorMetadata& m) const {
  return dtype == m.dtype && present == m.has_data && std::ranges::equal(dims, m.dims);
}

Signature signature_of(std::span<const TensorMetadata> operands) {
  Signature s;
  s.reserve(operands.size());
  for (const TensorMetadata& m : operands) s.push_back(OperandKey{{m.dims.begin(), m.dims.end()}, m.has_data, m.dtype});
  return s;
}

bool signature_matches(const Signature& s, std::span<const TensorMetadata> operands) {
  if (s.size() != operands.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (!s[i].matches(operands[i])) return false;
  return true;
}

// The cache owns the hot plan, and hot() reads it without a lock, so no call may still be using
// the cache here. Deleting null is fine when none was published.
WorkspacePlanCache::~WorkspacePlanCache() { delete hot_.load(std::memory_order_acquire); }

std::optional<WorkspaceRequirement> WorkspacePlanCache::hot(std::span<const TensorMetadata> operands) const {
  // Pairs with the release in publish_hot's exchange: a reader that sees the pointer also sees the
  // finished signature behind it. The plan is never replaced, so the pointer stays valid without a
  // lock.
  const HotPlan* h = hot_.load(std::memory_order_acquire);
  if (h && signature_matches(h->signature, operands)) return h->requirement;
  return std::nullopt;
}

std::optional<WorkspaceRequirement> WorkspacePlanCache::lookup(std::span<const TensorMetadata> operands) {
  std::unique_lock lock(mu_);
  for (size_t i = 0; i < plans_.size(); ++i) {
    if (!signature_matches(plans_[i].first, operands)) continue;
    // Moves the hit to the front and keeps the others in order: with i = 2, [A, B, C, D] becomes
    // [C, A, B, D]. The back therefore holds the entry that remember drops.
    if (i > 0) std::rotate(plans_.begin(), plans_.begin() + static_cast<ptrdiff_t>(i), plans_.begin() + static_cast<ptrdiff_t>(i) + 1);
    const WorkspaceRequirement r = plans_.front().second;
    // Copied while the lock is held, since another thread may reorder or drop the entry once it is
    // released. The hot plan is then allocated outside the lock.
    Signature s = plans_.front().first;
    lock.unlock();
    publish_hot(s, r);
    return r;
  }
  return std::nullopt;
}

void WorkspacePlanCache::remember(Signature signature, WorkspaceRequirement requirement) {
  std::lock_guard lock(mu_);
  // The lock is not held between a missed lookup and this call, so two threads can both ask the
  // kernel about one signature. The second finds the first's entry here and updates it instead of
  // adding a duplicate.
  for (auto& [s, r] : plans_) {
    if (s.size() == signature.size() &&
        std::equal(s.begin(), s.end(), signature.begin(), [](const OperandKey& a, const OperandKey& b) {
          return a.dtype == b.dtype && a.present == b.present && a.dims == b.dims;
        })) {
      r = requirement;
      return;
    }
  }
  if (plans_.size() >= kCapacity) plans_.pop_back();
  plans_.insert(plans_.begin(), {std::move(signature), requirement});
}

void WorkspacePlanCache::publish_hot(const Signature& signature, WorkspaceRequirement requirement) {
  // Spares the allocation once a plan is set. Two threads can still both pass this test; the
  // exchange below lets one win, and the loser deletes its own copy.
  if (hot_.load(std::memory_order_acquire)) return;
  auto* plan = new HotPlan{signature, requirement};
  HotPlan* expected = nullptr;
  if (!hot_.compare_exchange_strong(expected, plan, std::memory_order_acq_rel)) delete plan;
}

size_t WorkspacePlanCache::size() const {
  std::lock_guard lock(mu_);
  return plans_.size();
}

bool workspace_trace_enabled() {
  static const bool on = tarnel_ir::env::on(tarnel_ir::env::kWorkspaceTrace);
  return on;
}

// Rounds a up to the next multiple of alignment, which must not be zero. With a = 0x1008,
// alignment 64, 100 bytes and a 163-byte block, the window is [0x1040, 0x10a4) and the block ends
// at 0x10ab.
PluginResult<uintptr_t> align_workspace_window(uintptr_t a, uint64_t block_len, uint64_t bytes,
                                               uint64_t alignment) {
  uintptr_t bumped = 0;
  if (__builtin_add_overflow(a, alignment - 1, &bumped)) return failure("aligning workspace pointer overflows usize");
  const uintptr_t g = bumped / alignment * alignment;
  uintptr_t end = 0;
  if (__builtin_add_overflow(g, bytes, &end)) return failure("workspace end address overflows usize");
  uintptr_t block_end = 0;
  if (__builtin_add_overflow(a, block_len, &block_end)) return failure("workspace block end overflows usize");
  if (block_end < end)
    return failure(cat("aligned workspace [0x", hex(g), ", 0x", hex(end), ") escapes the ", block_len,
                       "-byte scratch block at 0x", hex(a)));
  return g;
}

std::string workspace_trace_line(std::string_view context_text, uintptr_t block, uintptr_t aligned, uint64_t bytes,
                                 uint64_t block_len, uint64_t alignment) {
  // The largest power of two that divides the block address, capped at 4096: 0x1040 gives 64. A
  // null block stays 0, because zero divides evenly by everything and would otherwise report 4096.
  uint64_t block_align = 0;
  if (block != 0) {
    block_align = 1;
    while (block_align < 4096 && block % (block_align * 2) == 0) block_align *= 2;
  }
  return cat("vorq ep plugin: workspace served node=", context_text, " bytes=", bytes, " align=", alignment,
             " requested_block=", block_len, " block=0x", hex(block), " block_align=", block_align, " ptr=0x",
             hex(aligned), " skew=", aligned - block);
}

namespace {

// A window placed in a block of host scratch, kept for the trace line.
struct PlacedWindow {
  // block is the address the host returned and start the aligned address inside it; block_len
  // includes the alignment padding, bytes does not.
  uintptr_t block = 0, start = 0;
  uint64_t bytes = 0, block_len = 0, alignment = 0;
};

// prepare_workspace, worded without the node it is for.
PluginResult<std::optional<PlacedWindow>> place_workspace(const ort::OrtApi& api, const WorkspaceOperands& operands,
                                                          const tarnel_ep_api::Kernel& kernel,
                                                          WorkspacePlanCache& cache,
                                                          std::span<const tarnel_ep_api::TensorView> views) {
  // Up to 8 operands are described without touching the heap.
  std::vector<TensorMetadata> heap_meta;
  std::array<TensorMetadata, 8> inline_meta;
  std::span<TensorMetadata> meta;
  if (views.size() <= inline_meta.size()) {
    meta = std::span<TensorMetadata>(inline_meta.data(), views.size());
  } else {
    heap_meta.resize(views.size());
    meta = heap_meta;
  }
  for (size_t i = 0; i < views.size(); ++i) meta[i] = TensorMetadata::of(views[i]);

  // Cheapest source first: hot() takes no lock, lookup() takes the mutex, and the kernel is asked
  // last. A failed request is not remembered, so the next call asks again.
  std::optional<WorkspaceRequirement> req = cache.hot(meta);
  if (!req) req = cache.lookup(meta);
  if (!req) {
    auto asked = kernel.workspace_requirement(meta);
    if (!asked) return failure("workspace_requirement failed", asked.error());
    req = *asked;
    cache.remember(signature_of(meta), *req);
  }

  const uint64_t bytes = req->bytes, alignment = req->alignment;
  // Tested before the alignment, so a 0-byte requirement is no workspace whatever alignment comes
  // with it.
  if (bytes == 0) return std::nullopt;
  // A power of two has a single bit set, so clearing its lowest bit leaves zero: 64 & 63 is 0,
  // while 48 & 47 is 32 and is refused.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0)
    return failure(cat("kernel requested workspace alignment ", alignment, ", which is not a non-zero power of two"));
  if (req->skip_host_scratch) return std::nullopt;
  uint64_t block_len = 0;
  // The block may start at any address, so alignment - 1 spare bytes are requested: 100 bytes
  // aligned to 64 ask for 163. However far the start moves up, the window still fits.
  if (__builtin_add_overflow(bytes, alignment - 1, &block_len))
    return failure(cat("workspace request of ", bytes, " bytes over-aligned to ", alignment, " overflows usize"));

  // Looked up only once host scratch is known to be needed, and both refusals below come before
  // anything is allocated.
  const OperandMemory memory = operand_mem_info(api, operands);
  if (memory.kind == OperandMemory::Kind::Unavailable)
    return failure(cat("kernel requires ", bytes, " bytes of ", alignment,
                       "-byte-aligned workspace, but the memory device of its operands could not be read, so the "
                       "workspace cannot be placed where the kernel runs. Failing closed rather than handing a "
                       "device kernel host memory."));
  if (memory.kind == OperandMemory::Kind::Mixed)
    return failure(cat("kernel requires ", bytes, " bytes of ", alignment,
                       "-byte-aligned workspace, but its operands do not agree on a memory device: kernel-context "
                       "inputs ",
                       memory.first, " and ", memory.second,
                       " report different OrtMemoryInfo (CompareMemoryInfo). The operands therefore do not determine "
                       "where this kernel's compute runs. Failing closed rather than guessing a device."));

  void* block = TARNEL_TRY(within("workspace scratch allocation failed",
                                  kernel_ctx::alloc_scratch(api.KernelContext_GetScratchBuffer, operands.context,
                                                            memory.info, block_len)));
  // From here on the block is only an address for arithmetic. It is not read or written, so it may
  // lie in device memory.
  const auto a = reinterpret_cast<uintptr_t>(block);
  const uintptr_t start = TARNEL_TRY(align_workspace_window(a, block_len, bytes, alignment));
  return PlacedWindow{a, start, bytes, block_len, alignment};
}

}  // namespace

WorkspaceResult prepare_workspace(const ort::OrtApi& api, const WorkspaceOperands& operands,
                                  const tarnel_ep_api::Kernel& kernel, WorkspacePlanCache& cache,
                                  std::span<const tarnel_ep_api::TensorView> views, std::string_view context_text) {
  // Asked before the operands are described, so a kernel without a workspace costs no metadata and
  // no cache search.
  if (!kernel.asks_workspace()) return std::nullopt;
  const std::optional<PlacedWindow> w =
      TARNEL_TRY(within(context_text, place_workspace(api, operands, kernel, cache, views)));
  if (!w) return std::nullopt;
  if (workspace_trace_enabled())
    std::fprintf(stderr, "%s\n",
                 workspace_trace_line(context_text, w->block, w->start, w->bytes, w->block_len, w->alignment).c_str());
  // The region has the size the kernel asked for, without the padding.
  return tarnel_ep_api::WorkspaceRegion(reinterpret_cast<std::byte*>(w->start), w->bytes);
}

}  // namespace tarnel_ep_plugin::compute
