/*
 * Turns tiers, roles and memory errors into readable text. The error message picks its wording by
 * the case held and inserts the role through to_string; the figures are printed as stored, with
 * nothing recalculated.
 */
#include "memory_api/error.h"

#include "ir/text.h"

namespace tarnel_memory_api {

using tarnel_ir::cat;

// Gives the capitalised spelling, tier_name the lowercase one. In both, a value outside the
// enumerators falls through the switch and reads as host.
const char* tier_debug_name(Tier t) {
  switch (t) {
    case Tier::Device: return "Device";
    case Tier::Host: return "Host";
    case Tier::Disk: return "Disk";
  }
  return "Host";
}

const char* tier_name(Tier t) {
  switch (t) {
    case Tier::Device: return "device";
    case Tier::Host: return "host";
    case Tier::Disk: return "disk";
  }
  return "host";
}

std::string to_string(const MemoryRole& r) {
  switch (r.kind) {
    case MemoryRole::Kind::KvCache: return "KvCache";
    case MemoryRole::Kind::Workspace:
      // The only role whose text carries a field, so the two sorts of workspace can be told apart
      // in a message.
      return r.step_scoped ? "Workspace { step_scoped: true }" : "Workspace { step_scoped: false }";
    case MemoryRole::Kind::Weights: return "Weights";
    case MemoryRole::Kind::Activation: return "Activation";
  }
  return "Activation";
}

// Visiting needs an overload for each case of the variant, so a new case without wording here does
// not compile.
std::string MemoryError::message() const {
  struct Visitor {
    // With limit 100, leased 80, remaining 20 and a request of 30, the text reads "80 of 100 bytes
    // are already leased, leaving 20". The remaining figure comes from whoever builds the error
    // and has to agree with the other two.
    std::string operator()(const LimitExceeded& e) const {
      return cat("cannot reserve ", e.requested, " bytes of ", e.tier, " memory for ", to_string(e.role), ": ",
                 e.leased, " of ", e.limit, " bytes are already leased, leaving ", e.remaining,
                 "; free memory by closing sessions, lower the demand, or raise the ", e.tier, " limit");
    }
    std::string operator()(const ReservationRefused& e) const {
      return cat("cannot reserve ", e.bytes, " bytes of ", e.tier, " memory: ", e.reason);
    }
    std::string operator()(const AllocationFailed& e) const {
      return cat("cannot allocate ", e.bytes, " bytes of ", e.tier, " memory: ", e.message);
    }
    std::string operator()(const CapacityShortfall& e) const {
      return cat("cannot make ", e.requested, " bytes of ", e.tier, " capacity available for ", to_string(e.role),
                 ": only ", e.available, " bytes became available; ", e.reason);
    }
  };
  return std::visit(Visitor{}, variant());
}

}  // namespace tarnel_memory_api
