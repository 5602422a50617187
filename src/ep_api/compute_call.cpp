/*
 * Holds each thread's call numbers; Scope only increments tls_last, so a finished call's number is
 * not reused.
 */
#include "ep_api/compute_call.h"

namespace tarnel_ep_api::compute_call::detail {
constinit thread_local uint64_t tls_current = 0;
constinit thread_local uint64_t tls_last = 0;
}  // namespace tarnel_ep_api::compute_call::detail
