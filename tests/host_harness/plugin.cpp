/*
 * Loads a shared library and calls its exports by name, with `counter` and `call` both resolving
 * through `function` and `symbol`. Copies share one handle, and `dlclose` runs when the last is
 * destroyed.
 */
#include "host_harness/plugin.h"

#include <dlfcn.h>

#include "ir/text.h"

namespace tarnel_host_harness {

using tarnel_ir::cat;

HostResult<PluginLibrary> PluginLibrary::open(const std::filesystem::path& path) {
  // RTLD_NOW makes unresolved functions fail here instead of at their first call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    return std::unexpected(
        HostError::harness("PluginLibrary::open", cat("cannot load ", path.string(), ": ", dlerror())));
  PluginLibrary lib;
  lib.path_ = path;
  lib.handle_ = std::shared_ptr<void>(handle, [](void* h) { dlclose(h); });
  return lib;
}

HostResult<void*> PluginLibrary::symbol(const std::string& name) const {
  dlerror();
  // The lookup knows no signature, so the caller's Fn must match the export.
  void* sym = dlsym(handle_.get(), name.c_str());
  if (!sym)
    return std::unexpected(HostError::harness("PluginLibrary", cat(path_.string(), " exports no ", name)));
  return sym;
}

HostResult<uint64_t> PluginLibrary::counter(const std::string& name) const {
  auto* fn = TARNEL_TRY(function<uint64_t()>(name));
  return fn();
}

HostResult<void> PluginLibrary::call(const std::string& name) const {
  auto* fn = TARNEL_TRY(function<void()>(name));
  fn();
  return {};
}

}  // namespace tarnel_host_harness
