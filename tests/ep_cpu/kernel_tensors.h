// Byte-level tensors for kernel tests: a buffer of any element type with the
// view that reads or writes it, typed constructors and readers, and one call
// that runs a kernel over such tensors and answers "ok" or its error text.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_cpu/dtype.h"
#include "ep_cpu/test_views.h"
#include "ir/dtype.h"

namespace tarnel_test {

// Dims, element type and bytes, dense row-major unless `spec` says otherwise.
struct HostTensor {
  std::vector<uint8_t> bytes;
  ViewSpec spec;

  HostTensor(tarnel_ir::DataType dt, std::vector<uint64_t> dims, std::vector<uint8_t> b)
      : bytes(std::move(b)), spec(std::move(dims), nullptr, dt) {
    point();
  }
  HostTensor(const HostTensor& o) : bytes(o.bytes), spec(o.spec) { point(); }
  HostTensor& operator=(const HostTensor& o) {
    bytes = o.bytes;
    spec = o.spec;
    point();
    return *this;
  }
  // Views of empty tensors still need a non-null pointer.
  void point() {
    bytes.reserve(1);
    spec.data = bytes.data();
  }

  template <class T>
  static HostTensor of(std::vector<uint64_t> dims, const std::vector<T>& values,
                       tarnel_ir::DataType dt = tarnel_ep_cpu::dtype::storage_dtype<T>) {
    std::vector<uint8_t> b(values.size() * sizeof(T));
    if (!b.empty()) std::memcpy(b.data(), values.data(), b.size());
    return HostTensor(dt, std::move(dims), std::move(b));
  }
  static HostTensor bools(std::vector<uint64_t> dims, const std::vector<uint8_t>& values) {
    return of<uint8_t>(std::move(dims), values, tarnel_ir::DataType::Bool);
  }
  // `fill` repeated over the element count (width from the type; sub-byte
  // types take their packed size).
  static HostTensor filled(tarnel_ir::DataType dt, std::vector<uint64_t> dims, uint8_t fill = 0) {
    uint64_t n = 1;
    for (uint64_t d : dims) n *= d;
    return HostTensor(dt, std::move(dims), std::vector<uint8_t>(tarnel_ir::storage_bytes(dt, n), fill));
  }

  template <class T>
  std::vector<T> values() const {
    std::vector<T> v(bytes.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
  }
  tarnel_ep_api::TensorView in() const { return spec.in(); }
  tarnel_ep_api::TensorMut out() const { return spec.out(); }
};

// The kernel's answer over these tensors: "ok" or its error's display text.
inline std::string run_kernel(const tarnel_ep_api::Kernel& kernel, const std::vector<const HostTensor*>& inputs,
                              const std::vector<HostTensor*>& outputs) {
  std::vector<tarnel_ep_api::TensorView> in;
  for (const HostTensor* t : inputs) in.push_back(t ? t->in() : tarnel_ep_api::TensorView{});
  std::vector<tarnel_ep_api::TensorMut> out;
  for (HostTensor* t : outputs) out.push_back(t->out());
  auto r = kernel.execute(in, out);
  return r ? std::string("ok") : r.error().message();
}

// The display text of an Execution error with this message.
inline std::string exec_error(const std::string& message) { return "kernel execution failed: " + message; }
inline std::string view_error(const std::string& message) { return "invalid tensor view: " + message; }

}  // namespace tarnel_test
