// CowList<T>: a list with the interface of std::vector that shares its elements with every copy
// until one of them changes: copying a CowList copies a pointer, and the first changing call on
// a copy whose elements are shared copies them (copy on write). The household state's top-level
// lists are CowLists, so that a published state, the snapshots taken of it and the next writer's
// draft share every list the writer does not change.
//
// Every non-const member counts as a change, whether or not it changes anything: calling begin()
// on a non-const list detaches it. Writers that only read a list inside an Update read it
// through a const reference; the store hands a detached list back to the published one when its
// elements came out equal (see Store::Update), so a read through a non-const reference costs a
// copy but never a save.
//
// Thread-safety: a const CowList may be read from any number of threads, also while copies of it
// are changed elsewhere; a non-const one belongs to one thread at a time, like a vector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace orvane {

template <class T>
class CowList {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  CowList() = default;
  CowList(std::vector<T> items)  // NOLINT(google-explicit-constructor): reads as a vector
      : items_(items.empty() ? nullptr : std::make_shared<std::vector<T>>(std::move(items))) {}
  CowList(std::initializer_list<T> items) : CowList(std::vector<T>(items)) {}
  template <class It>
  CowList(It first, It last) : CowList(std::vector<T>(first, last)) {}

  CowList& operator=(std::vector<T> items) {
    *this = CowList(std::move(items));
    return *this;
  }
  CowList& operator=(std::initializer_list<T> items) { return *this = std::vector<T>(items); }

  // ---- reading: never copies ----
  const std::vector<T>& vector() const { return items_ ? *items_ : none(); }
  operator const std::vector<T>&() const { return vector(); }  // NOLINT: reads as a vector
  const_iterator begin() const { return vector().begin(); }
  const_iterator end() const { return vector().end(); }
  const_iterator cbegin() const { return vector().begin(); }
  const_iterator cend() const { return vector().end(); }
  size_type size() const { return items_ ? items_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](size_type i) const { return (*items_)[i]; }
  const T& at(size_type i) const { return vector().at(i); }
  const T& front() const { return items_->front(); }
  const T& back() const { return items_->back(); }
  size_type capacity() const { return vector().capacity(); }

  // Whether both lists share their elements (then they are equal without a comparison).
  bool sharesWith(const CowList& other) const { return items_ == other.items_; }
  // The shared elements, for keeping them alive with a record of their identity.
  std::shared_ptr<const std::vector<T>> share() const { return items_; }

  friend bool operator==(const CowList& a, const CowList& b) {
    return a.sharesWith(b) || a.vector() == b.vector();
  }
  friend bool operator==(const CowList& a, const std::vector<T>& b) { return a.vector() == b; }

  // ---- changing: copies the elements first when they are shared ----
  std::vector<T>& mutableVector() { return own(); }
  iterator begin() { return own().begin(); }
  iterator end() { return own().end(); }
  T& operator[](size_type i) { return own()[i]; }
  T& at(size_type i) { return own().at(i); }
  T& front() { return own().front(); }
  T& back() { return own().back(); }

  void push_back(const T& v) { own().push_back(v); }
  void push_back(T&& v) { own().push_back(std::move(v)); }
  template <class... A>
  T& emplace_back(A&&... args) {
    return own().emplace_back(std::forward<A>(args)...);
  }
  iterator insert(const_iterator at, const T& v) {
    return insertAt(at, [&](auto& vec, auto pos) { return vec.insert(pos, v); });
  }
  iterator insert(const_iterator at, T&& v) {
    return insertAt(at, [&](auto& vec, auto pos) { return vec.insert(pos, std::move(v)); });
  }
  template <class It>
  iterator insert(const_iterator at, It first, It last) {
    return insertAt(at, [&](auto& vec, auto pos) { return vec.insert(pos, first, last); });
  }
  iterator erase(const_iterator at) {
    return insertAt(at, [](auto& vec, auto pos) { return vec.erase(pos); });
  }
  iterator erase(const_iterator first, const_iterator last) {
    const auto n = last - first;
    return insertAt(first, [n](auto& vec, auto pos) { return vec.erase(pos, pos + n); });
  }
  void pop_back() { own().pop_back(); }
  void clear() { items_.reset(); }
  void reserve(size_type n) { own().reserve(n); }
  void resize(size_type n) {
    if (n != size()) own().resize(n);
  }
  void swap(CowList& other) noexcept { items_.swap(other.items_); }

 private:
  static const std::vector<T>& none() {
    static const std::vector<T> none;
    return none;
  }
  // The elements, copied first unless this list is their only holder. use_count() == 1 cannot
  // change under us: only this list could hand out another reference.
  std::vector<T>& own() {
    if (!items_) {
      items_ = std::make_shared<std::vector<T>>();
    } else if (items_.use_count() != 1) {
      items_ = std::make_shared<std::vector<T>>(*items_);
    }
    return *items_;
  }
  // Runs op on the owned vector at the position of a const iterator into this list, which may
  // point into the shared elements from before the copy.
  template <class Op>
  iterator insertAt(const_iterator at, Op op) {
    const auto offset = at - begin_const();
    std::vector<T>& vec = own();
    return op(vec, vec.begin() + offset);
  }
  const_iterator begin_const() const { return vector().begin(); }

  std::shared_ptr<std::vector<T>> items_;  // null: empty
};

// Removes the elements for which pred holds (as std::erase_if does for a vector); a list in
// which none does is left shared. Returns how many went.
template <class T, class Pred>
std::size_t erase_if(CowList<T>& list, Pred pred) {
  const std::vector<T>& read = list.vector();
  if (std::none_of(read.begin(), read.end(), pred)) return 0;
  return std::erase_if(list.mutableVector(), pred);
}

}  // namespace orvane
