// Where the scheduler reads the system's CPU and NUMA description, and the
// shared helpers for it: listing a folder, the CPU list text format, the
// process's CPU count and thread naming.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel_ep_cpu::system_files {

// Root under which "sys/devices/system/cpu" and "sys/devices/system/node" are
// read; "/" unless a test redirected it to a fixture tree.
std::filesystem::path root();
std::filesystem::path cpu_dir();   // <root>/sys/devices/system/cpu
std::filesystem::path node_dir();  // <root>/sys/devices/system/node

// Parses the Linux CPU list format ("0-3,8-11"): comma-separated pieces, each a
// number or an inclusive range, whitespace trimmed around the text, the pieces
// and both sides of a range. Malformed pieces and ranges whose start exceeds
// their end are skipped; so are ranges spanning more than `max_span` CPUs when
// a bound is given. Keeps the text's order and duplicates; never fails.
std::vector<size_t> parse_cpu_list(std::string_view text, std::optional<size_t> max_span);

// Names of the entries of the folder `dir` ("." and ".." left out), in the
// order the system lists them; none when the folder cannot be opened. An
// entry that fails to read is skipped and the listing goes on, so one bad
// entry cannot hide the CPUs or nodes after it; a folder whose reads keep
// failing ends its listing after a few failures in a row.
std::optional<std::vector<std::string>> list_names(const std::filesystem::path& dir);

// Whole file contents, or none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Number of CPUs the process may run on (its affinity mask); 0 when the query
// fails. Queried afresh on every call.
size_t available_parallelism_or_zero();
// As above with the platform's fallback of 1.
inline size_t available_parallelism() {
  size_t n = available_parallelism_or_zero();
  return n == 0 ? 1 : n;
}

// Names the calling thread (the kernel keeps at most 15 bytes; longer names
// are cut there). The full name stays readable through current_thread_name().
void set_current_thread_name(std::string_view name);
// Full name given by set_current_thread_name on this thread, or "".
const std::string& current_thread_name();

// Kernel thread id of the calling thread.
long current_thread_id();

namespace testing {
// Redirects root() (tests point it at fixture trees). Not thread-safe; call
// before anything reads the system files.
void set_root(std::filesystem::path root);
// Stands in for the calling thread's inherited CPU mask in the mask queries
// of this library (available_parallelism, the thread-CPU list), so fixture
// topologies plan as on the machine they describe whatever CPUs the test
// runner has. Threads the plan then starts, and this thread once it sets its
// own affinity, see the real mask. None restores the real query.
void set_allowed_cpus(std::optional<std::vector<size_t>> cpus);
// The calling thread's stand-in mask, if one is set.
const std::optional<std::vector<size_t>>& allowed_cpus();
}  // namespace testing

}  // namespace tarnel_ep_cpu::system_files
