// Slot arena: items addressed by 32-bit ids that are slot indices. Freed slots
// are reused last-freed-first and there is no generation counter, so an id is
// meaningful only while its slot stays occupied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tarnel_ir {

template <class IdT, class T>
class Arena {
 public:
  std::vector<std::optional<T>> slots;  // slot i holds the item whose id is i
  std::vector<uint32_t> free;           // stack of free slot ids, last pushed reused first
  uint64_t live = 0;                    // occupied slots

  // Picks the id (free stack first, else a new slot at the end), then stores
  // make(id) in that slot.
  template <class Make>
  IdT insert_with(Make&& make) {
    // The slot is committed only after make returns, so a throwing make leaves
    // the arena as it was.
    const bool reuse = !free.empty();
    const uint32_t index = reuse ? free.back() : static_cast<uint32_t>(slots.size());
    IdT id(index);
    T item = std::forward<Make>(make)(id);
    if (reuse) {
      free.pop_back();
      slots[index].emplace(std::move(item));
    } else {
      slots.emplace_back(std::move(item));
    }
    ++live;
    return id;
  }

  // Stores the item and writes the chosen id into its `id` field.
  IdT insert(T item)
    requires requires(T t) { t.id = IdT(); }
  {
    return insert_with([&](IdT id) {
      item.id = id;
      return std::move(item);
    });
  }

  // The item that occupied the slot, or nothing for an id past the end or a
  // slot that is already free (the free stack is then left alone).
  std::optional<T> remove(IdT id) {
    if (id.index() >= slots.size()) return std::nullopt;
    std::optional<T> taken = std::exchange(slots[id.index()], std::nullopt);
    if (taken) {
      free.push_back(id.index());
      --live;
    }
    return taken;
  }

  const T* get(IdT id) const {
    if (id.index() >= slots.size() || !slots[id.index()]) return nullptr;
    return &*slots[id.index()];
  }
  T* get_mut(IdT id) {
    if (id.index() >= slots.size() || !slots[id.index()]) return nullptr;
    return &*slots[id.index()];
  }
  bool contains(IdT id) const { return get(id) != nullptr; }

  // Number of slots, occupied or free: every id ever handed out is below it.
  size_t slot_count() const { return slots.size(); }
  size_t size() const { return static_cast<size_t>(live); }
  bool empty() const { return live == 0; }

  // Iteration over the occupied slots in ascending id order.
  template <class Item>
  struct Entry {
    IdT id;
    Item& item;
  };
  template <class Slots, class Item>
  class Iter {
   public:
    Iter(Slots* slots, size_t i) : slots_(slots), i_(i) { skip(); }
    Entry<Item> operator*() const { return {IdT(static_cast<uint32_t>(i_)), *(*slots_)[i_]}; }
    Iter& operator++() {
      ++i_;
      skip();
      return *this;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

   private:
    void skip() {
      while (i_ < slots_->size() && !(*slots_)[i_]) ++i_;
    }
    Slots* slots_;
    size_t i_;
  };
  using iterator = Iter<std::vector<std::optional<T>>, T>;
  using const_iterator = Iter<const std::vector<std::optional<T>>, const T>;

  iterator begin() { return iterator(&slots, 0); }
  iterator end() { return iterator(&slots, slots.size()); }
  const_iterator begin() const { return const_iterator(&slots, 0); }
  const_iterator end() const { return const_iterator(&slots, slots.size()); }

  // The live ids, ascending.
  std::vector<IdT> ids() const {
    std::vector<IdT> out;
    out.reserve(static_cast<size_t>(live));
    for (size_t i = 0; i < slots.size(); ++i)
      if (slots[i]) out.emplace_back(static_cast<uint32_t>(i));
    return out;
  }
};

}  // namespace tarnel_ir
