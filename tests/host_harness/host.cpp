/*
 * Wraps the ONNX Runtime C API for the tests: it loads the shared library at run time, owns the
 * handles it gets and turns failed statuses into HostResult errors. The host must load before the
 * function table is used; Env::create, SessionOptions::create_default and to_host_value see to
 * that themselves. An Env registers libraries and lists devices, SessionOptions collects settings,
 * and a Session runs tensors, which to_host_value and from_host_value copy in and out, except for
 * run_bound's inputs. EpLibrary and Session share ownership of the environment, so it stays alive
 * while either holds it.
 */
#include "host_harness/host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ir/text.h"
#include "ir/try.h"

#ifndef TARNEL_HOST_LIB_DEFAULT
#error "the build passes the configured host library path as TARNEL_HOST_LIB_DEFAULT"
#endif

// The host library is not built with the sanitizers and keeps process-lifetime
// allocations (thread pools, registries, a loaded library is never unloaded), so
// under LeakSanitizer its allocations are not ours to report. Everything the
// project allocates is still checked.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  // LeakSanitizer matches this text as a substring of the module name in an allocation's stack, so
  // a versioned file name that begins with it matches too.
  return "leak:libonnxruntime.so\n";
}

namespace tarnel_host_harness {

using tarnel_ir::cat;

// Context "Run", message "bad shape" and code 2 give "Run: bad shape (code 2)". Errors raised by
// the harness itself carry kHarnessError and show no code.
std::string to_string(const HostError& e) {
  std::string out = e.context.empty() ? e.message : cat(e.context, ": ", e.message);
  if (e.code != kHarnessError) out += cat(" (code ", e.code, ")");
  return out;
}

std::ostream& operator<<(std::ostream& os, const HostError& e) { return os << to_string(e); }

std::string host_library_path() {
  const char* env = std::getenv("TARNEL_HOST_LIB");
  // A variable that is set but empty counts as unset.
  if (env && *env) return env;
  return TARNEL_HOST_LIB_DEFAULT;
}

namespace {

// Null until Host::get() succeeds, and not reset afterwards. A plain pointer has no destructor, so
// loaded_api() can still use it while static objects are being destroyed.
const Host* g_loaded = nullptr;

// Gives the failures of finding and opening the library one wording, with the path, the reason and
// the remedy.
HostError host_missing(const std::string& path, const std::string& why) {
  return HostError::harness("load host",
                            cat("cannot load the ONNX Runtime host library ", path, " (", why,
                                "); run tools/fetch_host.sh to fetch it, or set TARNEL_HOST_LIB"));
}

}  // namespace

HostResult<const Host*> Host::get() {
  // Initialised once, even with several threads calling. A failure is cached as well, so changing
  // TARNEL_HOST_LIB after the first call has no effect.
  static const HostResult<const Host*> loaded = [] {
    auto host = load(host_library_path());
    if (host) g_loaded = *host;
    return host;
  }();
  return loaded;
}

// Makes a new Host on each successful call and caches nothing; get() does the caching.
HostResult<const Host*> Host::load(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined is reported as missing.
  if (!std::filesystem::exists(path, ec)) return std::unexpected(host_missing(path, "no such file"));
  // RTLD_NOW resolves functions at once, so a missing dependency fails here and not in the middle
  // of a run. RTLD_LOCAL keeps the library's symbols from satisfying lookups by libraries loaded
  // later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // dlerror() describes the latest failure, so it has to be read before another dl call.
  if (!handle) return std::unexpected(host_missing(path, dlerror()));
  auto get_base = reinterpret_cast<ort::OrtGetApiBaseFn>(dlsym(handle, ort::kOrtGetApiBaseSymbol));
  if (!get_base) return std::unexpected(host_missing(path, "no OrtGetApiBase symbol"));
  const ort::OrtApiBase* base = get_base();
  if (!base || !base->GetApi) return std::unexpected(host_missing(path, "OrtGetApiBase returned null"));
  // The runtime returns null when it is older than the requested API version. Going on would mean
  // calling table entries it does not have.
  const ort::OrtApi* api = base->GetApi(ort::kRequestedApiVersion);
  if (!api)
    return std::unexpected(HostError::harness(
        "load host", cat("the host at ", path, " does not offer API version ", ort::kRequestedApiVersion)));
  auto* host = new Host();  // lives as long as the process, like the library
  host->path_ = path;
  host->base_ = base;
  host->api_ = api;
  host->ep_api_ = api->GetEpApi();
  // The pointer is checked before the Host is handed out, so holders of a Host can rely on it.
  // Deleting the Host frees the wrapper alone; the library stays loaded.
  if (!host->ep_api_) {
    delete host;
    return std::unexpected(HostError::harness("load host", "GetEpApi returned null"));
  }
  return host;
}

// The fallback dereferences the result without a check, so a host must be loadable. The reference
// outlives the temporary result because the table belongs to the library, which is not unloaded.
const ort::OrtApi& Host::loaded_api() { return g_loaded ? g_loaded->api() : (*get())->api(); }

std::string Host::version() const { return base_->GetVersionString(); }

// A null status means success. Otherwise this call takes ownership of the status and releases it,
// so callers must not use it again.
HostResult<void> Host::check(ort::OrtStatus* status, std::string_view context) const {
  if (!status) return {};
  HostError e;
  e.code = api_->GetErrorCode(status);
  const char* msg = api_->GetErrorMessage(status);
  // The text belongs to the status, so it is copied before ReleaseStatus.
  e.message = msg ? msg : "";
  e.context = std::string(context);
  api_->ReleaseStatus(status);
  return std::unexpected(std::move(e));
}

namespace {

// The loaded host; callers reach here only through objects that exist after
// Host::get() succeeded.
const Host& host() { return **Host::get(); }
const ort::OrtApi& api() { return host().api(); }

HostResult<void> check(ort::OrtStatus* status, std::string_view context) {
  return host().check(status, context);
}

// Building a std::string from a null pointer is undefined, so null becomes empty text.
std::string text_or_empty(const char* s) { return s ? s : ""; }

// Copies the pairs, so the map does not depend on the host's arrays. A null list gives an empty
// map, and a repeated key keeps its last value.
std::map<std::string, std::string> key_values(const ort::OrtKeyValuePairs* kvps) {
  std::map<std::string, std::string> out;
  if (!kvps) return out;
  const char* const* keys = nullptr;
  const char* const* values = nullptr;
  size_t n = 0;
  api().GetKeyValuePairs(kvps, &keys, &values, &n);
  for (size_t i = 0; i < n; ++i) out[text_or_empty(keys[i])] = text_or_empty(values[i]);
  return out;
}

// The allocator belongs to the host and must not be released. Callers use it for names and buffers
// the host returns, and must free those through the same allocator.
HostResult<ort::OrtAllocator*> default_allocator() {
  ort::OrtAllocator* alloc = nullptr;
  TARNEL_TRY(check(api().GetAllocatorWithDefaultOptions(&alloc), "GetAllocatorWithDefaultOptions"));
  return alloc;
}

}  // namespace

// ---------------------------------------------------------------------------
// EpLibrary

EpLibrary::EpLibrary(EpLibrary&& o) noexcept : env_(std::move(o.env_)), name_(std::move(o.name_)) {
  // An empty env_ marks an object with nothing to unregister, so the moved-from object's
  // destructor does nothing and the library is not unregistered twice.
  o.env_.reset();
}

EpLibrary& EpLibrary::operator=(EpLibrary&& o) noexcept {
  // Without this test a self-move would unregister the library. Otherwise the registration held so
  // far is given up before the new one is taken, and an error from that is dropped because the
  // operator cannot return it.
  if (this != &o) {
    (void)unregister();
    env_ = std::move(o.env_);
    name_ = std::move(o.name_);
    o.env_.reset();
  }
  return *this;
}

// A destructor has no way to return the error, so it is printed; call unregister() first to handle
// it.
EpLibrary::~EpLibrary() {
  if (auto r = unregister(); !r) std::fprintf(stderr, "host harness: %s\n", to_string(r.error()).c_str());
}

// Can be called repeatedly; after the first call it succeeds without doing anything.
HostResult<void> EpLibrary::unregister() {
  if (!env_) return {};
  // Clearing the member before the host call means a failed attempt is not repeated by the
  // destructor. The local copy keeps the environment alive during the call.
  auto env = std::move(env_);
  env_.reset();
  return check(api().UnregisterExecutionProviderLibrary(env.get(), name_.c_str()),
               cat("UnregisterExecutionProviderLibrary(", name_, ")"));
}

// ---------------------------------------------------------------------------
// Env

HostResult<Env> Env::create(ort::OrtLoggingLevel level, const std::string& log_id) {
  // Must come first, because api() dereferences the loaded host unchecked.
  TARNEL_TRY(Host::get());
  ort::OrtEnv* raw = nullptr;
  TARNEL_TRY(check(api().CreateEnv(level, log_id.c_str(), &raw), "CreateEnv"));
  Env env;
  // The environment is released when the last holder goes, be it an Env, an EpLibrary or a
  // Session.
  env.env_ = std::shared_ptr<ort::OrtEnv>(raw, [](ort::OrtEnv* e) { api().ReleaseEnv(e); });
  return env;
}

HostResult<EpLibrary> Env::register_ep_library(const std::string& registration_name,
                                               const std::filesystem::path& library) const {
  TARNEL_TRY(
      check(api().RegisterExecutionProviderLibrary(env_.get(), registration_name.c_str(), library.c_str()),
            cat("RegisterExecutionProviderLibrary(", registration_name, ")")));
  // The returned object owns the registration: if the caller drops it, the library is unregistered
  // at once.
  return EpLibrary(env_, registration_name);
}

// Copies the text and metadata of the listed devices, but handle remains the host's own pointer.
// It is borrowed, and append_ep passes it back later.
HostResult<std::vector<EpDevice>> Env::ep_devices() const {
  const ort::OrtEpDevice* const* devices = nullptr;
  size_t n = 0;
  TARNEL_TRY(check(api().GetEpDevices(env_.get(), &devices, &n), "GetEpDevices"));
  std::vector<EpDevice> out;
  for (size_t i = 0; i < n; ++i) {
    const ort::OrtEpDevice* d = devices[i];
    EpDevice info;
    info.handle = d;
    info.ep_name = text_or_empty(api().EpDevice_EpName(d));
    info.ep_vendor = text_or_empty(api().EpDevice_EpVendor(d));
    info.ep_metadata = key_values(api().EpDevice_EpMetadata(d));
    info.ep_options = key_values(api().EpDevice_EpOptions(d));
    // A device may have no hardware entry, in which case the hardware fields keep their defaults.
    if (const ort::OrtHardwareDevice* hw = api().EpDevice_Device(d)) {
      info.hardware_type = api().HardwareDevice_Type(hw);
      info.hardware_vendor_id = api().HardwareDevice_VendorId(hw);
      info.hardware_device_id = api().HardwareDevice_DeviceId(hw);
      info.hardware_vendor = text_or_empty(api().HardwareDevice_Vendor(hw));
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Returns all devices of the named EP, which can be more than one.
HostResult<std::vector<EpDevice>> Env::ep_devices_named(std::string_view ep_name) const {
  auto all = TARNEL_TRY(ep_devices());
  std::vector<EpDevice> out;
  std::string seen;
  for (auto& d : all) {
    if (d.ep_name == ep_name)
      out.push_back(std::move(d));
    else
      seen += cat(seen.empty() ? "" : ", ", d.ep_name);
  }
  // With no match, seen has collected the name of each listed device, for example "A, B", so the
  // error shows what was there to choose from.
  if (out.empty())
    return std::unexpected(HostError::harness(
        "ep_devices_named", cat("the host lists no device of EP ", ep_name, " (it lists: ", seen, ")")));
  return out;
}

// ---------------------------------------------------------------------------
// SessionOptions

HostResult<SessionOptions> SessionOptions::create(int intra_op_threads) {
  // Differs from create_default in setting the intra-op thread count, where create_default leaves
  // the host's own setting.
  auto so = TARNEL_TRY(create_default());
  TARNEL_TRY(so.set_intra_op_threads(intra_op_threads));
  return so;
}

HostResult<SessionOptions> SessionOptions::create_default() {
  TARNEL_TRY(Host::get());
  ort::OrtSessionOptions* raw = nullptr;
  TARNEL_TRY(check(api().CreateSessionOptions(&raw), "CreateSessionOptions"));
  SessionOptions so;
  // Owned from here on, so a later failure in create releases the options.
  so.options_.reset(raw);
  return so;
}

HostResult<void> SessionOptions::set_intra_op_threads(int n) {
  return check(api().SetIntraOpNumThreads(options_.get(), n), "SetIntraOpNumThreads");
}

HostResult<void> SessionOptions::set_inter_op_threads(int n) {
  return check(api().SetInterOpNumThreads(options_.get(), n), "SetInterOpNumThreads");
}

HostResult<void> SessionOptions::set_graph_optimization_level(ort::GraphOptimizationLevel level) {
  return check(api().SetSessionGraphOptimizationLevel(options_.get(), level),
               "SetSessionGraphOptimizationLevel");
}

HostResult<void> SessionOptions::add_config(const std::string& key, const std::string& value) {
  return check(api().AddSessionConfigEntry(options_.get(), key.c_str(), value.c_str()),
               cat("AddSessionConfigEntry(", key, ")"));
}

// The profile file's name is known at the end, from Session::end_profiling().
HostResult<void> SessionOptions::enable_profiling(const std::string& file_prefix) {
  return check(api().EnableProfiling(options_.get(), file_prefix.c_str()), "EnableProfiling");
}

// Has three outcomes: an error, an empty optional for a key that was not set, or the value. Asking
// first keeps an absent key from showing up as an error.
HostResult<std::optional<std::string>> SessionOptions::config(const std::string& key) const {
  int has = 0;
  TARNEL_TRY(check(api().HasSessionConfigEntry(options_.get(), key.c_str(), &has), "HasSessionConfigEntry"));
  if (!has) return std::optional<std::string>();
  // A first call with no buffer reports the size, terminator included.
  size_t size = 0;
  // This status may merely say that the buffer is too small, so it is released and not reported. A
  // real failure shows up in the second call.
  if (ort::OrtStatus* s = api().GetSessionConfigEntry(options_.get(), key.c_str(), nullptr, &size))
    api().ReleaseStatus(s);
  std::string value(size, '\0');
  TARNEL_TRY(check(api().GetSessionConfigEntry(options_.get(), key.c_str(), value.data(), &size),
                   cat("GetSessionConfigEntry(", key, ")")));
  // Drops the terminator: "abc" is reported as size 4 and ends up with length 3. A value would
  // also end at its first zero byte.
  value.resize(std::strlen(value.c_str()));
  return std::optional<std::string>(std::move(value));
}

// The key and value arrays run in parallel, and their pointers borrow from ep_options, which
// outlives the call. Devices go in as bare handles.
HostResult<void> SessionOptions::append_ep(const Env& env, std::span<const EpDevice> devices,
                                           const KeyValues& ep_options) {
  std::vector<const ort::OrtEpDevice*> handles;
  for (const auto& d : devices) handles.push_back(d.handle);
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : ep_options) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  return check(
      api().SessionOptionsAppendExecutionProvider_V2(options_.get(), env.get(), handles.data(),
                                                     handles.size(), keys.data(), values.data(), keys.size()),
      "SessionOptionsAppendExecutionProvider_V2");
}

// ---------------------------------------------------------------------------
// Session

HostResult<Session> Session::create(const Env& env, const std::filesystem::path& model,
                                    const SessionOptions& options) {
  ort::OrtSession* raw = nullptr;
  TARNEL_TRY(check(api().CreateSession(env.get(), model.c_str(), options.get(), &raw), "CreateSession"));
  Session s;
  // Sharing the environment lets the Session be used after the caller's Env object is gone.
  s.env_ = env.shared();
  // Ownership is taken before read_names(), so the session is released if reading the names fails.
  s.session_.reset(raw);
  TARNEL_TRY(s.read_names());
  return s;
}

// Follows the same steps as create(), with the model taken from memory.
HostResult<Session> Session::create_from_bytes(const Env& env, std::span<const uint8_t> model,
                                               const SessionOptions& options) {
  ort::OrtSession* raw = nullptr;
  TARNEL_TRY(check(api().CreateSessionFromArray(env.get(), model.data(), model.size(), options.get(), &raw),
                   "CreateSessionFromArray"));
  Session s;
  s.env_ = env.shared();
  s.session_.reset(raw);
  TARNEL_TRY(s.read_names());
  return s;
}

// Fills the name lists that run() and run_bound() use to match tensors by position and to pick
// default outputs. Both creation functions call it once; a second call would append the names
// again.
HostResult<void> Session::read_names() {
  ort::OrtAllocator* alloc = TARNEL_TRY(default_allocator());
  for (bool inputs : {true, false}) {
    size_t n = 0;
    TARNEL_TRY(check(inputs ? api().SessionGetInputCount(session_.get(), &n)
                            : api().SessionGetOutputCount(session_.get(), &n),
                     "SessionGetInputCount/OutputCount"));
    for (size_t i = 0; i < n; ++i) {
      char* name = nullptr;
      TARNEL_TRY(check(inputs ? api().SessionGetInputName(session_.get(), i, alloc, &name)
                              : api().SessionGetOutputName(session_.get(), i, alloc, &name),
                       "SessionGetInputName/OutputName"));
      (inputs ? input_names_ : output_names_).emplace_back(name ? name : "");
      // The host allocated the name, so it goes back to the same allocator after being copied. A
      // null name was stored as empty text, which keeps later names at their right index.
      if (name) TARNEL_TRY(check(api().AllocatorFree(alloc, name), "AllocatorFree"));
    }
  }
  return {};
}

HostResult<std::vector<Tensor>> Session::run(std::span<const Tensor> inputs,
                                             std::span<const std::string> outputs) const {
  // Keeps the host copies of the inputs alive until Run has returned; input_values holds bare
  // pointers to them.
  std::vector<OwnedValue> owned_inputs;
  std::vector<const ort::OrtValue*> input_values;
  std::vector<const char*> input_names;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Tensor& t = inputs[i];
    // An unnamed tensor feeds the model input at its position.
    const std::string* name = &t.name;
    if (name->empty() && i < input_names_.size()) name = &input_names_[i];
    if (name->empty())
      return std::unexpected(HostError::harness("run", cat("input #", i, " ", describe(t), " has no name")));
    owned_inputs.push_back(TARNEL_TRY(to_host_value(t)));
    input_values.push_back(owned_inputs.back().get());
    // Points into the caller's tensor or the session's name list, not into a local string, so it
    // stays valid as the vectors grow.
    input_names.push_back(name->c_str());
  }
  // An empty request means all model outputs, in model order.
  std::span<const std::string> wanted =
      outputs.empty() ? std::span<const std::string>(output_names_) : outputs;
  std::vector<const char*> output_names;
  for (const auto& n : wanted) output_names.push_back(n.c_str());
  // A null entry asks the host to allocate that output.
  std::vector<ort::OrtValue*> raw_outputs(wanted.size(), nullptr);
  ort::OrtStatus* status =
      api().Run(session_.get(), nullptr, input_names.data(), input_values.data(), input_values.size(),
                output_names.data(), output_names.size(), raw_outputs.data());
  std::vector<OwnedValue> owned_outputs;
  // Takes ownership before the status is checked, so outputs that exist after a failed run are
  // released too.
  for (ort::OrtValue* v : raw_outputs) owned_outputs.emplace_back(v);
  TARNEL_TRY(check(status, "Run"));
  std::vector<Tensor> result;
  for (size_t i = 0; i < wanted.size(); ++i)
    result.push_back(TARNEL_TRY(from_host_value(owned_outputs[i].get(), wanted[i])));
  return result;
}

// Runs on the callers' own buffers. An output paired with an input is written into that input's
// bytes, and the remaining outputs are returned. A pair {"present", "past"} therefore leaves the
// new state in the tensor named past.
HostResult<std::vector<Tensor>> Session::run_bound(
    std::span<Tensor> inputs, std::span<const std::pair<std::string, std::string>> outputs_onto_inputs) const {
  ort::OrtMemoryInfo* raw_info = nullptr;
  TARNEL_TRY(check(api().CreateCpuMemoryInfo(ort::OrtDeviceAllocator, ort::OrtMemTypeDefault, &raw_info),
                   "CreateCpuMemoryInfo"));
  const OwnedMemoryInfo info(raw_info);
  ort::OrtIoBinding* raw_binding = nullptr;
  TARNEL_TRY(check(api().CreateIoBinding(session_.get(), &raw_binding), "CreateIoBinding"));
  const Owned<ort::OrtIoBinding, &ort::OrtApi::ReleaseIoBinding> binding(raw_binding);
  std::map<std::string, const ort::OrtValue*> by_name;
  std::vector<OwnedValue> values;
  for (size_t i = 0; i < inputs.size(); ++i) {
    Tensor& t = inputs[i];
    const std::string& name = t.name.empty() && i < input_names_.size() ? input_names_[i] : t.name;
    ort::OrtValue* raw = nullptr;
    // Wraps t.bytes without copying, so the vector must not be resized or moved until the run is
    // over.
    TARNEL_TRY(check(api().CreateTensorWithDataAsOrtValue(info.get(), t.bytes.data(), t.bytes.size(), t.dims.data(),
                                                          t.dims.size(),
                                                          static_cast<ort::ONNXTensorElementDataType>(t.dtype), &raw),
                     "CreateTensorWithDataAsOrtValue"));
    values.emplace_back(raw);
    // Keeps a borrowed pointer for the output loop; values holds the ownership.
    by_name[name] = raw;
    TARNEL_TRY(check(api().BindInput(binding.get(), name.c_str(), raw), "BindInput"));
  }
  std::vector<std::string> allocated;
  // Goes through the model's outputs in order, so allocated keeps that order too, which the
  // matching at the end needs.
  for (const std::string& out : output_names_) {
    auto pair = std::find_if(outputs_onto_inputs.begin(), outputs_onto_inputs.end(),
                             [&](const auto& p) { return p.first == out; });
    if (pair != outputs_onto_inputs.end()) {
      auto it = by_name.find(pair->second);
      // A pair naming an input that was not passed in is refused before anything runs.
      if (it == by_name.end()) {
        return std::unexpected(HostError::harness("run_bound", cat("no input ", pair->second, " to bind ", out, " to")));
      }
      TARNEL_TRY(check(api().BindOutput(binding.get(), out.c_str(), it->second), "BindOutput"));
    } else {
      // No shape is needed in advance: the host allocates this output in CPU memory while running.
      TARNEL_TRY(check(api().BindOutputToDevice(binding.get(), out.c_str(), info.get()), "BindOutputToDevice"));
      allocated.push_back(out);
    }
  }
  TARNEL_TRY(check(api().RunWithBinding(session_.get(), nullptr, binding.get()), "RunWithBinding"));
  ort::OrtAllocator* alloc = TARNEL_TRY(default_allocator());
  ort::OrtValue** bound = nullptr;
  size_t count = 0;
  TARNEL_TRY(check(api().GetBoundOutputValues(binding.get(), alloc, &bound, &count), "GetBoundOutputValues"));
  std::vector<OwnedValue> owned;
  // The caller owns both the values and the array that holds them, so the values are wrapped first
  // and the array is freed after.
  for (size_t i = 0; i < count; ++i) owned.emplace_back(bound[i]);
  if (bound) alloc->Free(alloc, bound);
  // Bound in the model's output order; keep the host-allocated ones.
  std::vector<Tensor> result;
  // Index i walks all outputs and a walks the allocated ones. With outputs x, y, z and y written
  // onto an input, allocated is x, z: i=0 matches a=0, i=1 is skipped, and i=2 matches a=1.
  for (size_t i = 0, a = 0; i < owned.size() && i < output_names_.size(); ++i) {
    if (a < allocated.size() && output_names_[i] == allocated[a]) {
      result.push_back(TARNEL_TRY(from_host_value(owned[i].get(), allocated[a])));
      ++a;
    }
  }
  return result;
}

// Returns the profile's path, or empty text if the host gives none. The path is copied before its
// buffer is freed with the allocator that made it.
HostResult<std::string> Session::end_profiling() const {
  ort::OrtAllocator* alloc = TARNEL_TRY(default_allocator());
  char* path = nullptr;
  TARNEL_TRY(check(api().SessionEndProfiling(session_.get(), alloc, &path), "SessionEndProfiling"));
  std::string out = path ? path : "";
  if (path) TARNEL_TRY(check(api().AllocatorFree(alloc, path), "AllocatorFree"));
  return out;
}

// Walks the host's nested arrays and copies the text, so the result does not depend on them. The
// arrays are borrowed and are not freed here.
HostResult<std::vector<AssignedSubgraph>> Session::ep_graph_assignment() const {
  const ort::OrtEpAssignedSubgraph* const* subgraphs = nullptr;
  size_t n = 0;
  TARNEL_TRY(check(api().Session_GetEpGraphAssignmentInfo(session_.get(), &subgraphs, &n),
                   "Session_GetEpGraphAssignmentInfo"));
  std::vector<AssignedSubgraph> out;
  for (size_t i = 0; i < n; ++i) {
    AssignedSubgraph sg;
    const char* ep = nullptr;
    TARNEL_TRY(check(api().EpAssignedSubgraph_GetEpName(subgraphs[i], &ep), "EpAssignedSubgraph_GetEpName"));
    sg.ep_name = text_or_empty(ep);
    const ort::OrtEpAssignedNode* const* nodes = nullptr;
    size_t m = 0;
    TARNEL_TRY(
        check(api().EpAssignedSubgraph_GetNodes(subgraphs[i], &nodes, &m), "EpAssignedSubgraph_GetNodes"));
    for (size_t k = 0; k < m; ++k) {
      const char *name = nullptr, *domain = nullptr, *op = nullptr;
      TARNEL_TRY(check(api().EpAssignedNode_GetName(nodes[k], &name), "EpAssignedNode_GetName"));
      TARNEL_TRY(check(api().EpAssignedNode_GetDomain(nodes[k], &domain), "EpAssignedNode_GetDomain"));
      TARNEL_TRY(
          check(api().EpAssignedNode_GetOperatorType(nodes[k], &op), "EpAssignedNode_GetOperatorType"));
      sg.nodes.push_back({text_or_empty(name), text_or_empty(domain), text_or_empty(op)});
    }
    out.push_back(std::move(sg));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Values

HostResult<OwnedValue> to_host_value(const Tensor& t) {
  TARNEL_TRY(Host::get());
  if (t.dtype == DataType::Undefined)
    return std::unexpected(HostError::harness("to_host_value", cat(describe(t), ": no element type")));
  // Checked before element_count(), because a negative extent has no meaningful count.
  for (int64_t d : t.dims)
    if (d < 0)
      return std::unexpected(HostError::harness("to_host_value", cat(describe(t), ": negative extent")));
  const uint64_t n = t.element_count();
  // The copies below rely on this match; a surplus would write past the host's buffer. A Float32
  // tensor of shape {2, 3} must hold 24 bytes, while a string tensor is measured by its number of
  // strings.
  if (t.dtype == DataType::String ? t.strings.size() != n : t.bytes.size() != t.expected_byte_count())
    return std::unexpected(HostError::harness(
        "to_host_value",
        cat(describe(t), ": holds ", t.dtype == DataType::String ? t.strings.size() : t.bytes.size(),
            t.dtype == DataType::String ? " strings" : " bytes", ", expected ",
            t.dtype == DataType::String ? n : t.expected_byte_count())));
  ort::OrtAllocator* alloc = TARNEL_TRY(default_allocator());
  ort::OrtValue* raw = nullptr;
  // The host allocates the storage and the data is copied into it, so the tensor may change or go
  // away afterwards.
  TARNEL_TRY(check(api().CreateTensorAsOrtValue(alloc, t.dims.data(), t.dims.size(),
                                                static_cast<ort::ONNXTensorElementDataType>(t.dtype), &raw),
                   cat("CreateTensorAsOrtValue(", describe(t), ")")));
  OwnedValue value(raw);
  if (t.dtype == DataType::String) {
    // Sized element buffers rather than C strings, so bytes after a zero byte survive.
    for (size_t i = 0; i < t.strings.size(); ++i) {
      char* buffer = nullptr;
      TARNEL_TRY(
          check(api().GetResizedStringTensorElementBuffer(value.get(), i, t.strings[i].size(), &buffer),
                "GetResizedStringTensorElementBuffer"));
      if (!t.strings[i].empty()) std::memcpy(buffer, t.strings[i].data(), t.strings[i].size());
    }
  } else if (!t.bytes.empty()) {
    // Reached just when there are bytes to copy; a tensor without elements needs no data pointer.
    void* data = nullptr;
    TARNEL_TRY(check(api().GetTensorMutableData(value.get(), &data), "GetTensorMutableData"));
    std::memcpy(data, t.bytes.data(), t.bytes.size());
  }
  return value;
}

HostResult<Tensor> from_host_value(const ort::OrtValue* value, std::string name) {
  // Turns an absent output into an error that names it, before the host is asked about a null
  // value.
  if (!value)
    return std::unexpected(HostError::harness("from_host_value", cat("output ", name, " has no value")));
  ort::ONNXType kind = ort::ONNX_TYPE_UNKNOWN;
  TARNEL_TRY(check(api().GetValueType(value, &kind), "GetValueType"));
  // Other kinds of value, such as sequences and maps, have no Tensor form.
  if (kind != ort::ONNX_TYPE_TENSOR)
    return std::unexpected(HostError::harness(
        "from_host_value", cat("output ", name, " is not a tensor (ONNXType ", static_cast<int>(kind), ")")));
  ort::ONNXTensorElementDataType type = ort::ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  const int64_t* shape = nullptr;
  size_t rank = 0;
  TARNEL_TRY(check(api().GetTensorElementTypeAndShapeDataReference(value, &type, &shape, &rank),
                   "GetTensorElementTypeAndShapeDataReference"));
  // The host may report some types under other numbers, so the number is translated before the
  // lookup. The error shows the number as reported.
  auto dtype = tarnel_ir::dtype_from_onnx(ort::element_type_from_report(type));
  if (!dtype)
    return std::unexpected(HostError::harness(
        "from_host_value", cat("output ", name, " has element type ", static_cast<int>(type))));
  Tensor t;
  // The name is moved away here, so messages that quote it have to come earlier.
  t.name = std::move(name);
  t.dtype = *dtype;
  // The shape pointer refers into the host value, so the extents are copied.
  t.dims.assign(shape, shape + rank);
  const uint64_t n = t.element_count();
  if (t.dtype == DataType::String) {
    // The strings arrive as one run of bytes with a start offset for each. The entries "", "x" and
    // the three bytes a, zero, b make 4 bytes with offsets 0, 0, 1, hence lengths 0, 1 and 3.
    size_t total = 0;
    TARNEL_TRY(check(api().GetStringTensorDataLength(value, &total), "GetStringTensorDataLength"));
    std::string buffer(total, '\0');
    std::vector<size_t> offsets(n);
    if (n > 0)
      TARNEL_TRY(check(api().GetStringTensorContent(value, buffer.data(), total, offsets.data(), n),
                       "GetStringTensorContent"));
    for (uint64_t i = 0; i < n; ++i) {
      // The last string has no following offset, so it ends at the total.
      size_t end = i + 1 < n ? offsets[i + 1] : total;
      t.strings.push_back(buffer.substr(offsets[i], end - offsets[i]));
    }
    return t;
  }
  size_t size = 0;
  TARNEL_TRY(check(api().GetTensorSizeInBytes(value, &size), "GetTensorSizeInBytes"));
  const void* data = nullptr;
  TARNEL_TRY(check(api().GetTensorData(value, &data), "GetTensorData"));
  // The size comes from the host, which also covers types that pack several elements into a byte.
  t.bytes.resize(size);
  if (size) std::memcpy(t.bytes.data(), data, size);
  return t;
}

// ---------------------------------------------------------------------------
// One-shot helpers

HostResult<Session> make_session(const Env& env, const std::filesystem::path& model,
                                 const RunConfig& config) {
  // Settings must be complete before Session::create, which receives them when it builds the
  // session.
  auto so = TARNEL_TRY(SessionOptions::create(config.intra_op_threads));
  // Left unset, the host's default optimization level applies.
  if (config.optimization_level) TARNEL_TRY(so.set_graph_optimization_level(*config.optimization_level));
  for (const auto& [k, v] : config.config_entries) TARNEL_TRY(so.add_config(k, v));
  // An empty name appends no EP and leaves the session to the host's default. A name the host does
  // not list ends the call with an error, without falling back.
  if (!config.ep_name.empty()) {
    auto devices = TARNEL_TRY(env.ep_devices_named(config.ep_name));
    TARNEL_TRY(so.append_ep(env, devices, config.ep_options));
  }
  return Session::create(env, model, so);
}

HostResult<std::vector<Tensor>> run_model(const Env& env, const std::filesystem::path& model,
                                          std::span<const Tensor> inputs, const RunConfig& config) {
  // The session lives for this one call. The returned tensors are copies, so they remain valid
  // after it is released.
  auto session = TARNEL_TRY(make_session(env, model, config));
  return session.run(inputs);
}

}  // namespace tarnel_host_harness
