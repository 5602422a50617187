/*
 * Turns a host tensor of f32, f16 or bf16 values into a pointer, a kind and a length, then hands
 * its values out as f32. borrowed_scales makes the checks on type, placement, layout and address
 * once, so get and get_run test only the index against len before they read through data. Nothing
 * is widened ahead of time: each read converts from the tensor's own storage.
 */
#include "ep_cpu/kernels/matmul/borrowed_scales.h"

#include <cstring>

#include "ir/fault.h"
#include "ir/half.h"
#include "ir/text.h"

namespace tarnel_ep_cpu::kernels::matmul_nbits {

float BorrowedScales::get(size_t i) const {
  if (i >= len) tarnel_ir::fault(tarnel_ir::cat("index out of range: the len is ", len, " but the index is ", i));
  switch (kind) {
    case Kind::F32: {
      float v;
      // memcpy asks no alignment of the source address, where a plain float load would.
      std::memcpy(&v, static_cast<const float*>(data) + i, sizeof v);
      return v;
    }
    case Kind::F16: {
      uint16_t v;
      std::memcpy(&v, static_cast<const uint16_t*>(data) + i, sizeof v);
      // The software rule and F16C's conversion agree on every input.
      return tarnel_ir::f16_bits_to_f32(v);
    }
    case Kind::Bf16: {
      uint16_t v;
      std::memcpy(&v, static_cast<const uint16_t*>(data) + i, sizeof v);
      return tarnel_ir::bf16_bits_to_f32(v);
    }
  }
  return 0.0f;
}

void BorrowedScales::get_run(size_t first, size_t count, float* dst, size_t stride) const {
  // An empty run passes with any first, and the message below can then subtract 1 from first +
  // count.
  if (count == 0) return;
  // Compared by subtraction because first + count could wrap. With len 10, first 8 and count 3, 3
  // > 10 - 8 faults and names index 10.
  if (first >= len || count > len - first) {
    tarnel_ir::fault(tarnel_ir::cat("index out of range: the len is ", len, " but the index is ", first + count - 1));
  }
  switch (kind) {
    case Kind::F32: {
      const auto* src = static_cast<const unsigned char*>(data) + first * sizeof(float);
      for (size_t j = 0; j < count; ++j) std::memcpy(dst + j * stride, src + j * sizeof(float), sizeof(float));
      return;
    }
    case Kind::F16:
    case Kind::Bf16: {
      const auto* src = static_cast<const unsigned char*>(data) + first * sizeof(uint16_t);
      for (size_t j = 0; j < count; ++j) {
        uint16_t v;
        std::memcpy(&v, src + j * sizeof v, sizeof v);
        dst[j * stride] = kind == Kind::F16 ? tarnel_ir::f16_bits_to_f32(v) : tarnel_ir::bf16_bits_to_f32(v);
      }
      return;
    }
  }
}

std::optional<BorrowedScales> borrowed_scales(const tarnel_ep_api::TensorView& view) {
  using tarnel_ir::DataType;
  BorrowedScales s;
  switch (view.dtype) {
    case DataType::Float32: s.kind = BorrowedScales::Kind::F32; break;
    case DataType::Float16: s.kind = BorrowedScales::Kind::F16; break;
    case DataType::BFloat16: s.kind = BorrowedScales::Kind::Bf16; break;
    default: return std::nullopt;
  }
  if (view.backing.kind != tarnel_ep_api::TensorBacking::Kind::Host) return std::nullopt;
  if (!view.is_contiguous()) return std::nullopt;
  if (view.data == nullptr || reinterpret_cast<uintptr_t>(view.data) + view.byte_offset == 0) return std::nullopt;
  s.data = view.bytes();
  s.len = view.numel();
  return s;
}

}  // namespace tarnel_ep_cpu::kernels::matmul_nbits
