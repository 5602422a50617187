// The run tool reads model inputs from ONNX TensorProto (.pb) and NumPy (.npy)
// files a user hands it. Any byte string must decode to a tensor whose storage
// matches its dims and element type, or to an error; never a fault, an
// over-read or an allocation the file's size cannot back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "host_harness/tensor_files.h"

namespace {

void check(const tarnel_host_harness::HostResult<tarnel_host_harness::Tensor>& t) {
  if (!t) return;
  if (t->dtype == tarnel_ir::DataType::String) {
    if (t->strings.size() != t->element_count()) std::abort();
  } else if (t->bytes.size() != t->expected_byte_count()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  check(tarnel_host_harness::parse_tensor_proto(bytes));
  check(tarnel_host_harness::parse_npy(bytes, "x"));
  return 0;
}
