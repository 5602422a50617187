// The execution phase of QMoE: routing with the optional route dump, the
// direct, offload and prefetch expert paths, and the accumulation in
// selection order.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "ep_cpu/kernels/moe/expert_ffn.h"
#include "ep_cpu/kernels/moe/qmoe.h"
#include "ep_cpu/kernels/moe/qmoe_checks.h"
#include "ep_cpu/kernels/moe/routing.h"
#include "ep_cpu/weight_offload.h"
#include "ir/env_vars.h"
#include "ir/text.h"
#include "ir/try.h"

namespace tarnel_ep_cpu::kernels::qmoe {

using tarnel_ir::cat;

namespace {

std::atomic<uint64_t> g_dump_lines{0};
std::mutex g_stderr_mutex;

// One selection of an expert by a row, filed under that expert. The contribution field is the slot
// for its weighted output, which lets experts be computed in one order and summed in another.
struct Route {
  uint64_t row = 0;
  uint64_t contribution = 0;
  float weight = 0.0f;
};

using ExpertRoutes = std::map<uint64_t, std::vector<Route>>;
using ExpertLease = std::shared_ptr<const DequantizedExpert>;

// Runs expert e once for all rows routed to it: gathers their inputs into a dense block, evaluates
// the block, then scatters the weighted outputs into each route's own slot. Slots belonging to
// other experts are left alone.
Result<void> write_grouped_contributions(std::span<float> contributions, const ValidatedCall& c,
                                         const std::vector<Route>& routes, uint64_t e, const DequantizedExpert& w,
                                         const MoeAttributes& attrs) {
  const auto r1 = TARNEL_TRY(checked_range(e, c.F, "fc1 bias expert row"));
  const auto r2 = TARNEL_TRY(checked_range(e, c.H, "fc2 bias expert row"));
  const auto r3 = TARNEL_TRY(checked_range(e, c.I, "fc3 bias expert row"));
  const uint64_t n = routes.size();
  // n cannot exceed the total number of contributions, whose product with H run() has already
  // checked.
  std::vector<float> block(n * c.H);
  for (uint64_t i = 0; i < n; ++i) {
    // Block row i belongs to routes[i]; the scatter below relies on the same pairing.
    const auto in = TARNEL_TRY(checked_range(routes[i].row, c.H, "input row"));
    std::copy(c.input.begin() + static_cast<ptrdiff_t>(in.first), c.input.begin() + static_cast<ptrdiff_t>(in.second),
              block.begin() + static_cast<ptrdiff_t>(i * c.H));
  }
  auto bias_row = [](const std::optional<std::vector<float>>& b,
                     std::pair<uint64_t, uint64_t> r) -> std::optional<std::span<const float>> {
    if (!b) return std::nullopt;
    // A view into the call's bias vector, not a copy, so the call must outlive its use.
    return std::span<const float>(*b).subspan(r.first, r.second - r.first);
  };
  const std::optional<std::span<const float>> w3 =
      w.fc3 ? std::optional<std::span<const float>>(w.fc3->span()) : std::nullopt;
  const std::vector<float> y = TARNEL_TRY(moe::run_expert_grouped(
      block, n, w.fc1.span(), bias_row(c.b1, r1), w.fc2.span(), bias_row(c.b2, r2), w3,
      w.fc3 ? bias_row(c.b3, r3) : std::nullopt, c.F, c.H, c.I, attrs));
  for (uint64_t i = 0; i < n; ++i) {
    const auto dst = TARNEL_TRY(checked_range(routes[i].contribution, c.H, "routed contribution row"));
    const float wgt = routes[i].weight;
    // Assigns instead of adding, because a slot has exactly one route. With H = 4, block row 1
    // supplies y[4] to y[7].
    for (uint64_t j = 0; j < c.H; ++j) contributions[dst.first + j] = y[i * c.H + j] * wgt;
  }
  return {};
}

// An unbounded first-in first-out channel whose either end can be closed.
template <class T>
class Channel {
 public:
  bool push(T v) {
    std::lock_guard lock(m_);
    // A refused value is destroyed with the parameter, so a lease pushed too late is released.
    if (closed_) return false;
    q_.push_back(std::move(v));
    cv_.notify_one();
    return true;
  }
  // The next value; none once closed and drained.
  std::optional<T> pop() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  // Drops queued values as well as refusing new ones, so pop returns nothing from then on. Waiting
  // threads are woken to see the flag.
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    q_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace

std::string dump_number(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.8e", static_cast<double>(v));
  const std::string s(buf);
  const size_t e = s.find('e');
  // stoi removes the plus sign and zero padding: "+00" becomes 0 and "-01" becomes -1.
  int exponent = std::stoi(s.substr(e + 1));
  return cat(s.substr(0, e), "e", exponent);
}

// Each chosen index must be below logits.size(), since it is used to index directly. NaN logits
// are skipped on both sides. Logits {3, 1, 2} with experts 0 and 2 chosen give a lowest selected
// 2, a highest rejected 1 and a margin of 1.
std::string route_dump_line(uint64_t call, uint64_t row, std::span<const float> logits,
                            std::span<const uint64_t> chosen) {
  std::vector<uint64_t> set(chosen.begin(), chosen.end());
  std::sort(set.begin(), set.end());
  float min_sel = std::numeric_limits<float>::infinity();
  for (uint64_t e : chosen) {
    if (!std::isnan(logits[e]) && logits[e] < min_sel) min_sel = logits[e];
  }
  float max_rej = -std::numeric_limits<float>::infinity();
  for (uint64_t e = 0; e < logits.size(); ++e) {
    // The binary search depends on the sort above; the unsorted selection order would give wrong
    // answers.
    if (std::binary_search(set.begin(), set.end(), e)) continue;
    if (!std::isnan(logits[e]) && logits[e] > max_rej) max_rej = logits[e];
  }
  return cat("QMOE_ROUTE_CPU call=", call, " row=", row, " order=", tarnel_ir::list_text(chosen),
             " set=", tarnel_ir::list_text(set), " min_sel_logit=", dump_number(min_sel),
             " max_rej_logit=", dump_number(max_rej), " margin=", dump_number(min_sel - max_rej));
}

// Experts are evaluated in ascending index, each once for all its rows, but outputs are added per
// row in selection order. Floating-point addition depends on order, so buffering every
// contribution first keeps the sums independent of the order in which experts ran.
Result<std::vector<float>> QMoEKernel::run(const ValidatedCall& c) const {
  const MoeAttributes& attrs = attrs_.moe;
  const uint64_t k = static_cast<uint64_t>(attrs.k);
  std::vector<std::vector<moe::RoutedExpert>> row_routes(c.R);
  ExpertRoutes routes;
  std::map<uint64_t, uint64_t> counts;
  // The next free contribution slot, counted row by row and, within a row, in selection order.
  uint64_t next = 0;
  for (uint64_t r = 0; r < c.R; ++r) {
    const auto range = TARNEL_TRY(checked_range(r, c.E, "router row"));
    const std::span<const float> logits = std::span<const float>(c.logits).subspan(range.first, c.E);
    std::optional<std::span<const float>> rw;
    // Router weights share the row layout of the logits, so the same range selects both.
    if (c.router_weights) rw = std::span<const float>(*c.router_weights).subspan(range.first, c.E);
    row_routes[r] = moe::routing_weights(logits, rw, k, attrs.normalize_routing_weights);
    if (tarnel_ir::env::on(tarnel_ir::env::kQmoeRouteDump)) {
      std::vector<uint64_t> chosen;
      for (const moe::RoutedExpert& x : row_routes[r]) chosen.push_back(x.expert);
      // Locked before the line number is drawn, so lines from this function are written in counter
      // order.
      std::lock_guard lock(g_stderr_mutex);
      const std::string line = route_dump_line(g_dump_lines.fetch_add(1), r, logits, chosen) + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
    for (const moe::RoutedExpert& x : row_routes[r]) {
      ++counts[x.expert];
      // If row 0 picks experts 3 and 1, and row 1 picks 1 and 0, the slots are 0 to 3 and expert 1
      // receives (row 0, slot 1) and (row 1, slot 2).
      routes[x.expert].push_back({r, next, x.weight});
      // Tested before the increment, so the counter cannot wrap and reuse slot 0.
      if (next == std::numeric_limits<uint64_t>::max()) return std::unexpected(error("routed contribution count overflow"));
      ++next;
    }
  }
  const uint64_t ch[] = {next, c.H};
  // Sizes are proven representable before the allocation. Four contributions with H = 8 make 32
  // floats and 128 bytes.
  const uint64_t elements = TARNEL_TRY(checked_product(ch, "routed contribution element count"));
  TARNEL_TRY(checked_byte_count(elements, 4, "routed contribution byte count"));
  std::vector<float> contributions(elements, 0.0f);

  const QuantizedExperts* fc3 = c.fc3 ? &*c.fc3 : nullptr;
  // Offload needs every projection present to be borrowed; a single owned one sends the whole call
  // down the direct path. A missing fc3 does not prevent it.
  const bool offload = weight_offload_ && c.fc1->borrowed && c.fc2->borrowed && (!fc3 || fc3->borrowed);
  if (!offload) {
    // One expert's weights at a time; the next expert is written over the
    // buffers of the one before.
    DequantizedExpert spent;
    for (const auto& [e, list] : routes) {
      DequantizedExpert w = TARNEL_TRY(DequantizedExpert::load(e, *c.fc1, *c.fc2, fc3, false, &spent));
      TARNEL_TRY(write_grouped_contributions(contributions, c, list, e, w, attrs));
      // Moved only after the contributions are written, since the next load may reuse these
      // buffers.
      spent = std::move(w);
    }
  } else {
    // Placements of all projections are joined so that the metrics receive them in one call.
    std::vector<RegionPlacement> regions = c.fc1->placements;
    regions.insert(regions.end(), c.fc2->placements.begin(), c.fc2->placements.end());
    if (fc3) regions.insert(regions.end(), fc3->placements.begin(), fc3->placements.end());
    WeightOffloadMetrics& metrics = WeightOffloadMetrics::global();
    if (auto rec = metrics.record_mapped_regions(regions); !rec) return std::unexpected(error(rec.error()));
    metrics.record_routes(tarnel_ir::NodeId(layer_id_), counts);
    // Size of one dequantized expert, used both for the fit test and as the byte size given to the
    // lease.
    const uint64_t expanded =
        TARNEL_TRY(DequantizedExpert::expanded_bytes(c.fc1->expert_elements, c.fc2->expert_elements, fc3));
    // Gives routed experts positions that the lease and the request queue can use. The pointers
    // stay valid because routes is not modified after this point.
    const std::vector<std::pair<uint64_t, const std::vector<Route>*>> order = [&] {
      std::vector<std::pair<uint64_t, const std::vector<Route>*>> o;
      for (const auto& [e, list] : routes) o.emplace_back(e, &list);
      return o;
    }();
    bool fits = false;
    // A budget error is not fatal here; it merely leaves prefetch off.
    if (auto budget = host_cache_->effective_budget_bytes()) {
      // Counts all E experts of the layer, not just those routed in this call. Eight experts of
      // 1000 bytes need 8000, which fits a budget of 8192 but not 7999. The 128-bit product cannot
      // overflow.
      const unsigned __int128 need = static_cast<unsigned __int128>(c.E) * expanded;
      fits = *budget == 0 || need <= *budget;
    }
    auto lease = [&](size_t i) {
      return host_cache_->lease_route_first_expert(layer_id_, attrs_.expert_weight_bits, attrs_.block_size,
                                                   order[i].first, expanded, *c.fc1, *c.fc2, fc3);
    };
    bool done = false;
    // With a single routed expert there is nothing to load ahead.
    if (prefetch_ && order.size() >= 2 && fits) {
      Channel<size_t> requests;
      Channel<Result<ExpertLease>> results;
      std::exception_ptr worker_fault;
      std::thread worker;
      try {
        worker = std::thread([&] {
          try {
            while (std::optional<size_t> i = requests.pop()) {
              // A refused push means the caller has stopped listening, so the worker ends.
              if (!results.push(lease(*i))) return;
            }
          } catch (...) {
            worker_fault = std::current_exception();
            // Wakes a caller blocked on a result; the stored exception is rethrown after the join.
            results.close();
          }
        });
      } catch (const std::system_error&) {
        // No thread to be had: the sequential path below leases in turn.
      }
      // A thread that failed to start is not joinable, which leaves done false and selects the
      // sequential loop.
      if (worker.joinable()) {
        done = true;
        Result<void> outcome = [&]() -> Result<void> {
          if (!requests.push(0)) return std::unexpected(error("route-first prefetch worker unavailable"));
          for (size_t i = 0; i < order.size(); ++i) {
            std::optional<Result<ExpertLease>> got = results.pop();
            if (!got) return std::unexpected(error("route-first prefetch worker stopped"));
            if (!*got) return std::unexpected(got->error());
            // Keeps the expert alive until its contributions are written; it is released at the
            // end of the iteration.
            const ExpertLease held = std::move(**got);
            // Posted before the computation, so the worker loads expert i + 1 while this thread
            // evaluates expert i.
            if (i + 1 < order.size() && !requests.push(i + 1)) {
              return std::unexpected(error("route-first prefetch worker unavailable"));
            }
            TARNEL_TRY(write_grouped_contributions(contributions, c, *order[i].second, order[i].first, *held, attrs));
          }
          return {};
        }();
        // Both channels close before the join: the first wakes a worker waiting for a request, and
        // the second makes it discard a lease that is still loading.
        requests.close();
        results.close();
        worker.join();
        // Checked before the outcome, which would only say that the worker stopped and hide the
        // cause.
        if (worker_fault) std::rethrow_exception(worker_fault);
        TARNEL_TRY(std::move(outcome));
      }
    }
    if (!done) {
      for (size_t i = 0; i < order.size(); ++i) {
        // Without prefetch this loop holds one lease at a time.
        const ExpertLease held = TARNEL_TRY(lease(i));
        TARNEL_TRY(write_grouped_contributions(contributions, c, *order[i].second, order[i].first, *held, attrs));
      }
    }
  }

  std::vector<float> acc(c.R * c.H, 0.0f);
  // Repeats the slot numbering of the routing loop, so rows and their routes must be visited in
  // the same order there and here. A row without routes keeps its zeros.
  uint64_t ci = 0;
  for (uint64_t r = 0; r < c.R; ++r) {
    const auto o = TARNEL_TRY(checked_range(r, c.H, "output row"));
    for (size_t j = 0; j < row_routes[r].size(); ++j) {
      const auto src = TARNEL_TRY(checked_range(ci, c.H, "routed contribution row"));
      for (uint64_t h = 0; h < c.H; ++h) acc[o.first + h] = acc[o.first + h] + contributions[src.first + h];
      if (ci == std::numeric_limits<uint64_t>::max()) return std::unexpected(error("routed contribution index overflow"));
      ++ci;
    }
  }
  return acc;
}

}  // namespace tarnel_ep_cpu::kernels::qmoe
