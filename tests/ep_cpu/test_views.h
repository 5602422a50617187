// Views over test buffers: keeps the dims/strides arrays alive next to the
// TensorView/TensorMut that borrows them; and what a kernel answers on views.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ep_api/kernel.h"
#include "ep_api/tensor.h"

namespace tarnel_test {

// Builds borrowed tensor views for kernel tests and reduces a kernel run to one string. A ViewSpec
// owns the dims and strides that in() and out() expose, so it has to outlive every view made from
// it; the data stays the caller's.
inline std::vector<uint64_t> row_major_strides(const std::vector<uint64_t>& dims) {
  std::vector<uint64_t> s(dims.size());
  uint64_t acc = 1;
  // Goes from the last axis to the first: {2, 3, 4} gives {12, 4, 1}. Testing i-- > 0 lets the
  // unsigned index stop after 0 and skips rank 0.
  for (size_t i = dims.size(); i-- > 0;) {
    s[i] = acc;
    acc *= dims[i];
  }
  return s;
}

struct ViewSpec {
  // Must stay declared before strides: the dense constructor computes strides from this member
  // after the move.
  std::vector<uint64_t> dims;
  std::vector<uint64_t> strides;
  const void* data = nullptr;
  uint64_t byte_offset = 0;
  tarnel_ir::DataType dtype = tarnel_ir::DataType::Float32;
  tarnel_ir::DeviceId device = tarnel_ir::DeviceId::cpu();

  ViewSpec(std::vector<uint64_t> d, std::vector<uint64_t> s, const void* p, tarnel_ir::DataType dt,
           uint64_t off = 0)
      : dims(std::move(d)), strides(std::move(s)), data(p), byte_offset(off), dtype(dt) {}
  // Dense row-major view.
  ViewSpec(std::vector<uint64_t> d, const void* p, tarnel_ir::DataType dt)
      : dims(std::move(d)), strides(row_major_strides(dims)), data(p), dtype(dt) {}

  tarnel_ep_api::TensorView in() const {
    return tarnel_ep_api::TensorView{tarnel_ep_api::TensorBacking::host(), dims, strides, data, byte_offset,
                                     device, dtype};
  }
  tarnel_ep_api::TensorMut out() const {
    tarnel_ep_api::TensorMut m;
    m.dims = dims;
    m.strides = strides;
    // Writing through this is defined only if the buffer behind data was not itself created const.
    m.data = const_cast<void*>(data);
    m.byte_offset = byte_offset;
    m.device = device;
    m.dtype = dtype;
    return m;
  }
};

// What the kernel answers: "ok", or its error's message.
inline std::string outcome(const tarnel_ep_api::Kernel& kernel, const std::vector<tarnel_ep_api::TensorView>& in,
                           const std::vector<tarnel_ep_api::TensorMut>& out) {
  auto r = kernel.execute(in, out);
  return r ? std::string("ok") : r.error().message();
}

inline std::string text(const tarnel_ep_api::EpError& e) { return e.message(); }

}  // namespace tarnel_test
