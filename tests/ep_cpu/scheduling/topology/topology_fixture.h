// Fixture trees laid out like /sys/devices/system/{cpu,node}, written to a
// temporary directory, for the topology readers and for child processes that
// redirect the system root to them.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnel_test {

class TopologyFixture {
 public:
  TopologyFixture() {
    char tmpl[] = "/tmp/tarnel-topology-XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(cpu_dir());
    std::filesystem::create_directories(node_dir());
  }
  ~TopologyFixture() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TopologyFixture(const TopologyFixture&) = delete;
  TopologyFixture& operator=(const TopologyFixture&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path cpu_dir() const { return root_ / "sys/devices/system/cpu"; }
  std::filesystem::path node_dir() const { return root_ / "sys/devices/system/node"; }

  // A CPU whose core_cpus_list holds `siblings`; none: the CPU has no
  // topology files (as an offline CPU).
  TopologyFixture& cpu(size_t n, std::optional<std::string> siblings) {
    auto dir = cpu_dir() / ("cpu" + std::to_string(n));
    std::filesystem::create_directories(dir);
    if (siblings) write(dir / "topology/core_cpus_list", *siblings + "\n");
    return *this;
  }
  // A CPU with only the older thread_siblings_list file.
  TopologyFixture& cpu_thread_siblings(size_t n, const std::string& siblings) {
    write(cpu_dir() / ("cpu" + std::to_string(n)) / "topology/thread_siblings_list", siblings + "\n");
    return *this;
  }
  // CPUs first..last, each its own core, or paired with cpu + pair_offset.
  TopologyFixture& cpus(size_t first, size_t last, size_t pair_offset = 0) {
    for (size_t c = first; c <= last; ++c) {
      if (pair_offset == 0) {
        cpu(c, std::to_string(c));
      } else {
        size_t a = c < first + pair_offset ? c : c - pair_offset;
        cpu(c, std::to_string(a) + "," + std::to_string(a + pair_offset));
      }
    }
    return *this;
  }
  TopologyFixture& node(const std::string& name, const std::string& cpulist) {
    write(node_dir() / name / "cpulist", cpulist + "\n");
    return *this;
  }
  TopologyFixture& node(size_t index, const std::string& cpulist) {
    return node("node" + std::to_string(index), cpulist);
  }
  TopologyFixture& entry(const std::filesystem::path& relative) {
    std::filesystem::create_directories(root_ / relative);
    return *this;
  }

 private:
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::filesystem::path root_;
};

}  // namespace tarnel_test
