// Drives the real host (ONNX Runtime 1.30, loaded with dlopen) from tests:
// environment, plug-in registration, EP devices, session options, sessions and
// runs. Every host object is owned by an RAII wrapper; every failing host status
// becomes a HostError value carrying the host's code and message.
//
//   auto env = TARNEL_TRY(Env::create());
//   auto so = TARNEL_TRY(SessionOptions::create(/*intra_op_threads=*/1));
//   auto session = TARNEL_TRY(Session::create(env, "model.onnx", so));
//   auto outputs = TARNEL_TRY(session.run(inputs));
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_api/ort_api.h"
#include "host_harness/tensor.h"

namespace tarnel_host_harness {

namespace ort = zendra_ort_sys;

// A failure of the host or of the harness. `code` is the host's OrtErrorCode,
// or kHarnessError when the harness itself failed (missing library, bad input).
inline constexpr int kHarnessError = -1;
struct HostError {
  int code = kHarnessError;
  std::string message;  // the host's message, unchanged
  std::string context;  // the harness step that failed, e.g. "CreateSession"

  static HostError harness(std::string context, std::string message) {
    return HostError{kHarnessError, std::move(message), std::move(context)};
  }
};
// "CreateSession: <message> (code 1)".
std::string to_string(const HostError& e);
std::ostream& operator<<(std::ostream& os, const HostError& e);

template <class T>
using HostResult = std::expected<T, HostError>;

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Where the host library is: $TARNEL_HOST_LIB when set and not empty, else the
// path the build was configured with (CMake cache variable TARNEL_HOST_LIB,
// default ${TARNEL_HOST_CACHE:-$HOME/.cache/tarnel}/onnxruntime-node-1.30.0/).
std::string host_library_path();

// The host library, loaded once per process and never unloaded (the host's
// static state must outlive every object taken from it).
class Host {
 public:
  // Loads the library on the first call. A missing library is an error whose
  // message says to run tools/fetch_host.sh.
  static HostResult<const Host*> get();
  // Loads the library at `path` without touching the cached one (for tests of
  // the loading itself).
  static HostResult<const Host*> load(const std::string& path);

  const ort::OrtApiBase& base() const { return *base_; }
  // The table at the version the project asks for (29).
  const ort::OrtApi& api() const { return *api_; }
  const ort::OrtEpApi& ep_api() const { return *ep_api_; }
  std::string version() const;
  const std::string& path() const { return path_; }

  // Null status: success. Otherwise the status is released and its code and
  // message come back as the error.
  HostResult<void> check(ort::OrtStatus* status, std::string_view context) const;

  // For RAII deleters: the host is known to be loaded once any object exists.
  static const ort::OrtApi& loaded_api();

 private:
  Host() = default;
  std::string path_;
  const ort::OrtApiBase* base_ = nullptr;
  const ort::OrtApi* api_ = nullptr;
  const ort::OrtEpApi* ep_api_ = nullptr;
};

// unique_ptr deleter calling an OrtApi release slot, e.g.
// Owned<ort::OrtValue, &ort::OrtApi::ReleaseValue>.
template <class T, auto ReleaseSlot>
struct Releaser {
  void operator()(T* p) const noexcept {
    if (p) (Host::loaded_api().*ReleaseSlot)(p);
  }
};
template <class T, auto ReleaseSlot>
using Owned = std::unique_ptr<T, Releaser<T, ReleaseSlot>>;

using OwnedValue = Owned<ort::OrtValue, &ort::OrtApi::ReleaseValue>;
using OwnedSessionOptions = Owned<ort::OrtSessionOptions, &ort::OrtApi::ReleaseSessionOptions>;
using OwnedSession = Owned<ort::OrtSession, &ort::OrtApi::ReleaseSession>;
using OwnedMemoryInfo = Owned<ort::OrtMemoryInfo, &ort::OrtApi::ReleaseMemoryInfo>;
using OwnedTypeAndShape = Owned<ort::OrtTensorTypeAndShapeInfo, &ort::OrtApi::ReleaseTensorTypeAndShapeInfo>;
using OwnedKeyValuePairs = Owned<ort::OrtKeyValuePairs, &ort::OrtApi::ReleaseKeyValuePairs>;
using OwnedRunOptions = Owned<ort::OrtRunOptions, &ort::OrtApi::ReleaseRunOptions>;

// One EP device the host lists. The handle belongs to the host and stays valid
// while the environment lives and the providing library stays registered.
struct EpDevice {
  const ort::OrtEpDevice* handle = nullptr;
  std::string ep_name;
  std::string ep_vendor;
  std::map<std::string, std::string> ep_metadata;
  std::map<std::string, std::string> ep_options;
  int hardware_type = -1;  // OrtHardwareDeviceType
  uint32_t hardware_vendor_id = 0;
  uint32_t hardware_device_id = 0;
  std::string hardware_vendor;
};

class Env;

// A registered plug-in library; unregisters on destruction. Release every
// session that uses its provider first (declare the EpLibrary before them). It
// keeps the environment alive itself.
class EpLibrary {
 public:
  EpLibrary(EpLibrary&& o) noexcept;
  EpLibrary& operator=(EpLibrary&& o) noexcept;
  ~EpLibrary();
  const std::string& registration_name() const { return name_; }
  // Unregisters now and reports the host's answer; afterwards the object is empty.
  HostResult<void> unregister();

 private:
  friend class Env;
  EpLibrary(std::shared_ptr<ort::OrtEnv> env, std::string name)
      : env_(std::move(env)), name_(std::move(name)) {}
  std::shared_ptr<ort::OrtEnv> env_;
  std::string name_;
};

// The host environment. Copies share one host object; sessions and library
// registrations keep it alive.
class Env {
 public:
  static HostResult<Env> create(ort::OrtLoggingLevel level = ort::ORT_LOGGING_LEVEL_WARNING,
                                const std::string& log_id = "tarnel-test");
  ort::OrtEnv* get() const { return env_.get(); }
  const std::shared_ptr<ort::OrtEnv>& shared() const { return env_; }

  HostResult<EpLibrary> register_ep_library(const std::string& registration_name,
                                            const std::filesystem::path& library) const;
  HostResult<std::vector<EpDevice>> ep_devices() const;
  // The devices whose EP name is `ep_name`; an error when there is none.
  HostResult<std::vector<EpDevice>> ep_devices_named(std::string_view ep_name) const;

 private:
  std::shared_ptr<ort::OrtEnv> env_;
};

class SessionOptions {
 public:
  // The intra-op thread count is always set explicitly so that runs do not
  // depend on the machine's core count.
  static HostResult<SessionOptions> create(int intra_op_threads = 1);
  // The host's own defaults, the intra-op thread count left unset as an
  // application leaves it (the benchmarks' headline setting).
  static HostResult<SessionOptions> create_default();
  ort::OrtSessionOptions* get() const { return options_.get(); }

  HostResult<void> set_intra_op_threads(int n);
  HostResult<void> set_inter_op_threads(int n);
  HostResult<void> set_graph_optimization_level(ort::GraphOptimizationLevel level);
  HostResult<void> add_config(const std::string& key, const std::string& value);
  // The host's own per-node timing, written to a JSON file named from the
  // prefix when the session ends its profiling (Session::end_profiling).
  HostResult<void> enable_profiling(const std::string& file_prefix);
  // The value of a config entry, nothing when it is not set.
  HostResult<std::optional<std::string>> config(const std::string& key) const;
  // "session.disable_cpu_ep_fallback" = "1": nodes no provider claims fail the
  // session instead of falling back to the host's CPU provider.
  HostResult<void> disable_cpu_ep_fallback() { return add_config("session.disable_cpu_ep_fallback", "1"); }
  // "session.record_ep_graph_assignment_info" = "1", needed by
  // Session::ep_graph_assignment.
  HostResult<void> record_ep_graph_assignment_info() {
    return add_config("session.record_ep_graph_assignment_info", "1");
  }
  // SessionOptionsAppendExecutionProvider_V2 with the given devices and options.
  HostResult<void> append_ep(const Env& env, std::span<const EpDevice> devices,
                             const KeyValues& ep_options = {});

 private:
  OwnedSessionOptions options_;
};

// Which provider ran which nodes, as the host records it.
struct AssignedNode {
  std::string name;
  std::string domain;
  std::string op_type;
};
struct AssignedSubgraph {
  std::string ep_name;
  std::vector<AssignedNode> nodes;
};

class Session {
 public:
  static HostResult<Session> create(const Env& env, const std::filesystem::path& model,
                                    const SessionOptions& options);
  static HostResult<Session> create_from_bytes(const Env& env, std::span<const uint8_t> model,
                                               const SessionOptions& options);
  ort::OrtSession* get() const { return session_.get(); }
  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }

  // Runs with the named inputs (an unnamed one feeds the model input at its
  // position) and returns the requested outputs (all outputs
  // of the model when `outputs` is empty), named, in the requested order.
  HostResult<std::vector<Tensor>> run(std::span<const Tensor> inputs,
                                      std::span<const std::string> outputs = {}) const;
  // One run through an IO binding, the way a decoding loop calls: every
  // input is bound around the Tensor's own bytes (no copy), and each pair of
  // `outputs_onto_inputs` binds the named output to the memory of the named
  // input, so that the run writes there (a past/present cache shared in
  // place). The other outputs are allocated by the host and returned, named,
  // in the model's output order.
  HostResult<std::vector<Tensor>> run_bound(
      std::span<Tensor> inputs, std::span<const std::pair<std::string, std::string>> outputs_onto_inputs) const;
  // Needs record_ep_graph_assignment_info() on the options.
  HostResult<std::vector<AssignedSubgraph>> ep_graph_assignment() const;
  // Needs enable_profiling() on the options: stops profiling and returns the
  // path of the file written.
  HostResult<std::string> end_profiling() const;

 private:
  HostResult<void> read_names();
  std::shared_ptr<ort::OrtEnv> env_;  // outlives session_
  OwnedSession session_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
};

// Tensor <-> host value.
HostResult<OwnedValue> to_host_value(const Tensor& t);
HostResult<Tensor> from_host_value(const ort::OrtValue* value, std::string name = {});

// One-shot session for tests that compare providers.
// Every member has an initializer, so designated initializers may name any
// subset: run_model(env, model, inputs, {.ep_name = "cpu_ep"}).
struct RunConfig {
  int intra_op_threads = 1;
  std::optional<ort::GraphOptimizationLevel> optimization_level = {};
  KeyValues config_entries = {};
  // Empty: only the host's own CPU provider. Otherwise every device of the EP
  // with this name is appended (its library must be registered in the Env).
  std::string ep_name = {};
  KeyValues ep_options = {};
};
HostResult<Session> make_session(const Env& env, const std::filesystem::path& model,
                                 const RunConfig& config = {});
HostResult<std::vector<Tensor>> run_model(const Env& env, const std::filesystem::path& model,
                                          std::span<const Tensor> inputs, const RunConfig& config = {});

}  // namespace tarnel_host_harness
