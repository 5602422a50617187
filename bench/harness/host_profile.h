// The host's own per-node timing (its session profiler's JSON file), summed
// per node, so that a whole-model row can be compared kernel by kernel with
// our profile.
#pragma once

#include <cstdio>
#include <string>

namespace tarnel_bench {

// Prints one line per node of the file's "Node" events (their
// "_kernel_time" spans): calls, total and mean time, share, operator and
// node name, the costliest first. Says so when the file cannot be read.
void print_host_profile(std::FILE* out, const std::string& path);

}  // namespace tarnel_bench
