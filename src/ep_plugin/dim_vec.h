// DimVec: a dimension or stride list that keeps up to eight entries inline.
// Shapes are computed on every compute call, and nearly all of them have at
// most eight axes, so the common case never touches the heap. Longer lists
// live on the heap; a list never moves back inline once it got there.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <span>
#include <vector>

#include "ep_api/tensor.h"

namespace tarnel_ep_plugin {

class DimVec {
 public:
  static constexpr size_t kInline = 8;

  // User-provided, so that value-initialisation does not zero the inline
  // storage first.
  DimVec() {}  // NOLINT(modernize-use-equals-default)
  DimVec(std::initializer_list<uint64_t> items) { append(std::span<const uint64_t>(items.begin(), items.size())); }
  // Lists are copied and moved on every node of every call. The inline
  // entries move as one fixed block of 64 bytes, a few vector moves, where a
  // copy of only the entries in use is a call to memmove of a length known
  // at run time; the bytes past len_ are copied but never read.
  DimVec(const DimVec& o) : len_(o.len_), on_heap_(o.on_heap_) {
    if (on_heap_) heap_ = o.heap_;
    copy_inline(o);
  }
  DimVec(DimVec&& o) noexcept : len_(o.len_), on_heap_(o.on_heap_) {
    if (on_heap_) heap_ = std::move(o.heap_);
    copy_inline(o);
  }
  DimVec& operator=(const DimVec& o) {
    if (this != &o) {
      len_ = o.len_;
      if (on_heap_ || o.on_heap_) heap_ = o.heap_;
      on_heap_ = o.on_heap_;
      copy_inline(o);
    }
    return *this;
  }
  DimVec& operator=(DimVec&& o) noexcept {
    len_ = o.len_;
    if (on_heap_ || o.on_heap_) heap_ = std::move(o.heap_);
    on_heap_ = o.on_heap_;
    copy_inline(o);
    return *this;
  }

  // Inline when the list has at most eight entries, else on the heap.
  static DimVec from_slice(std::span<const uint64_t> items) {
    DimVec v;
    v.append(items);
    return v;
  }

  size_t size() const { return on_heap_ ? heap_.size() : len_; }
  bool empty() const { return size() == 0; }
  bool is_inline() const { return !on_heap_; }

  const uint64_t* data() const { return on_heap_ ? heap_.data() : inline_.data(); }
  uint64_t* data() { return on_heap_ ? heap_.data() : inline_.data(); }
  const uint64_t& operator[](size_t i) const { return data()[i]; }
  uint64_t& operator[](size_t i) { return data()[i]; }
  const uint64_t* begin() const { return data(); }
  const uint64_t* end() const { return data() + size(); }
  uint64_t* begin() { return data(); }
  uint64_t* end() { return data() + size(); }

  std::span<const uint64_t> span() const { return {data(), size()}; }
  operator std::span<const uint64_t>() const { return span(); }  // NOLINT: views are built from it

  void push_back(uint64_t x) {
    if (!on_heap_ && len_ < kInline) {
      inline_[len_++] = x;
      return;
    }
    spill();
    heap_.push_back(x);
  }

  // Grows with zeros or shrinks to n entries, staying inline where it fits.
  void resize(size_t n) {
    if (!on_heap_ && n <= kInline) {
      for (size_t i = len_; i < n; ++i) inline_[i] = 0;
      len_ = static_cast<uint8_t>(n);
      return;
    }
    spill();
    heap_.resize(n);
  }

  void append(std::span<const uint64_t> items) {
    if (!on_heap_ && len_ + items.size() <= kInline) {
      for (uint64_t x : items) inline_[len_++] = x;
      return;
    }
    spill();
    heap_.insert(heap_.end(), items.begin(), items.end());
  }

  friend bool operator==(const DimVec& a, const DimVec& b) {
    auto x = a.span(), y = b.span();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  // Byte-wise, so that entries never written are copied as bytes, not read
  // as values.
  void copy_inline(const DimVec& o) { std::memcpy(inline_.data(), o.inline_.data(), sizeof(inline_)); }

  void spill() {
    if (on_heap_) return;
    heap_.assign(inline_.begin(), inline_.begin() + len_);
    len_ = 0;
    on_heap_ = true;
  }

  std::array<uint64_t, kInline> inline_;  // entries past len_ are never read
  uint8_t len_ = 0;
  bool on_heap_ = false;
  std::vector<uint64_t> heap_;
};

using tarnel_ep_api::same_dims;

// The plain list form, "[2, 3]".
std::ostream& operator<<(std::ostream& os, const DimVec& v);

}  // namespace tarnel_ep_plugin
