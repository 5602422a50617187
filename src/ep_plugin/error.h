// The binding's error: why a host callback fails, worded as the host will
// read it in the callback's status.
//
// The step that fails words its own reason; a caller that knows more puts its
// context in front as the error rises (`within("Compute")`, `within("shape
// inference failed")`), so the final text reads from the callback down to the
// cause without any level gluing texts together. Nothing in the binding
// branches on the kind of a failure, so the error is its text and nothing
// else; the provider's own errors enter with their display text once a caller
// says where they came from.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "ep_api/error.h"

namespace tarnel_ep_plugin {

class [[nodiscard]] PluginError {
 public:
  // A reason is text: `return std::unexpected(cat(...))` and `failure(...)`
  // both make one.
  PluginError(std::string reason) : text_(std::move(reason)) {}  // NOLINT: implicit by design
  PluginError(const char* reason) : text_(reason) {}             // NOLINT: implicit by design
  // A provider error carries no word of where it happened, so it takes its
  // context at once: PluginError(e).within("...").
  explicit PluginError(const tarnel_ep_api::EpError& e) : text_(e.message()) {}

  // "{context}: {text}".
  PluginError within(std::string_view context) && {
    text_.insert(0, ": ");
    text_.insert(0, context);
    return std::move(*this);
  }

  const std::string& message() const { return text_; }

  friend std::ostream& operator<<(std::ostream& os, const PluginError& e) { return os << e.text_; }

 private:
  std::string text_;
};

template <class T>
using PluginResult = std::expected<T, PluginError>;

// `return failure("Compute: ...");`
inline std::unexpected<PluginError> failure(std::string text) { return std::unexpected(PluginError(std::move(text))); }

// A provider error with where it happened: "{context}: {display text}".
inline std::unexpected<PluginError> failure(std::string_view context, const tarnel_ep_api::EpError& e) {
  return std::unexpected(PluginError(e).within(context));
}

// The result unchanged, or its error with `context` in front.
template <class T>
PluginResult<T> within(std::string_view context, PluginResult<T>&& result) {
  if (!result) return std::unexpected(std::move(result).error().within(context));
  return std::move(result);
}

}  // namespace tarnel_ep_plugin
