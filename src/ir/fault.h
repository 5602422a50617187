// Faults: programming errors and broken invariants, as opposed to errors that
// are values. A fault is thrown and caught only at host callbacks and at the
// boundary of parallel tasks, where it becomes an "internal panic" status.
#pragma once

#include <stdexcept>
#include <string>

namespace tarnel_ir {

class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void fault(const std::string& message) { throw Fault(message); }

}  // namespace tarnel_ir
