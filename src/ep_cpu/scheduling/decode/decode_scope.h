// Thread-local decode-scope values that the decode paths of the kernels test.
// IN_DECODE_POOL, IN_SPMD_SCOPE and IN_NUMA_SCOPE are set by no operation of
// the library (a caller entering a decode step would); DEFERRED_DECODE_WIDTH
// is set by with_decode_pool_lazy for the duration of a route and cleared by
// install_deferred_decode_pool inside the decode pool.
#pragma once

#include <cstddef>

namespace tarnel_ep_cpu::kernels::matmul_nbits {

namespace detail {
extern constinit thread_local bool tls_in_decode_pool;
extern constinit thread_local bool tls_in_spmd_scope;
extern constinit thread_local bool tls_in_numa_scope;
extern constinit thread_local size_t tls_deferred_decode_width;
}  // namespace detail

inline bool in_decode_pool() { return detail::tls_in_decode_pool; }
inline bool in_spmd_scope() { return detail::tls_in_spmd_scope; }
inline bool in_numa_scope() { return detail::tls_in_numa_scope; }
// 0: none.
inline size_t deferred_decode_width() { return detail::tls_deferred_decode_width; }

namespace detail {
// The slots, addressed from the defining translation unit.
bool& in_decode_pool_slot();
bool& in_spmd_scope_slot();
bool& in_numa_scope_slot();
size_t& deferred_decode_width_slot();
}  // namespace detail

// Sets one thread-local value for the scope's lifetime and restores it after,
// also when the scope ends by an exception.
template <class T, T& (*Slot)()>
class ScopedValue {
 public:
  explicit ScopedValue(T value) : saved_(Slot()) { Slot() = value; }
  ~ScopedValue() { Slot() = saved_; }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

 private:
  T saved_;
};

// Scopes that set the decode-scope values on the calling thread.
struct InDecodePoolScope : ScopedValue<bool, &detail::in_decode_pool_slot> {
  InDecodePoolScope() : ScopedValue(true) {}
};
struct SpmdScope : ScopedValue<bool, &detail::in_spmd_scope_slot> {
  SpmdScope() : ScopedValue(true) {}
};
struct NumaScope : ScopedValue<bool, &detail::in_numa_scope_slot> {
  NumaScope() : ScopedValue(true) {}
};
struct DeferredWidthScope : ScopedValue<size_t, &detail::deferred_decode_width_slot> {
  explicit DeferredWidthScope(size_t width) : ScopedValue(width) {}
};

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
