/*
 * Carries texts across the host's status interface in both directions: a text becomes a status, a
 * status becomes an owned string, and a caught fault becomes a text. The host functions are looked
 * up in the stored table on each call and tested before use.
 */
#include "ep_plugin/status.h"

#include <optional>

#include "ep_plugin/text.h"

namespace tarnel_ep_plugin::status {

ort::OrtStatus* status_with_code(int code, std::string_view text) {
  // A C string ends at its first zero byte, so such a text would reach the host cut short.
  std::string c_text = text.find('\0') == std::string_view::npos ? std::string(text) : std::string("unknown error");
  const ort::OrtApi* api = host_api();
  if (!api || !api->CreateStatus) return nullptr;
  return api->CreateStatus(static_cast<ort::OrtErrorCode>(code), c_text.c_str());
}

std::optional<std::string> take_error(ort::OrtStatus* st) {
  if (!st) return std::nullopt;
  const ort::OrtApi* api = host_api();
  if (!api) return std::string("ORT API call failed (host API not available)");
  std::string message = "ORT API call failed";
  if (api->GetErrorMessage) {
    // The message belongs to the status, so it is copied before the release below.
    if (const char* m = api->GetErrorMessage(st)) message = lossy_utf8(m);
  }
  if (api->ReleaseStatus) api->ReleaseStatus(st);
  return message;
}

void release(ort::OrtStatus* st) {
  if (!st) return;
  const ort::OrtApi* api = host_api();
  if (api && api->ReleaseStatus) api->ReleaseStatus(st);
}

}  // namespace tarnel_ep_plugin::status

namespace tarnel_ep_plugin {

std::string panic_text(std::string_view callback, const std::exception_ptr& fault) {
  std::string text = std::string(callback) + ": internal panic";
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    // An empty what() adds nothing, which avoids a trailing colon.
    if (*e.what()) text += std::string(": ") + e.what();
  } catch (...) {
    // A fault of no known type carries no text.
  }
  return text;
}

}  // namespace tarnel_ep_plugin
