/*
 * Decides whether a requested expert comes from the byte-budgeted cache, is loaded and admitted,
 * or is loaded and handed out without being kept. A lease reads the budget, takes the lock,
 * advances the clock and trims or publishes the byte totals. A hit then updates the entry, while a
 * miss goes through the admission history and, if it qualifies, evicts victims and reserves its
 * bytes before loading. So owned_bytes covers stored entries plus loads in flight, and the
 * published_* fields hold what this cache has added to the shared atomic metrics. HostExpertCache
 * takes no lock itself; lease calls it with mu_ held.
 */
#include "ep_cpu/kernels/moe/expert_host_cache.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <tuple>

#include "ir/fault.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::qmoe {

namespace {

using tarnel_ir::cat;

constexpr uint64_t kIsizeMax = (uint64_t{1} << 63) - 1;
// Ages are counted in ticks of the cache clock, which advances once per lease call, hit or miss.
constexpr uint64_t kHistoryMaxAge = 16384;
constexpr uint64_t kHistoryCapacity = 4096;
// A request older than this counts half.
constexpr uint64_t kDecayAge = 65;
constexpr uint64_t kProtectionLeases = 8;

EpError fail(std::string_view message) { return EpError::execution(cat("QMoE: ", message)); }

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Moves `total` from `from` to `to` (a compare-and-swap loop), failing when
// it would leave the 64-bit range.
Result<void> apply_delta(std::atomic<uint64_t>& total, uint64_t from, uint64_t to, std::string_view underflow,
                         std::string_view overflow) {
  // An unchanged value returns without touching the atomic.
  if (from == to) return {};
  uint64_t cur = total.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next = 0;
    if (to < from) {
      if (cur < from - to) return std::unexpected(fail(underflow));
      next = cur - (from - to);
    } else if (__builtin_add_overflow(cur, to - from, &next)) {
      return std::unexpected(fail(overflow));
    }
    // A failed exchange reloads cur, so the range check above runs again on the fresh total.
    // Relaxed order is enough because the totals guard no other data.
    if (total.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return {};
  }
}

// Starting from 0 the delta can't be negative, so just the overflow branch can fail; the same text
// fills both message slots.
Result<void> add_checked(std::atomic<uint64_t>& total, uint64_t n, std::string_view overflow) {
  return apply_delta(total, 0, n, overflow, overflow);
}

// Stops at zero instead of failing, since the destructor that uses it has no way to report an
// error.
void subtract_clamped(std::atomic<uint64_t>& total, uint64_t n) {
  uint64_t cur = total.load(std::memory_order_relaxed);
  while (!total.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_relaxed)) {
  }
}

// Ends as soon as the stored peak is at least `value`, whether this thread or another one raised
// it.
void raise_peak(std::atomic<uint64_t>& peak, uint64_t value) {
  uint64_t cur = peak.load(std::memory_order_relaxed);
  while (cur < value && !peak.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
  }
}

// The map's own handle accounts for one owner, so a count of 2 or more means someone outside still
// holds the expert.
bool leased_out(const HostCacheEntry& e) { return e.expert.use_count() > 1; }

}  // namespace

// The metrics object must outlive the cache, because the published share is taken back here.
HostExpertCache::~HostExpertCache() {
  subtract_clamped(metrics_->owned_host_cache_bytes, published_owned_bytes);
  subtract_clamped(metrics_->host_cache_budget_bytes, published_budget_bytes);
  published_owned_bytes = 0;
  published_budget_bytes = 0;
}

// Moves the process totals by the difference to what was last published: with 100 bytes published
// and 160 owned, the owned total rises by 60. The published_* fields change only after both totals
// have moved, so a failure leaves them matching what the totals contain.
Result<void> HostExpertCache::record_residency(uint64_t budget) {
  WeightOffloadMetrics& m = *metrics_;
  TARNEL_TRY(apply_delta(m.host_cache_budget_bytes, published_budget_bytes, budget,
                         "host-cache budget byte total underflow", "host-cache budget byte total overflow"));
  if (auto owned = apply_delta(m.owned_host_cache_bytes, published_owned_bytes, owned_bytes,
                               "owned host-cache byte total underflow", "owned host-cache byte total overflow");
      !owned) {
    // Swapping `from` and `to` undoes the budget delta applied above.
    if (!apply_delta(m.host_cache_budget_bytes, budget, published_budget_bytes, "host-cache budget rollback underflow",
                     "host-cache budget rollback overflow")) {
      tarnel_ir::fault("host-cache budget metric rollback must reverse the applied delta");
    }
    return owned;
  }
  raise_peak(m.peak_owned_host_cache_bytes, m.owned_host_cache_bytes.load(std::memory_order_relaxed));
  published_owned_bytes = owned_bytes;
  published_budget_bytes = budget;
  return {};
}

Result<void> HostExpertCache::count_evictions(uint64_t victims) {
  return add_checked(metrics_->host_cache_evictions, victims, "host-cache eviction total overflow");
}

// Plans first and erases afterwards, so a budget that can't be met leaves the entries alone.
// Owning 180 bytes with a budget of 100 and unleased entries of 50 and 40 bytes, oldest first, it
// goes 180, 130, 90 and drops both. Protection from recent hits is ignored here, unlike in
// admission.
Result<void> HostExpertCache::trim_to_budget(uint64_t budget) {
  struct Candidate {
    uint64_t last_access, hits;
    const ExpertCacheKey* key;
    uint64_t bytes;
  };
  std::vector<Candidate> candidates;
  for (const auto& [key, e] : entries) {
    if (!leased_out(e)) candidates.push_back({e.last_access, e.hits, &key, e.bytes});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.last_access, a.hits) < std::tie(b.last_access, b.hits);
  });
  uint64_t remaining = owned_bytes;
  // Keys are copied because the candidates point into map nodes that the erase destroys.
  std::vector<ExpertCacheKey> victims;
  for (const Candidate& c : candidates) {
    if (remaining <= budget) break;
    victims.push_back(*c.key);
    if (remaining < c.bytes) return std::unexpected(fail("host-cache trim byte accounting underflow"));
    remaining -= c.bytes;
  }
  // What remains also includes bytes reserved for loads still running, which have no entry to
  // evict.
  if (remaining > budget) {
    return std::unexpected(
        fail(cat("cannot lower owned host-cache budget to ", budget, " bytes while ", remaining, " bytes are leased")));
  }
  for (const ExpertCacheKey& v : victims) {
    if (entries.erase(v) != 1) tarnel_ir::fault("selected host-cache trim victim exists");
  }
  owned_bytes = remaining;
  TARNEL_TRY(count_evictions(victims.size()));
  return record_residency(budget);
}

void HostExpertCache::prune_history(uint64_t now) {
  std::erase_if(history, [now](const auto& kv) {
    const uint64_t seen = kv.second.last_seen;
    // A lease that waited for another load carries an older tick than requests recorded meanwhile,
    // so `seen` may exceed `now`; the age is then 0 rather than a wrapped huge number.
    return (now > seen ? now - seen : 0) > kHistoryMaxAge;
  });
  // Stopping below the capacity leaves room for the key the caller inserts next. The lowest count
  // goes first, then the oldest request; a full tie keeps the earliest key in map order.
  while (history.size() >= kHistoryCapacity) {
    auto weakest = history.begin();
    for (auto it = history.begin(); it != history.end(); ++it) {
      if (std::tie(it->second.count, it->second.last_seen) <
          std::tie(weakest->second.count, weakest->second.last_seen)) {
        weakest = it;
      }
    }
    history.erase(weakest);
  }
}

Result<uint64_t> WeightOffloadHostCache::effective_budget_bytes() const {
  const uint64_t configured = configured_budget_bytes_;
  bool governed = false;
  {
    std::lock_guard g(governor_mu_);
    governed = governor_lease_.has_value();
  }
  uint64_t budget = configured;
  // The environment is consulted only without a governor lease; the upper limit below applies
  // either way.
  if (!governed) {
    auto from_env = effective_host_budget_u64(configured);
    if (!from_env) return std::unexpected(fail("host-cache byte budget is not valid for the memory governor"));
    budget = *from_env;
  }
  if (budget > kIsizeMax) return std::unexpected(fail("host-cache byte budget exceeds isize::MAX"));
  return budget;
}

Result<Lease> WeightOffloadHostCache::lease(const ExpertCacheKey& key, uint64_t expert_bytes,
                                            const ExpertLoader& load) const {
  // Read before mu_ is taken, so governor_mu_ and mu_ are never held together here.
  const uint64_t budget = TARNEL_TRY(effective_budget_bytes());
  std::unique_lock lock(mu_);
  HostExpertCache& c = cache_;
  if (c.clock == UINT64_MAX) return std::unexpected(fail("host-cache access clock overflow"));
  const uint64_t now = ++c.clock;
  // The budget may have dropped since the last lease, so the excess is evicted before anything
  // else is decided.
  if (c.owned_bytes > budget) {
    TARNEL_TRY(c.trim_to_budget(budget));
  } else {
    TARNEL_TRY(c.record_residency(budget));
  }
  // Another lease is loading this expert for admission: share its result.
  loaded_.wait(lock, [&] { return !loading_.contains(key); });

  if (auto it = c.entries.find(key); it != c.entries.end()) {
    HostCacheEntry& e = it->second;
    e.hits = saturating_add(e.hits, 1);
    e.last_access = now;
    // An entry starts with its admission count, at least 2, so its first cache hit already brings
    // 3 and protects it. A hit at tick 10 protects through tick 18; a lease at tick 19 may evict
    // it again.
    if (e.hits > 2) e.protected_until = saturating_add(now, kProtectionLeases);
    // Copying the handle under the lock marks the entry as leased, which keeps trimming and
    // eviction away from it.
    ExpertHandle handle = e.expert;
    metrics_->host_cache_hits.fetch_add(1, std::memory_order_relaxed);
    TARNEL_TRY(c.record_residency(budget));
    return Lease{std::move(handle), false};
  }

  metrics_->host_cache_misses.fetch_add(1, std::memory_order_relaxed);
  // Loads without reserving bytes or marking the key, so several callers may load the same expert
  // at once, and the copies don't count towards owned_bytes.
  auto uncached = [&]() -> Result<Lease> {
    TARNEL_TRY(c.record_residency(budget));
    lock.unlock();
    ExpertHandle handle = TARNEL_TRY(load());
    return Lease{std::move(handle), true};
  };
  // Comes before the history is touched, so an expert that can never fit, as with a budget of 0,
  // leaves no record there.
  if (expert_bytes == 0 || expert_bytes > budget) return uncached();

  // Must precede the lookup below: pruning later could erase the very record that `h` refers to.
  c.prune_history(now);
  AdmissionHistory& h = c.history[key];
  const uint64_t age = now > h.last_seen ? now - h.last_seen : 0;
  // Halves once, however long the gap. A count of 1 seen at tick 10 becomes 2 at tick 70 (age 60),
  // but stays 1 at tick 80 (age 70: 1 / 2 = 0, plus 1).
  if (age >= kDecayAge) h.count /= 2;
  h.count = saturating_add(h.count, 1);
  h.last_seen = now;
  // Copied because the record may be pruned by other leases while the lock is released for the
  // load.
  const uint64_t count = h.count;
  if (count < 2) return uncached();

  uint64_t needed = 0;
  if (__builtin_add_overflow(c.owned_bytes, expert_bytes, &needed)) {
    return std::unexpected(fail("owned host-cache byte count overflow"));
  }
  std::vector<ExpertCacheKey> victims;
  if (needed > budget) {
    // Owning 90 bytes, adding 30 under a budget of 100 needs 120, so at least 20 must be freed.
    const uint64_t excess = needed - budget;
    struct Candidate {
      uint64_t hits, last_access;
      const ExpertCacheKey* key;
      uint64_t bytes;
    };
    std::vector<Candidate> candidates;
    for (const auto& [k, e] : c.entries) {
      if (!leased_out(e) && e.protected_until < now && e.hits < count) {
        candidates.push_back({e.hits, e.last_access, &k, e.bytes});
      }
    }
    // Fewest hits go first and age breaks ties, whereas trimming looks at age first.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      return std::tie(a.hits, a.last_access) < std::tie(b.hits, b.last_access);
    });
    uint64_t noted = 0;
    for (const Candidate& cand : candidates) {
      if (noted >= excess) break;
      victims.push_back(*cand.key);
      noted = saturating_add(noted, cand.bytes);
    }
    // Nothing has been evicted yet, so giving up costs no entries; the raised count stays in the
    // history for the next miss.
    if (noted < excess) return uncached();
  }

  uint64_t freed = 0;
  for (const ExpertCacheKey& v : victims) {
    auto it = c.entries.find(v);
    if (it == c.entries.end()) tarnel_ir::fault("selected host-cache victim exists");
    const uint64_t bytes = it->second.bytes;
    c.entries.erase(it);
    if (__builtin_add_overflow(freed, bytes, &freed)) {
      return std::unexpected(fail("evicted host-cache byte count overflow"));
    }
  }
  if (c.owned_bytes < freed) return std::unexpected(fail("owned host-cache byte accounting underflow"));
  // Reserves the newcomer's bytes before its entry exists, so leases running during the load see
  // the space as taken.
  if (__builtin_add_overflow(c.owned_bytes - freed, expert_bytes, &c.owned_bytes)) {
    return std::unexpected(fail("owned host-cache byte count overflow"));
  }
  TARNEL_TRY(c.count_evictions(victims.size()));
  TARNEL_TRY(c.record_residency(budget));

  // Waiters are released even when the load faults.
  struct Loading {
    const WeightOffloadHostCache& cache;
    std::unique_lock<std::mutex>& lock;
    const ExpertCacheKey& key;
    ~Loading() {
      if (!lock.owns_lock()) lock.lock();
      cache.loading_.erase(key);
      cache.loaded_.notify_all();
    }
  };
  // The lock has been held since the wait above, so no second admitted load of this key can be
  // under way.
  loading_.insert(key);
  Result<ExpertHandle> loaded = [&] {
    // Its destructor takes the lock again before the lambda returns. Woken waiters therefore can't
    // proceed until this lease has stored the entry or rolled back and let go of the lock.
    Loading marked{*this, lock, key};
    lock.unlock();
    return load();
  }();
  // Gives back the reservation; the evicted victims stay gone and the miss count stays in the
  // history.
  if (!loaded) {
    if (c.owned_bytes < expert_bytes) return std::unexpected(fail("host-cache reservation rollback underflow"));
    c.owned_bytes -= expert_bytes;
    TARNEL_TRY(c.record_residency(budget));
    return std::unexpected(std::move(loaded.error()));
  }
  // Once admitted, the count lives on as the entry's hits. After an eviction the expert has to
  // earn admission from zero.
  c.history.erase(key);
  c.entries.insert_or_assign(key, HostCacheEntry{*loaded, expert_bytes, count, now, 0});
  return Lease{std::move(*loaded), true};
}

HostCacheSnapshot WeightOffloadHostCache::snapshot() const {
  std::lock_guard g(mu_);
  HostCacheSnapshot s{
      cache_.entries, cache_.history, cache_.owned_bytes, cache_.published_owned_bytes, cache_.published_budget_bytes,
      cache_.clock};
  // The copy must not look like a lease.
  for (auto& [key, e] : s.entries) e.expert.reset();
  return s;
}

Result<std::shared_ptr<const DequantizedExpert>> WeightOffloadHostCache::lease_route_first_expert(
    uint32_t layer, int64_t bits, int64_t block_size, uint64_t expert, uint64_t expert_bytes,
    const QuantizedExperts& fc1, const QuantizedExperts& fc2, const QuantizedExperts* fc3) const {
  // Shapes and regions are appended in the order fc1, fc2, fc3, so the same projections give an
  // equal key.
  ExpertCacheKey key{layer, expert, static_cast<uint64_t>(bits), static_cast<uint64_t>(block_size), {}, {}};
  for (const QuantizedExperts* p : {&fc1, &fc2, fc3}) {
    if (p == nullptr) continue;
    key.shapes.emplace_back(p->rows, p->in_features);
    key.regions.insert(key.regions.end(), p->placements.begin(), p->placements.end());
  }
  auto load = [&]() -> Result<ExpertHandle> {
    return std::make_shared<const DequantizedExpert>(TARNEL_TRY(DequantizedExpert::load(expert, fc1, fc2, fc3, true)));
  };
  // Sums the stored source bytes, a different figure from expert_bytes, which is what gets charged
  // to the budget.
  auto source_bytes = [&]() -> Result<uint64_t> {
    uint64_t total = 0;
    for (const QuantizedExperts* p : {&fc1, &fc2, fc3}) {
      if (p == nullptr) continue;
      const uint64_t bytes = TARNEL_TRY(QuantizedExperts::expert_source_bytes(p->catalogs, expert));
      if (__builtin_add_overflow(total, bytes, &total)) {
        return std::unexpected(fail("selected expert byte count overflow"));
      }
    }
    return total;
  };
  ExpertHandle handle = TARNEL_TRY(lease_counting_reads(*this, key, expert_bytes, load, source_bytes));
  // The handle is untyped, so this cast relies on entries under such keys having been made by the
  // loader above.
  return std::static_pointer_cast<const DequantizedExpert>(std::move(handle));
}

SharedHostCache default_weight_offload_host_cache() {
  // The static is initialized once even when first calls race, and callers get a copy of the same
  // shared pointer.
  static auto* const cache = new SharedHostCache(std::make_shared<WeightOffloadHostCache>());  // never destroyed
  return *cache;
}

Result<void> count_mapped_source_bytes(WeightOffloadMetrics& metrics, uint64_t bytes) {
  return add_checked(metrics.mmap_read_bytes, bytes, "mmap read byte total overflow");
}

Result<ExpertHandle> lease_counting_reads(const WeightOffloadHostCache& cache, const ExpertCacheKey& key,
                                          uint64_t expert_bytes, const ExpertLoader& load,
                                          const std::function<Result<uint64_t>()>& source_bytes) {
  Lease lease = TARNEL_TRY(cache.lease(key, expert_bytes, load));
  // A lease that waited for another one's load reports loaded as false, so that load's bytes are
  // counted once.
  if (lease.loaded) {
    const uint64_t bytes = TARNEL_TRY(source_bytes());
    TARNEL_TRY(count_mapped_source_bytes(cache.metrics(), bytes));
  }
  return std::move(lease.expert);
}

}  // namespace tarnel_ep_cpu::kernels::qmoe
