// Which compute call the calling thread is in. The binding opens a Scope
// around every call it makes; state a kernel keeps per thread can tell one
// call from the next by it, and so read a setting once per call instead of
// once per node while a change still takes effect at the next run.
#pragma once

#include <cstdint>

namespace tarnel_ep_api::compute_call {

namespace detail {
extern constinit thread_local uint64_t tls_current;
extern constinit thread_local uint64_t tls_last;
}  // namespace detail

// 0 outside any call; inside one, a number this thread has given no other
// call. A nested call has its own, and the outer call's comes back after it.
inline uint64_t current() { return detail::tls_current; }

class [[nodiscard]] Scope {
 public:
  Scope() : saved_(detail::tls_current) { detail::tls_current = ++detail::tls_last; }
  ~Scope() { detail::tls_current = saved_; }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  uint64_t saved_;
};

}  // namespace tarnel_ep_api::compute_call
