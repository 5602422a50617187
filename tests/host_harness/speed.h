// The one way the benchmarks and the run tool state a speed comparison: the
// ratio host time / our time (above 1: ours is faster), and the same in words.
#pragma once

#include <string>
#include <string_view>

namespace tarnel_host_harness {

// host / ours with two decimals, e.g. "0.76"; "-" when either time is not
// positive.
std::string speed_ratio(double host_time, double our_time);

// `who` and how much faster or slower it is than the host, e.g. "ours 1.31x
// slower" for a ratio of 0.76, "ours 2.50x faster" for 2.5, "ours as fast"
// when the two decimals cannot tell them apart; "-" when either time is not
// positive.
std::string speed_words(double host_time, double our_time, std::string_view who = "ours");

}  // namespace tarnel_host_harness
