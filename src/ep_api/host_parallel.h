// The host-parallel hook: the per-thread slot through which a kernel finds the
// intra-op thread pool the host lends for one Compute call.
//
// The host binding installs a backend into the slot of the thread that runs
// Compute (`Installed`) and removes it when the call ends. A kernel reads the
// slot (`current()`), asks `prefer_host()` whether the pool has shown real
// parallelism, and if so runs its tasks through `run()`. Task bodies run with
// `in_task()` true, which tells nested loops to stay serial: a backend is never
// visible on the pool threads themselves.
//
// Thread safety: the slot and the task flag are thread-local; the probe word is
// shared between the threads of one compiled group and only changed atomically.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace tarnel_ep_api::host_parallel {

// A task body reached through a plain function and a context word, so that a
// dispatch allocates nothing: task(i) calls fn(ctx, i).
struct TaskRef {
  void (*fn)(void* ctx, size_t index) = nullptr;
  void* ctx = nullptr;

  void operator()(size_t index) const { fn(ctx, index); }

  // Refers to `f` (which must outlive every call); f(index) is called.
  template <class F>
  static TaskRef to(F& f) {
    return TaskRef{[](void* c, size_t i) { (*static_cast<F*>(c))(i); },
                   const_cast<void*>(static_cast<const void*>(&f))};
  }
};

// One backend record: three words, copied freely.
struct HostParallel {
  // Runs task(i) once for every i in [0, n) and returns when all have finished.
  // It receives the record itself so that it can reach `probe`.
  using ParallelFor = void (*)(void* context, size_t n, TaskRef task, const HostParallel& self);

  ParallelFor parallel_for = nullptr;  // null: no backend
  void* context = nullptr;             // handed back to parallel_for unchanged
  // Shared probe word of the compiled group, or null when the caller wants no
  // probing. -1: the backend has run a task on a thread other than the caller.
  // Otherwise the high 16 bits hold the back-off interval and the low 16 bits a
  // counter (probes made while the interval is 0, else calls left to skip).
  std::atomic<int32_t>* probe = nullptr;

  bool present() const { return parallel_for != nullptr; }

  // Whether the pool has been seen running a task on another thread (or no
  // probe word is kept); reads the word, never probes.
  bool pool_proven() const { return probe == nullptr || probe->load(std::memory_order_acquire) == -1; }

  // Whether work should go to the host pool now. Without a probe word, or once
  // the word is -1, always true. Otherwise advances the probe schedule: each of
  // the first 8 calls probes, then one probe after 64 skipped calls, the gap
  // doubling to 1024; a probe runs 8 empty tasks through the backend and
  // answers whether the word became -1.
  bool prefer_host() const;

  // Runs body(i) for every i in [0, n): nothing for n = 0, inline with the task
  // flag set for n = 1, through the backend otherwise. Each task runs with
  // `in_task()` true and restores the running thread's previous flag, also when
  // the body throws.
  void run(size_t n, TaskRef body) const;

  template <class Body>
    requires std::is_invocable_v<Body&, size_t>
  void run(size_t n, Body&& body) const {
    run(n, TaskRef::to(body));
  }
};

namespace detail {
extern constinit thread_local HostParallel tls_current;
extern constinit thread_local bool tls_in_task;
extern constinit thread_local bool tls_spread;
}  // namespace detail

// Whether the last loop this thread started ran as tasks of the backend (run
// with n >= 2) rather than whole on this thread (n <= 1, or note_local()). Its
// output then sits in the pool threads' caches, and a memory-bound loop that
// reads it next is quicker over the pool than on this thread alone.
inline bool last_loop_spread() { return detail::tls_spread; }

// Records that a loop ran whole on the calling thread.
inline void note_local() { detail::tls_spread = false; }

// The calling thread's installed backend, or none.
inline std::optional<HostParallel> current() {
  const HostParallel hp = detail::tls_current;
  if (!hp.present()) return std::nullopt;
  return hp;
}

// True while the calling thread runs a task handed out by HostParallel::run.
inline bool in_task() { return detail::tls_in_task; }

// Installs a backend into the calling thread's slot for the guard's lifetime
// and restores exactly what it replaced. Guards nest.
class [[nodiscard]] Installed {
 public:
  explicit Installed(const HostParallel& hp) : saved_(detail::tls_current) { detail::tls_current = hp; }
  ~Installed() { detail::tls_current = saved_; }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  HostParallel saved_;
};

// Empties the calling thread's slot for the guard's lifetime.
class [[nodiscard]] Restore {
 public:
  Restore() : saved_(detail::tls_current) { detail::tls_current = HostParallel{}; }
  ~Restore() { detail::tls_current = saved_; }
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

 private:
  HostParallel saved_;
};

// Runs f with no backend installed; the previous slot comes back afterwards,
// also when f throws.
template <class F>
decltype(auto) without(F&& f) {
  Restore guard;
  return std::forward<F>(f)();
}

}  // namespace tarnel_ep_api::host_parallel

namespace tarnel_ep_api {
using host_parallel::HostParallel;
}  // namespace tarnel_ep_api
