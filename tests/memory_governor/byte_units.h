// Byte sizes the large-allocation tests write their budgets in.
#pragma once

#include <cstdint>

namespace tarnel_memory_governor {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
inline constexpr uint64_t kGiB = uint64_t{1} << 30;

}  // namespace tarnel_memory_governor
