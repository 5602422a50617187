// Plans a thread's last calls worked out, the latest first. A model's layers
// come round in turn, each call finding its own plan here instead of working
// it out again while the pool's threads wait; an evicted plan stays valid
// for the call still using it (shared ownership).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

namespace tarnel_ep_cpu::kernels::conv {

// The kept plan `matches` accepts, else one `make` works out, in the place
// of the oldest; either way it becomes the latest.
template <class Plan, size_t N, class Matches, class Make>
std::shared_ptr<const Plan> kept_plan(std::array<std::shared_ptr<const Plan>, N>& kept, Matches matches,
                                      Make make) {
  size_t i = 0;
  while (i < N && kept[i] && !matches(*kept[i])) ++i;
  if (i == N || !kept[i]) {
    i = std::min(i, N - 1);
    kept[i] = std::make_shared<const Plan>(make());
  }
  std::rotate(kept.begin(), kept.begin() + i, kept.begin() + i + 1);
  return kept[0];
}

}  // namespace tarnel_ep_cpu::kernels::conv
