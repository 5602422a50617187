// A host of our own making for unit tests of the binding: an OrtApi and an
// OrtEpApi whose entries work on plain C++ records standing in for the host's
// graphs, values, kernel contexts, memory infos and statuses.
//
// Installing a FakeHost stores its table as the binding's host table; tests
// null entries out or make a named entry fail to drive the error paths. Every
// status it makes is counted so that tests can check none leaks.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host_api/ort_api.h"

namespace tarnel_ep_plugin::testing {

namespace ort = zendra_ort_sys;

// Element types as the host codes them.
constexpr int kFloat = 1, kInt32 = 6, kInt64 = 7;

struct FakeMemInfo {
  std::string name = "Cpu";
  int device_type = 0;  // OrtMemoryInfoDeviceType
  int id = 0;
};

// An OrtValue: a tensor with its element type code as the host reports it.
struct FakeValue {
  int elem = 1;
  std::vector<int64_t> dims;
  std::vector<uint8_t> bytes;
  bool null_data = false;
  const FakeMemInfo* mem = nullptr;  // null: the host's CPU memory
  void* external = nullptr;          // set: the data lives there (device memory), not in `bytes`
  bool unknown_device = false;       // the EP API reports no memory device for it

  void* data() { return null_data ? nullptr : external ? external : bytes.data(); }
  template <class T>
  std::vector<T> values() const {
    std::vector<T> v(bytes.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
  }
};

template <class T>
FakeValue make_value(int elem, std::vector<int64_t> dims, const std::vector<T>& values) {
  FakeValue v;
  v.elem = elem;
  v.dims = std::move(dims);
  v.bytes.resize(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(v.bytes.data(), values.data(), v.bytes.size());
  return v;
}

// Both an OrtTypeInfo and the OrtTensorTypeAndShapeInfo cast from it.
struct FakeTypeInfo {
  bool tensor = true;
  int elem = 1;
  std::vector<int64_t> dims;
};

struct FakeValueInfo {
  std::string name;
  bool null_name = false;
  std::optional<FakeTypeInfo> type;
  FakeValue* initializer = nullptr;
  bool constant = false;
};

struct FakeAttr {
  std::string name;
  int type = 1;  // OrtOpAttrType
  std::vector<uint8_t> payload;
  bool null_name = false;
};

struct FakeNode {
  std::string op, domain, name;
  int since = 21;
  bool null_op = false;
  bool null_domain = false;
  std::vector<FakeValueInfo*> inputs, outputs;
  std::vector<FakeAttr*> attrs;
};

struct FakeGraph {
  std::vector<FakeNode*> nodes;
  std::vector<FakeValueInfo*> inputs, outputs, initializers;
  FakeNode* parent = nullptr;  // the control-flow node of a body
};

// Builds fake graphs; owns everything it makes.
class FakeGraphBuilder {
 public:
  // The value info of a name, made on first use (same name, same record).
  FakeValueInfo* value(const std::string& name, int elem = 1, std::vector<int64_t> dims = {2});
  FakeValueInfo* input(const std::string& name, int elem = 1, std::vector<int64_t> dims = {2});
  FakeValueInfo* output(const std::string& name, int elem = 1, std::vector<int64_t> dims = {2});
  FakeValueInfo* initializer(const std::string& name, FakeValue v, bool constant = true);
  // Input and output names; "" gives a null handle at that position.
  FakeNode* node(const std::string& op, const std::vector<std::string>& inputs,
                 const std::vector<std::string>& outputs, const std::string& domain = "");
  FakeAttr* attr(FakeNode* n, const std::string& name, int type, std::vector<uint8_t> payload);
  FakeAttr* int_attr(FakeNode* n, const std::string& name, int64_t v);
  FakeAttr* ints_attr(FakeNode* n, const std::string& name, const std::vector<int64_t>& v);
  FakeAttr* float_attr(FakeNode* n, const std::string& name, float v);
  FakeAttr* string_attr(FakeNode* n, const std::string& name, const std::string& bytes);

  FakeGraph graph;
  const ort::OrtGraph* handle() const { return reinterpret_cast<const ort::OrtGraph*>(&graph); }

 private:
  std::deque<FakeValueInfo> infos_;
  std::deque<FakeNode> nodes_;
  std::deque<FakeAttr> attrs_;
  std::deque<FakeValue> values_;
  std::map<std::string, FakeValueInfo*> by_name_;
};

// A hardware device of the host: its OrtHardwareDeviceType and vendor id.
struct FakeHardwareDevice {
  int type = 0;
  uint32_t vendor = 0;
  const ort::OrtHardwareDevice* handle() const { return reinterpret_cast<const ort::OrtHardwareDevice*>(this); }
};

struct FakeKernelContext {
  std::vector<FakeValue*> inputs;  // null: unbound
  std::map<size_t, std::unique_ptr<FakeValue>> outputs;
  std::deque<std::vector<uint8_t>> scratch;
  // Scratch and outputs in a memory whose device type is not 0 come from
  // here when it is set (a test device's memory).
  std::function<void*(const FakeMemInfo&, size_t)> device_memory;
  const FakeMemInfo* output_mem = nullptr;  // the memory outputs are placed in; null: the host's CPU memory
  std::vector<std::string> scratch_memory;  // the memory each scratch request named ("null" for none)
  // Threads: task 0 on the caller, the rest in order on one other thread;
  // Spread: task 0 on the caller, every other task on a thread of its own;
  // Elsewhere: every task on one other thread, none on the caller.
  enum class Parallel { Inline, Threads, Spread, Elsewhere, Fail } parallel = Parallel::Inline;
  uint64_t parallel_calls = 0;
  size_t last_parallel_total = 0;  // tasks of the last parallel-for
  std::vector<size_t> parallel_totals;  // tasks of every parallel-for, in order

  ort::OrtKernelContext* handle() { return reinterpret_cast<ort::OrtKernelContext*>(this); }
  FakeValue& output(size_t i) { return *outputs.at(i); }
};

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  static FakeHost& current();

  ort::OrtApi api{};
  ort::OrtEpApi ep_api{};
  ort::OrtApiBase base{};

  // The newest table version the base hands out.
  uint32_t max_api_version = 30;
  // Entries whose next calls fail with "<name> failed in fake".
  std::set<std::string> failing;
  // Element types GetTensorDataType refuses.
  std::set<int> refused_data_types;
  FakeMemInfo cpu_mem;

  // Statuses made and not released.
  int live_statuses = 0;
  // What the provider reported through the EP API.
  std::vector<std::vector<const ort::OrtNode*>> fused;
  struct KernelDef {
    std::string op, domain, ep;
    int since = 0, end = 0;
    std::vector<int> types;  // of constraint "T"
    bool has_constraint = false;
  };
  std::vector<KernelDef> kernel_defs;
  int live_registries = 0, live_builders = 0, live_defs = 0, live_memory_infos = 0, live_key_values = 0;
  int ep_devices_created = 0;
  // The logger's severity level and what was logged through it, in order.
  int log_level = 0;
  std::vector<std::pair<int, std::string>> logged;
  const ort::OrtLogger* logger() const { return reinterpret_cast<const ort::OrtLogger*>(&log_level); }

  ort::OrtStatus* maybe_fail(const char* name);
  ort::OrtStatus* make_status(int code, std::string message);

 private:
  const ort::OrtApi* previous_ = nullptr;
};

// The code and message of a status made by the fake host (the status is
// released); code 0 and "" for null.
struct StatusText {
  int code = 0;
  std::string message;
};
StatusText take(ort::OrtStatus* status);

}  // namespace tarnel_ep_plugin::testing
