// Fixtures of the indexing and selection kernel tests: kernels built by their
// factories from attributes, typed tensors in dense and strided layouts (the
// elementwise fixtures'), Bool and Int64 tensors, and the message a call
// answers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ep_api/registry.h"
#include "ep_cpu/kernels/elementwise/elementwise_test_util.h"
#include "ir/node.h"

namespace tarnel_test {

using Attrs = std::vector<std::pair<std::string, tarnel_ir::Attribute>>;

// The factory's kernel for a node with `attrs`, or its creation error.
template <class Factory>
Result<std::unique_ptr<tarnel_ep_api::Kernel>> build(const Attrs& attrs = {}) {
  tarnel_ir::Node node;
  for (const auto& [name, value] : attrs) node.attributes.insert_or_assign(name, value);
  return Factory().create(node, {});
}

template <class Factory>
std::unique_ptr<tarnel_ep_api::Kernel> kernel(const Attrs& attrs = {}) {
  auto k = build<Factory>(attrs);
  EXPECT_TRUE(k.has_value()) << k.error().message();
  return k ? std::move(*k) : nullptr;
}

inline tarnel_ir::Attribute int_attr(int64_t v) { return tarnel_ir::Attribute::Int(v); }
inline tarnel_ir::Attribute float_attr(float v) { return tarnel_ir::Attribute::Float(v); }
inline tarnel_ir::Attribute text_attr(const char* v) { return tarnel_ir::Attribute::String(v); }

template <class T>
std::unique_ptr<Tensor<T>> dense(const std::vector<uint64_t>& dims, const std::vector<T>& values) {
  return make_tensor<T>(dims, values, Layout::Dense);
}

inline std::unique_ptr<Tensor<int64_t>> i64(const std::vector<uint64_t>& dims, const std::vector<int64_t>& values) {
  return dense<int64_t>(dims, values);
}

// Bool elements as bytes (any non-zero byte is true).
inline std::unique_ptr<Tensor<uint8_t>> bools(const std::vector<uint64_t>& dims, const std::vector<uint8_t>& values) {
  auto t = dense<uint8_t>(dims, values);
  t->spec.dtype = tarnel_ir::DataType::Bool;
  return t;
}

// A zeroed output of `dims`.
template <class T>
std::unique_ptr<Tensor<T>> zeroed(const std::vector<uint64_t>& dims, Layout layout = Layout::Dense) {
  return make_tensor<T>(dims, std::vector<T>(numel(dims)), layout);
}

const std::string kExec = "kernel execution failed: ";
const std::string kView = "invalid tensor view: ";

}  // namespace tarnel_test
