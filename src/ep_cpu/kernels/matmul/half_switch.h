// The process-wide switches of the half-precision routes, read once.
#pragma once

namespace tarnel_ep_cpu::kernels::matmul {

// A route switch: on unless the variable, trimmed, is "0" or "off" in any
// letter case (unset or invalid text: on).
bool read_route_switch(const char* name);

}  // namespace tarnel_ep_cpu::kernels::matmul
