// The process-wide switches of the half-precision routes, read once.
#pragma once

#include "ir/env_vars.h"

namespace tarnel_ep_cpu::kernels::matmul {

// A route switch (ZENDRA_CPU_MM_HALF_GEMV, ZENDRA_CPU_MM_HALF_GEBP): on
// unless the variable, trimmed, is "0" or "off" in any letter case (unset or
// invalid text: on).
bool read_route_switch(const tarnel_ir::env::Variable& v);

}  // namespace tarnel_ep_cpu::kernels::matmul
