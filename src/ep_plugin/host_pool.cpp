#include "ep_plugin/host_pool.h"

#include <immintrin.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

#include "ep_cpu/scheduling/topology/system_files.h"

#include "ep_plugin/host_pool_timeline.h"
#include "ir/fault.h"

namespace tarnel_ep_plugin::host_pool {

namespace {

// The thread's slot, lent to the outermost guard; a nested guard makes its
// own, since the outer call's loops still read the outer slot.
struct ThreadSlot {
  PoolSlot slot;
  bool lent = false;
};
thread_local ThreadSlot t_slot;

// Per loop, on the issuing thread's stack.
struct TaskState {
  tarnel_ep_api::host_parallel::TaskRef task;
  std::optional<std::thread::id> issuer;  // set only while probing
  std::atomic<bool> faulted{false};
  std::atomic<bool> ran_elsewhere{false};
  std::atomic<bool> waiter_claimed{false};
  timeline::TaskStamp* stamps = nullptr;  // only while the timeline is on
};

}  // namespace

// The host's threads kept with one compute call: each runs one task of a host
// parallel-for that spins until the call's body, a task of the same
// parallel-for on the calling thread, posts a loop or ends. A loop's units are
// dealt out as contiguous ranges, one per member (the range of member k is
// what task k of an equal loop on the host's pool would get, so the same
// thread meets the same data from call to call), and a member that has run
// out takes units from the back of the fullest range. Members the host never
// starts lose their ranges this way; the poster takes units too, so a loop
// finishes with any number of members.
struct Crew {
  // A range word: epoch (24 bits), front (20), back (20). A claim is a
  // compare-exchange on a word of the epoch the claimer saw, so a member late
  // from the loop before cannot take a unit of this one. A word of an older
  // epoch stands for its member's whole share of the loop: the first to claim
  // from it writes it, its owner or a thief, and the poster writes none. The
  // poster's stores to every member's line had to drain before its own first
  // claim, one line at a time from the cores that claimed there last (CNN
  // stem, eight threads, Zen 5: a loop's first unit began 0.4-0.6 us after
  // the post, the last member's 0.8-1.3 us; now 0.05 and 0.6-0.9 us).
  static constexpr uint32_t kUnitBits = 20;
  static constexpr uint32_t kEpochBits = 64 - 2 * kUnitBits;
  static constexpr uint64_t kUnitMask = (uint64_t{1} << kUnitBits) - 1;
  static constexpr size_t kMaxUnits = kUnitMask;
  static constexpr size_t kMaxMembers = 64;
  static uint64_t pack(uint64_t e, uint64_t f, uint64_t b) { return e << 2 * kUnitBits | f << kUnitBits | b; }
  static uint32_t epoch_of(uint64_t v) { return uint32_t(v >> 2 * kUnitBits); }
  static size_t front(uint64_t v) { return size_t(v >> kUnitBits & kUnitMask); }
  static size_t back(uint64_t v) { return size_t(v & kUnitMask); }
  // Whether epoch a came before e: epochs wrap, and no member lags by half
  // their range.
  static bool before(uint32_t a, uint32_t e) {
    const uint32_t d = (e - a) & ((1u << kEpochBits) - 1);
    return d != 0 && d < (1u << (kEpochBits - 1));
  }

  static constexpr uint32_t kRefresh = (1u << (kEpochBits - 2)) - 1;

  struct alignas(64) Range {
    std::atomic<uint64_t> v{0};
  };

  size_t members = 0;
  std::thread::id issuer;
  const tarnel_ep_api::host_parallel::TaskRef* body = nullptr;
  std::exception_ptr body_fault;
  std::atomic<bool> leader_in{false};
  // The posted loop: its epoch and unit count in one word (a range word with
  // front 0 and back n), so a member reads the count of the epoch it sees.
  alignas(64) std::atomic<uint64_t> posted{0};
  std::atomic<bool> closed{false};
  // The loop posted last; written before it, left alone until done == n.
  tarnel_ep_api::host_parallel::TaskRef task;
  timeline::TaskStamp* stamps = nullptr;
  alignas(64) std::atomic<size_t> done{0};
  std::atomic<bool> faulted{false};
  // Room for the widest crew, of which a call writes only its members'
  // lines (open()): zeroing all kMaxMembers lines took 0.2 us of the
  // call's start on the calling thread.
  alignas(64) std::byte room[kMaxMembers * sizeof(Range)];
  Range* ranges = nullptr;

  void open(size_t n) {
    members = n;
    ranges = reinterpret_cast<Range*>(room);
    for (size_t u = 0; u < n; ++u) new (&ranges[u]) Range;
  }

  void run_unit(size_t i) {
    timeline::TaskStamp* stamp = stamps && i < timeline::kMaxTasks ? stamps + i : nullptr;
    if (stamp) [[unlikely]] {
      stamp->thread = timeline::thread_no();
      stamp->start = timeline::now();
    }
    try {
      task(i);
    } catch (...) {
      faulted.store(true, std::memory_order_relaxed);
    }
    if (stamp) [[unlikely]]
      stamp->end = timeline::now();
    done.fetch_add(1, std::memory_order_release);
  }

  // What word v of member u's range holds for the loop of epoch e and n
  // units: v itself once written for e, u's whole share while it is of an
  // older epoch, nothing once it is of a newer one (this member is late; the
  // loop of e is done).
  uint64_t live(uint64_t v, size_t u, uint32_t e, size_t n) const {
    if (epoch_of(v) == e) return v;
    if (before(epoch_of(v), e)) return pack(e, u * n / members, (u + 1) * n / members);
    return pack(e, 0, 0);
  }

  // Takes and runs units of the loop of epoch e and n units: member k's own
  // from the front, then others' from the back. A word of an older epoch
  // still holds a unit of e only while e is the posted loop: every share
  // that has units is written for e before e ends, so a member late from e
  // finds the shares of e empty or written for a later loop.
  void work(size_t k, uint32_t e, size_t n) {
    std::atomic<uint64_t>& own = ranges[k].v;
    for (uint64_t v = own.load(std::memory_order_acquire);;) {
      const uint64_t r = live(v, k, e, n);
      if (front(r) >= back(r)) break;
      if (own.compare_exchange_weak(v, pack(e, front(r) + 1, back(r)), std::memory_order_acquire)) {
        run_unit(front(r));
        v = own.load(std::memory_order_acquire);
      }
    }
    for (;;) {
      size_t fullest = members, most = 0;
      for (size_t u = 0; u < members; ++u) {
        const uint64_t r = live(ranges[u].v.load(std::memory_order_relaxed), u, e, n);
        const size_t left = back(r) > front(r) ? back(r) - front(r) : 0;
        if (left > most) most = left, fullest = u;
      }
      if (fullest == members) return;
      std::atomic<uint64_t>& w = ranges[fullest].v;
      for (uint64_t v = w.load(std::memory_order_acquire);;) {
        const uint64_t r = live(v, fullest, e, n);
        if (front(r) >= back(r)) break;
        if (w.compare_exchange_weak(v, pack(e, front(r), back(r) - 1), std::memory_order_acquire)) {
          run_unit(back(r) - 1);
          break;
        }
      }
    }
  }

  // The body's loop: posts it, takes units as member k, waits for the rest.
  void post(size_t k, size_t count, tarnel_ep_api::host_parallel::TaskRef t) {
    const uint32_t e = (epoch_of(posted.load(std::memory_order_relaxed)) + 1) & ((1u << kEpochBits) - 1);
    const uint64_t entry = timeline::on() ? timeline::now() : 0;
    done.store(0, std::memory_order_relaxed);
    faulted.store(false, std::memory_order_relaxed);
    // Every share now and then, so that no word lags by half the epochs.
    if ((e & kRefresh) == 0)
      for (size_t u = 0; u < members; ++u)
        ranges[u].v.store(pack(e, u * count / members, (u + 1) * count / members), std::memory_order_release);
    // The poster's first unit is its own before the post: claimed by a plain
    // store that nobody can race yet, it starts at once rather than after a
    // locked claim has waited for the post's stores to drain.
    const size_t first = k * count / members, end = (k + 1) * count / members;
    const bool mine = first < end;
    if (mine) ranges[k].v.store(pack(e, first + 1, end), std::memory_order_relaxed);
    // The task shares the line the members spin on with the loop's word, and
    // is stored with it: stored first, it drew the spinning members' reads
    // between the two, and the word's store waited for them to be undone
    // (the last member began 0.56-0.64 us after the post, 0.63-0.84 with the
    // task stored first; CNN stem and CNN 5, eight threads, Zen 5).
    task = t;
    stamps = timeline::on() ? timeline::issuer_stamps() : nullptr;
    posted.store(pack(e, 0, count), std::memory_order_release);
    if (mine) run_unit(first);
    work(k, e, count);
    while (done.load(std::memory_order_acquire) != count) _mm_pause();
    if (timeline::on()) [[unlikely]]
      timeline::loop(entry, timeline::now(), count, stamps);
    if (faulted.load(std::memory_order_relaxed)) tarnel_ir::fault("a kernel panicked on an ORT intra-op thread");
  }
};

namespace {

// How long a member waits for the body to start before it leaves: the host
// hands the calling thread its task at once when it gives it one at all.
constexpr auto kLeaderWait = std::chrono::microseconds(400);

// Crews in a row the host ran without a task on the calling thread (the
// members then waited for nothing); from kLeaderless on, calls no longer try,
// but one in kLeaderlessRetry does: a caller preempted past the members' wait
// a few times in a row on a loaded machine must not cost every later call of
// the process its crew. A crew whose body did run resets the count.
constexpr int kLeaderless = 3;
constexpr uint32_t kLeaderlessRetry = 1024;
std::atomic<int> g_leaderless{0};
std::atomic<uint32_t> g_crewless_calls{0};

bool crews_worth_trying() {
  if (g_leaderless.load(std::memory_order_relaxed) < kLeaderless) return true;
  return g_crewless_calls.fetch_add(1, std::memory_order_relaxed) % kLeaderlessRetry == kLeaderlessRetry - 1;
}

// Whether the last call of a compiled group issued more than one loop, by its
// address (a collision only costs a call the better choice): a
// call of one loop gains nothing from a crew and pays its start and its join
// on top of the loop's own (MatMul f32 1 x 4096 x 4096, eight threads: 2-4%).
// 0: not known, 1: one loop or none, 2: more.
std::atomic<uint8_t> g_many_loops[256];
std::atomic<uint8_t>& many_loops_of(const void* word) {
  return g_many_loops[(reinterpret_cast<uintptr_t>(word) >> 4) * 0x9E3779B97F4A7C15ull >> 56];
}

thread_local Crew* t_leading = nullptr;
thread_local size_t t_leading_member = 0;

void crew_task(void* user, size_t k) {
  auto* crew = static_cast<Crew*>(user);
  if (std::this_thread::get_id() == crew->issuer) {
    if (crew->leader_in.exchange(true, std::memory_order_acq_rel)) return;
    Crew* const saved = t_leading;
    const size_t saved_member = t_leading_member;
    t_leading = crew;
    t_leading_member = k;
    try {
      (*crew->body)(0);
    } catch (...) {
      crew->body_fault = std::current_exception();
    }
    t_leading = saved;
    t_leading_member = saved_member;
    crew->closed.store(true, std::memory_order_release);
    return;
  }
  uint32_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + kLeaderWait;
  for (unsigned spins = 0;; ++spins) {
    if (crew->closed.load(std::memory_order_acquire)) return;
    const uint64_t w = crew->posted.load(std::memory_order_acquire);
    if (const uint32_t e = Crew::epoch_of(w); e != seen) {
      seen = e;
      crew->work(k, e, Crew::back(w));
      continue;
    }
    if ((spins & 255) == 0 && !crew->leader_in.load(std::memory_order_relaxed) &&
        std::chrono::steady_clock::now() > deadline)
      return;
    _mm_pause();
  }
}

size_t crew_width() {
  static const size_t w =
      std::min(tarnel_ep_cpu::system_files::available_parallelism_or_zero(), Crew::kMaxMembers);
  return w;
}

constexpr auto kProbeWait = std::chrono::microseconds(400);

void run_index(void* user, size_t index) {
  auto* state = static_cast<TaskState*>(user);
  if (state->issuer) {
    if (std::this_thread::get_id() == *state->issuer) {
      // One task on the issuing thread gives the pool a moment to pick up
      // another task, so a pool that does run tasks elsewhere shows it.
      if (!state->waiter_claimed.exchange(true, std::memory_order_relaxed)) {
        const auto deadline = std::chrono::steady_clock::now() + kProbeWait;
        while (!state->ran_elsewhere.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline)
          _mm_pause();
      }
    } else {
      state->ran_elsewhere.store(true, std::memory_order_relaxed);
    }
  }
  timeline::TaskStamp* stamp = state->stamps && index < timeline::kMaxTasks ? state->stamps + index : nullptr;
  if (stamp) [[unlikely]] {
    stamp->thread = timeline::thread_no();
    stamp->start = timeline::now();
  }
  try {
    state->task(index);
  } catch (...) {
    state->faulted.store(true, std::memory_order_relaxed);
  }
  if (stamp) [[unlikely]]
    stamp->end = timeline::now();
}

}  // namespace

void ort_parallel_for(void* context, size_t n, tarnel_ep_api::host_parallel::TaskRef task,
                      const tarnel_ep_api::HostParallel&) {
  auto* slot = static_cast<PoolSlot*>(context);
  ++slot->loops;
  if (Crew* crew = t_leading; crew && slot->crew == crew) {
    if (n <= Crew::kMaxUnits) {
      crew->post(t_leading_member, n, task);
      return;
    }
    // More tasks than a range word counts: units of consecutive tasks. The
    // host's own parallel-for is no way out from inside the crew's task.
    struct Runs {
      size_t n;
      tarnel_ep_api::host_parallel::TaskRef task;
      static void call(void* ctx, size_t u) {
        const auto* r = static_cast<const Runs*>(ctx);
        for (size_t i = u * r->n / Crew::kMaxUnits, end = (u + 1) * r->n / Crew::kMaxUnits; i < end; ++i) r->task(i);
      }
    } runs{n, task};
    crew->post(t_leading_member, Crew::kMaxUnits, tarnel_ep_api::host_parallel::TaskRef{&Runs::call, &runs});
    return;
  }
  TaskState state;
  state.task = task;
  const bool probing =
      n > 1 && slot->probe_word && slot->probe_word->load(std::memory_order_relaxed) != -1;
  if (probing) state.issuer = std::this_thread::get_id();
  const uint64_t entry = timeline::on() ? timeline::now() : 0;
  if (timeline::on()) [[unlikely]]
    state.stamps = timeline::issuer_stamps();

  ort::OrtStatus* st = slot->parallel_for(slot->context, run_index, n, 0, &state);
  if (timeline::on()) [[unlikely]]
    timeline::loop(entry, timeline::now(), n, state.stamps);
  if (st) {
    if (slot->release_status) slot->release_status(st);
    for (size_t i = 0; i < n; ++i) task(i);
    return;
  }
  if (probing && state.ran_elsewhere.load(std::memory_order_relaxed))
    slot->probe_word->store(-1, std::memory_order_relaxed);
  if (state.faulted.load(std::memory_order_relaxed)) tarnel_ir::fault("a kernel panicked on an ORT intra-op thread");
}

bool session_spins(const ort::OrtApi& api, const ort::OrtSessionOptions* options) {
  if (!options || !api.GetSessionConfigEntry) return true;
  static constexpr const char* kKey = "session.intra_op.allow_spinning";
  if (api.HasSessionConfigEntry) {
    int has = 0;
    ort::OrtStatus* st = api.HasSessionConfigEntry(options, kKey, &has);
    if (st) {
      if (api.ReleaseStatus) api.ReleaseStatus(st);
      return true;
    }
    if (!has) return true;
  }
  char value[8] = {};
  size_t size = sizeof value;
  ort::OrtStatus* st = api.GetSessionConfigEntry(options, kKey, value, &size);
  if (st) {
    // Absent, or longer than any value that turns spinning off.
    if (api.ReleaseStatus) api.ReleaseStatus(st);
    return true;
  }
  return std::string_view(value) != "0";
}

Guard::Guard(const ort::OrtApi& api, const ort::OrtKernelContext* context, std::atomic<int32_t>* probe_word,
             const void* group) {
  if (!context || !api.KernelContext_ParallelFor) return;
  ThreadSlot& ts = t_slot;
  if (ts.lent) {
    slot_ = new PoolSlot;
    owned_ = true;
  } else {
    ts.lent = true;
    slot_ = &ts.slot;
  }
  slot_->parallel_for = api.KernelContext_ParallelFor;
  slot_->release_status = api.ReleaseStatus;
  slot_->context = context;
  slot_->probe_word = probe_word;
  slot_->group = group ? group : probe_word;
  slot_->loops = 0;
  installed_.emplace(tarnel_ep_api::HostParallel{ort_parallel_for, slot_, probe_word});
  if (timeline::on()) [[unlikely]]
    begun_ = timeline::now();
}

bool Guard::resident_possible() const {
  return installed_ && slot_->probe_word && slot_->probe_word->load(std::memory_order_relaxed) == -1 &&
         crew_width() >= 2 && many_loops_of(slot_->group).load(std::memory_order_relaxed) != 1 &&
         crews_worth_trying();
}

void Guard::note_loops() const {
  if (!installed_ || !slot_->probe_word) return;
  std::atomic<uint8_t>& w = many_loops_of(slot_->group);
  const uint8_t v = slot_->loops > 1 ? 2 : 1;
  if (w.load(std::memory_order_relaxed) != v) w.store(v, std::memory_order_relaxed);
}

void Guard::run_resident(tarnel_ep_api::host_parallel::TaskRef body) {
  Crew crew;
  crew.open(crew_width());
  crew.issuer = std::this_thread::get_id();
  crew.body = &body;
  slot_->crew = &crew;
  ort::OrtStatus* st = slot_->parallel_for(slot_->context, crew_task, crew.members, 0, &crew);
  slot_->crew = nullptr;
  if (st && slot_->release_status) slot_->release_status(st);
  if (!st) {
    if (crew.leader_in.load(std::memory_order_relaxed))
      g_leaderless.store(0, std::memory_order_relaxed);
    else
      g_leaderless.fetch_add(1, std::memory_order_relaxed);
  }
  if (crew.body_fault) std::rethrow_exception(crew.body_fault);
}

Guard::~Guard() {
  if (!installed_) return;
  if (timeline::on()) [[unlikely]]
    timeline::call(begun_, timeline::now());
  installed_.reset();
  if (owned_) {
    delete slot_;
  } else {
    t_slot.lent = false;
  }
}

}  // namespace tarnel_ep_plugin::host_pool
