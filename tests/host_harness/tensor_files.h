// Readers for tensors stored in files: ONNX TensorProto messages (.pb, as in the
// ONNX backend test data) and NumPy .npy arrays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "host_harness/host.h"
#include "host_harness/tensor.h"

namespace tarnel_host_harness {

HostResult<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path);

// Decodes a serialized onnx.TensorProto: dims, data_type, name, and the data
// from raw_data or from the typed fields (float_data, int32_data, string_data,
// int64_data, double_data, uint64_data, with packed or unpacked encoding).
// Segmented tensors and external data are errors.
HostResult<Tensor> parse_tensor_proto(std::span<const uint8_t> bytes);
HostResult<Tensor> read_tensor_proto(const std::filesystem::path& path);

// Decodes a .npy file (format versions 1 to 3, C order, little-endian or
// byte-sized elements, numeric and bool dtypes, plus fixed-width byte and
// unicode strings). The tensor is named `name`, or the file's stem when empty.
HostResult<Tensor> parse_npy(std::span<const uint8_t> bytes, std::string name = {});
HostResult<Tensor> read_npy(const std::filesystem::path& path, std::string name = {});

}  // namespace tarnel_host_harness
