/*
 * Turns a scheduling error of any case into its text, and builds the provider API's error from
 * that text.
 */
#include "ep_cpu/scheduling/error.h"

namespace tarnel_ep_cpu {

const std::string& SchedulingError::message() const {
  return std::visit([](const auto& c) -> const std::string& { return c.message; }, variant());
}

SchedulingError::operator tarnel_ep_api::EpError() const {
  if (is<Configuration>()) return tarnel_ep_api::EpError::initialization(message());
  return tarnel_ep_api::EpError::execution(message());
}

}  // namespace tarnel_ep_cpu
