// Access to a plug-in library's own exports, such as its telemetry functions
// (names starting "vorq_ep_"). Opening the path the host registered gives the
// instance the host loaded, so counters read here are the ones the host drove.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "host_harness/host.h"
#include "ir/try.h"

namespace tarnel_host_harness {

class PluginLibrary {
 public:
  static HostResult<PluginLibrary> open(const std::filesystem::path& path);

  // The exported function `name` as a pointer of type Fn (a function type).
  template <class Fn>
  HostResult<Fn*> function(const std::string& name) const {
    void* sym = TARNEL_TRY(symbol(name));
    return reinterpret_cast<Fn*>(sym);
  }
  // Calls `uint64_t name(void)`, e.g. counter("vorq_ep_executed_node_count").
  HostResult<uint64_t> counter(const std::string& name) const;
  // Calls `void name(void)`, e.g. call("vorq_ep_reset_executed_node_count").
  HostResult<void> call(const std::string& name) const;

 private:
  HostResult<void*> symbol(const std::string& name) const;
  std::filesystem::path path_;
  std::shared_ptr<void> handle_;
};

}  // namespace tarnel_host_harness
