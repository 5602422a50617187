/*
 * Walks a list of experts by leasing and consuming them, with a worker thread leasing the next one
 * while the calling thread consumes the current one. Both threads share a PrefetchChannel, whose
 * mutex guards the queues and flags and whose single condition variable signals both directions.
 * The caller posts position 0, then posts i + 1 once it holds i, and finally closes the channel
 * and joins the worker. The remaining code reads environment switches, tests a memory budget and
 * formats routing decisions as text.
 */
#include "ep_cpu/kernels/moe/qmoe_offload.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::qmoe {

namespace {

using tarnel_ir::cat;

EpError fail(std::string_view message) { return EpError::execution(cat("QMoE: ", message)); }

// The two queues between the calling thread and the prefetch worker.
struct PrefetchChannel {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<size_t> requests;
  std::deque<Result<ExpertHandle>> results;
  bool requests_closed = false;
  bool results_closed = false;
  // Set as the worker's last act, so a caller waiting for a result wakes instead of blocking
  // forever.
  bool worker_gone = false;
  // Written under the lock, and read by the caller only after the join.
  std::exception_ptr fault;
};

void prefetch_worker(PrefetchChannel& ch, const LeaseAt& lease) {
  try {
    for (;;) {
      size_t position = 0;
      {
        std::unique_lock lock(ch.mu);
        // Waking on the close flag too is what lets an idle worker finish and be joined.
        ch.changed.wait(lock, [&] { return !ch.requests.empty() || ch.requests_closed; });
        if (ch.requests.empty()) break;
        position = ch.requests.front();
        ch.requests.pop_front();
      }
      // Runs without the lock, so the caller can collect results and post requests during a slow
      // load.
      Result<ExpertHandle> leased = lease(position);
      std::lock_guard lock(ch.mu);
      if (ch.results_closed) break;  // the lease is released on the way out
      ch.results.push_back(std::move(leased));
      ch.changed.notify_all();
    }
  } catch (...) {
    // Unwinding has already released any lock taken in the loop, so locking again here cannot
    // deadlock.
    std::lock_guard lock(ch.mu);
    ch.fault = std::current_exception();
  }
  std::lock_guard lock(ch.mu);
  ch.worker_gone = true;
  ch.changed.notify_all();
}

Result<void> run_sequential(size_t n, const LeaseAt& lease, const ConsumeAt& consume) {
  for (size_t i = 0; i < n; ++i) {
    const ExpertHandle expert = TARNEL_TRY(lease(i));
    TARNEL_TRY(consume(i, expert));
  }
  return {};
}

// For n = 3 the order is: request 0, take 0, request 1, consume 0, take 1, request 2, consume 1,
// take 2, consume 2. At most two leases are alive at once, the held one and the one ahead.
Result<void> walk(PrefetchChannel& ch, size_t n, const ConsumeAt& consume) {
  auto request = [&](size_t position) -> Result<void> {
    std::lock_guard lock(ch.mu);
    if (ch.worker_gone) return std::unexpected(fail("route-first prefetch worker unavailable"));
    ch.requests.push_back(position);
    ch.changed.notify_all();
    return {};
  };
  TARNEL_TRY(request(0));
  for (size_t i = 0; i < n; ++i) {
    Result<ExpertHandle> next = std::unexpected(fail("route-first prefetch worker stopped"));
    {
      std::unique_lock lock(ch.mu);
      ch.changed.wait(lock, [&] { return !ch.results.empty() || ch.worker_gone; });
      // The wait ended with no result, so the worker has gone and none will come. A result queued
      // before it left is still taken.
      if (ch.results.empty()) return std::unexpected(fail("route-first prefetch worker stopped"));
      next = std::move(ch.results.front());
      ch.results.pop_front();
    }
    const ExpertHandle expert = TARNEL_TRY(std::move(next));
    // Must come before consume, or the next lease would not overlap the current computation.
    if (i + 1 < n) TARNEL_TRY(request(i + 1));
    TARNEL_TRY(consume(i, expert));
  }
  return {};
}

std::string list(std::span<const uint64_t> items) { return tarnel_ir::list_text(items); }

}  // namespace

bool weight_offload_switch() {
  const char* v = std::getenv("ZENDRA_WEIGHT_OFFLOAD");
  return v != nullptr && std::string_view(v) == "1";
}

bool prefetch_switch() {
  const char* v = std::getenv("ZENDRA_WEIGHT_OFFLOAD_PREFETCH");
  return v == nullptr || std::string_view(v) != "0";
}

Result<void> run_prefetched(size_t n, const LeaseAt& lease, const ConsumeAt& consume,
                            const ThreadStarter& start_thread) {
  // The walk posts position 0 unconditionally, so an empty list must stop here.
  if (n == 0) return {};
  PrefetchChannel ch;
  std::thread worker;
  try {
    auto body = [&ch, &lease] { prefetch_worker(ch, lease); };
    worker = start_thread ? start_thread(body) : std::thread(body);
  } catch (const std::system_error&) {
    // No thread to spare: lease on this thread, one expert at a time.
    return run_sequential(n, lease, consume);
  }
  Result<void> walked = [&]() -> Result<void> {
    try {
      return walk(ch, n, consume);
    } catch (...) {
      std::exception_ptr fault = std::current_exception();
      {
        std::lock_guard lock(ch.mu);
        ch.requests_closed = ch.results_closed = true;
        ch.results.clear();
        ch.changed.notify_all();
      }
      // The thread must be joined before the exception leaves: destroying a joinable std::thread
      // terminates the process, and the worker still refers to ch and lease.
      worker.join();
      std::rethrow_exception(fault);
    }
  }();
  std::deque<Result<ExpertHandle>> undelivered;
  {
    std::lock_guard lock(ch.mu);
    ch.requests_closed = ch.results_closed = true;
    // Swapped out so that unused leases are destroyed after the lock is released.
    undelivered.swap(ch.results);
    ch.changed.notify_all();
  }
  undelivered.clear();
  worker.join();
  // Takes precedence over the walk's result, which would report only that the worker stopped.
  if (ch.fault) std::rethrow_exception(ch.fault);
  return walked;
}

bool prefetch_fits(const WeightOffloadHostCache& cache, uint64_t experts, uint64_t expanded_bytes) {
  const auto budget = cache.effective_budget_bytes();
  if (!budget) return false;
  if (*budget == 0) return true;
  // The product of two 64-bit values fits in 128 bits. Four experts of 30 bytes need 120, so a
  // budget of 100 does not fit.
  return static_cast<unsigned __int128>(*budget) >=
         static_cast<unsigned __int128>(experts) * static_cast<unsigned __int128>(expanded_bytes);
}

std::string scientific8(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.8e", static_cast<double>(value));
  std::string s(buf);
  const size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  const bool negative = exponent[0] == '-';
  // Strips the sign and zero padding that printf adds: "+10" becomes "10", "-05" becomes "5" with
  // its sign restored below, and "+00" has no digit left and becomes "0".
  size_t digits = exponent.find_first_not_of("+-0");
  std::string magnitude = digits == std::string::npos ? "0" : exponent.substr(digits);
  return cat(mantissa, "e", negative && magnitude != "0" ? "-" : "", magnitude);
}

std::string route_dump_line(uint64_t call, uint64_t row, std::span<const uint64_t> order,
                            std::span<const float> logits) {
  std::vector<uint64_t> set(order.begin(), order.end());
  std::sort(set.begin(), set.end());
  std::vector<bool> chosen(logits.size(), false);
  for (uint64_t e : order) {
    // An index beyond the logits is still printed in the order and set, but marks nothing.
    if (e < chosen.size()) chosen[e] = true;
  }
  float min_sel = std::numeric_limits<float>::infinity();
  float max_rej = -std::numeric_limits<float>::infinity();
  for (size_t e = 0; e < logits.size(); ++e) {
    const float v = logits[e];
    if (std::isnan(v)) continue;
    if (chosen[e]) {
      min_sel = std::min(min_sel, v);
    } else {
      max_rej = std::max(max_rej, v);
    }
  }
  // Logits {0.5, 2, 1} with experts 1 and 2 chosen give 1 - 0.5 = 0.5. With no rejected expert the
  // subtrahend is -inf, so the margin prints as inf.
  const float margin = min_sel - max_rej;
  return cat("QMOE_ROUTE_CPU call=", call, " row=", row, " order=", list(order), " set=", list(set),
             " min_sel_logit=", scientific8(min_sel), " max_rej_logit=", scientific8(max_rej),
             " margin=", scientific8(margin));
}

void dump_route(uint64_t row, std::span<const uint64_t> order, std::span<const float> logits) {
  if (std::getenv("ZENDRA_QMOE_ROUTE_DUMP") == nullptr) return;
  static std::atomic<uint64_t> lines{0};
  static std::mutex stderr_mu;
  // The number is drawn before the lock is taken, so lines from several threads may appear out of
  // numeric order.
  const std::string line = route_dump_line(lines.fetch_add(1), row, order, logits) + "\n";
  std::lock_guard lock(stderr_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tarnel_ep_cpu::kernels::qmoe
