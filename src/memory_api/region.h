// One region of memory-mapped weight bytes.
#pragma once

#include <compare>
#include <cstdint>
#include <ostream>

namespace tarnel_memory_api {

// Ordered and compared field by field. For expert weights the first field is
// the expert's index; for other mapped views it names the mapped region.
struct ExternalMmapRegion {
  uint64_t id = 0;
  uint64_t offset = 0;  // absolute byte offset in the mapping
  uint64_t length = 0;  // bytes
  auto operator<=>(const ExternalMmapRegion&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ExternalMmapRegion& r) {
  return os << "ExternalMmapRegion { id: " << r.id << ", offset: " << r.offset << ", length: " << r.length << " }";
}

}  // namespace tarnel_memory_api
