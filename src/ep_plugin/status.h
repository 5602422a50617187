// The host table every callback reads, the one routine that turns a text
// into a host status, and the text errors that become such statuses.
//
// Start-up stores the host's OrtApi table here before it hands the factory
// out; the host calls nothing else of this library before that, so every
// later callback finds the table set. It is never cleared: a plug-in library
// outlives every session of its host.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host_api/ort_api.h"

namespace tarnel_ep_plugin {

namespace ort = zendra_ort_sys;

// The error side of the `std::expected<T, std::string>` results that the host
// callbacks finally turn into a status.
inline std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

namespace status {

// The host's OrtApi table, or null before the first successful start-up.
inline std::atomic<const ort::OrtApi*> HOST_ORT_API{nullptr};

inline const ort::OrtApi* host_api() { return HOST_ORT_API.load(std::memory_order_relaxed); }
inline void set_host_api(const ort::OrtApi* api) { HOST_ORT_API.store(api, std::memory_order_relaxed); }

// A host status with `code` (1 ORT_FAIL, 2 ORT_INVALID_ARGUMENT) and `text`;
// "unknown error" replaces a text holding a zero byte. Null (no status) when
// no host table is stored or it has no status constructor.
ort::OrtStatus* status_with_code(int code, std::string_view text);

inline ort::OrtStatus* fail_status(std::string_view text) { return status_with_code(ort::ORT_FAIL, text); }

// The message of a failing host status, which is released; none for success.
// Without a host table: "ORT API call failed (host API not available)"; a
// host that gives no message: "ORT API call failed".
std::optional<std::string> take_error(ort::OrtStatus* status);

// Releases a host status the caller does not pass on (null is fine).
void release(ort::OrtStatus* status);

// True for a failing status (which is released): for calls whose failure the
// caller words itself.
inline bool failed(ort::OrtStatus* status) {
  if (!status) return false;
  release(status);
  return true;
}

}  // namespace status

// The status reported where a fault was caught.
inline ort::OrtStatus* panic_to_fail_status(std::string_view text) { return status::fail_status(text); }

// The status text of a fault caught in `callback`: "{callback}: internal
// panic", followed by the fault's own text when it carries one.
std::string panic_text(std::string_view callback, const std::exception_ptr& fault);

// Runs a host callback body; a fault escaping it becomes the status
// "{callback}: internal panic: {reason}" instead of unwinding into the host.
template <class F>
ort::OrtStatus* guard_callback(std::string_view callback, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    try {
      return panic_to_fail_status(panic_text(callback, std::current_exception()));
    } catch (...) {
      return nullptr;
    }
  }
}

}  // namespace tarnel_ep_plugin
