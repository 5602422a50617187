// The scheduling code's error: why threads could not be placed or made.
//
// Every case carries its finished text (the variable's name and accepted
// values, the system call and the system's reason, the pool's own words);
// callers that report it put their context in front.
#pragma once

#include <string>
#include <variant>

#include "ep_api/error.h"
#include "ir/variant_error.h"

namespace tarnel_ep_cpu {

struct SchedulingErrorCases {
  // A scheduling variable that cannot be honoured.
  struct Configuration { std::string message; };
  // The system refused to read or change a thread's CPU mask.
  struct Affinity { std::string message; };
  // Worker threads that could not be started, or a pool that exists already.
  struct Pool { std::string message; };
  using Variant = std::variant<Configuration, Affinity, Pool>;
};

class [[nodiscard]] SchedulingError : public tarnel_ir::VariantError<SchedulingError, SchedulingErrorCases> {
 public:
  using VariantError::VariantError;

  static SchedulingError configuration(std::string m) { return Configuration{std::move(m)}; }
  static SchedulingError affinity(std::string m) { return Affinity{std::move(m)}; }
  static SchedulingError pool(std::string m) { return Pool{std::move(m)}; }

  const std::string& message() const;

  // A configuration the provider cannot honour keeps it from starting; the
  // other cases fail the operation that needed the threads.
  operator tarnel_ep_api::EpError() const;  // NOLINT: implicit like every library's error
};

template <class T>
using SchedulingResult = std::expected<T, SchedulingError>;

}  // namespace tarnel_ep_cpu
