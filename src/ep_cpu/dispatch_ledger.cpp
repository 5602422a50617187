/*
 * Keeps routing observations in one mutex-guarded list that is created by the first record, while
 * an atomic byte decides whether sites record at all. Entries past the capacity only raise a
 * counter, so the oldest observations are the ones kept.
 */
#include "ep_cpu/dispatch_ledger.h"

#include <mutex>

#include "ep_cpu/cpu_features.h"
#include "ep_cpu/scheduling/pools/general_pool.h"
#include "ir/env_vars.h"

namespace tarnel_ep_cpu::dispatch_ledger {

namespace detail {
std::atomic<uint8_t> recording{0};
}  // namespace detail

namespace {

struct Log {
  std::mutex mutex;
  std::vector<Observation> entries;
};

std::atomic<Log*> g_log{nullptr};
std::once_flag g_log_once;
std::atomic<uint64_t> g_dropped{0};

Log& log() {
  // The log is never freed, so threads still recording during process exit do not touch a
  // destroyed mutex or vector.
  std::call_once(g_log_once, [] { g_log.store(new Log, std::memory_order_release); });
  return *g_log.load(std::memory_order_acquire);
}

}  // namespace

bool init_from_env() {
  const uint8_t mine = tarnel_ir::env::on(tarnel_ir::env::kDispatchLedger) ? 2 : 1;
  uint8_t expected = 0;
  // When several threads decide at once, one exchange wins. A loser finds the winner's value in
  // expected and returns that, so all threads agree.
  if (detail::recording.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return mine == 2;
  return expected == 2;
}

uint8_t simd_tier() {
  if (supports(kAvx512F)) return 0;
  if (supports(kAvx2 | kFma)) return 1;
  return 2;
}

void record(const Observation& o) {
  if (!enabled()) return;
  Log& l = log();
  std::lock_guard lock(l.mutex);
  if (l.entries.size() < kCapacity) {
    l.entries.push_back(o);
  } else {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void record_with(uint8_t family, uint64_t m, uint64_t n, uint64_t k) {
  if (!enabled()) return;
  Observation o;
  o.label = "f32";
  o.threads = general_pool::num_threads();
  o.m = m;
  o.n = n;
  o.k = k;
  o.family = family;
  o.tier = simd_tier();
  record(o);
}

std::vector<Observation> snapshot() {
  // Reads the pointer directly rather than through log(), so looking at an unused ledger does not
  // create it.
  Log* l = g_log.load(std::memory_order_acquire);
  if (!l) return {};
  std::lock_guard lock(l->mutex);
  return l->entries;
}

uint64_t dropped() { return g_dropped.load(std::memory_order_relaxed); }

bool log_created() { return g_log.load(std::memory_order_acquire) != nullptr; }

}  // namespace tarnel_ep_cpu::dispatch_ledger
