// CowList<T>: a list with the interface of std::vector that shares its elements with every copy
// until one of them changes (copy on write, per list and per element). Copying a CowList copies
// a pointer. The first changing call on a copy whose elements are shared copies the list of
// element pointers (no element); changing an element through a non-const reference copies that
// element alone, if another list still holds it. The household state's top-level lists are
// CowLists, so that a published state, the snapshots taken of it and the next writer's draft
// share every list and every record the writer does not change.
//
// Every non-const access counts as a change, whether or not it changes anything: calling
// begin() on a non-const list detaches the list, and dereferencing a non-const iterator detaches
// its element. Writers that only read a list inside an Update read it through a const reference
// (and replace an element with set()); the store hands a detached list back to the published
// one when its elements came out equal (see Store::Update), so a read through a non-const
// reference costs copies but never a save.
//
// Thread-safety: a const CowList may be read from any number of threads, also while copies of it
// are changed elsewhere; a non-const one belongs to one thread at a time, like a vector.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace orvane {

template <class T>
class CowList {
  using Slot = std::shared_ptr<T>;
  using Slots = std::vector<Slot>;

  // Element i of a list owned by this one, copied first when another list holds it too. A slot
  // whose use_count() is 1 cannot gain a holder under us: only this list could hand it out. The
  // fence orders our writes after the reads of a holder that let go on another thread.
  static T& ownElement(Slot& slot) {
    if (slot.use_count() != 1)
      slot = std::make_shared<T>(std::as_const(*slot));
    else
      std::atomic_thread_fence(std::memory_order_acquire);
    return *slot;
  }

 public:
  class iterator;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    explicit const_iterator(typename Slots::const_iterator it) : it_(it) {}
    reference operator*() const { return **it_; }
    pointer operator->() const { return it_->get(); }
    reference operator[](difference_type n) const { return *it_[n]; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(it_++); }
    const_iterator& operator--() {
      --it_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(it_--); }
    const_iterator& operator+=(difference_type n) {
      it_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      it_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return a.it_ - b.it_;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.it_ == b.it_;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.it_ <=> b.it_;
    }

   private:
    friend class CowList;
    typename Slots::const_iterator it_;
  };

  // Dereferencing detaches the element (see above).
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    iterator() = default;
    explicit iterator(typename Slots::iterator it) : it_(it) {}
    reference operator*() const { return ownElement(*it_); }
    pointer operator->() const { return &ownElement(*it_); }
    reference operator[](difference_type n) const { return ownElement(it_[n]); }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    iterator operator++(int) { return iterator(it_++); }
    iterator& operator--() {
      --it_;
      return *this;
    }
    iterator operator--(int) { return iterator(it_--); }
    iterator& operator+=(difference_type n) {
      it_ += n;
      return *this;
    }
    iterator& operator-=(difference_type n) {
      it_ -= n;
      return *this;
    }
    friend iterator operator+(iterator a, difference_type n) { return a += n; }
    friend iterator operator+(difference_type n, iterator a) { return a += n; }
    friend iterator operator-(iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const iterator& a, const iterator& b) { return a.it_ - b.it_; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.it_ == b.it_; }
    friend auto operator<=>(const iterator& a, const iterator& b) { return a.it_ <=> b.it_; }
    operator const_iterator() const {  // NOLINT(google-explicit-constructor): as a vector's
      return const_iterator(typename Slots::const_iterator(it_));
    }

   private:
    friend class CowList;
    typename Slots::iterator it_;
  };

  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;

  CowList() = default;
  CowList(std::vector<T> items) {  // NOLINT(google-explicit-constructor): reads as a vector
    if (items.empty()) return;
    items_ = std::make_shared<Slots>();
    items_->reserve(items.size());
    for (auto& item : items) items_->push_back(std::make_shared<T>(std::move(item)));
  }
  CowList(std::initializer_list<T> items) : CowList(std::vector<T>(items)) {}
  template <class It>
  CowList(It first, It last) : CowList(std::vector<T>(first, last)) {}

  CowList& operator=(std::vector<T> items) { return *this = CowList(std::move(items)); }
  CowList& operator=(std::initializer_list<T> items) { return *this = std::vector<T>(items); }

  // ---- reading: never copies ----
  const_iterator begin() const { return const_iterator(slots().begin()); }
  const_iterator end() const { return const_iterator(slots().end()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  size_type size() const { return items_ ? items_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](size_type i) const { return *(*items_)[i]; }
  const T& at(size_type i) const { return *slots().at(i); }
  const T& front() const { return *items_->front(); }
  const T& back() const { return *items_->back(); }
  // A plain copy of the elements.
  std::vector<T> toVector() const { return std::vector<T>(begin(), end()); }

  // Whether both lists share their elements (then they are equal without a comparison).
  bool sharesWith(const CowList& other) const { return items_ == other.items_; }
  // Whether element i of this list is element j of `other` (then they are equal).
  bool sharesElement(size_type i, const CowList& other, size_type j) const {
    return (*items_)[i] == (*other.items_)[j];
  }
  // The list's identity and element i's, for keeping them alive with a record of them.
  std::shared_ptr<const void> share() const { return items_; }
  std::shared_ptr<const void> shareElement(size_type i) const { return (*items_)[i]; }

  friend bool operator==(const CowList& a, const CowList& b) {
    if (a.sharesWith(b)) return true;
    if (a.size() != b.size()) return false;
    for (size_type i = 0; i < a.size(); ++i) {
      if (!a.sharesElement(i, b, i) && !(a[i] == b[i])) return false;
    }
    return true;
  }
  friend bool operator==(const CowList& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

  // ---- changing: copies the list of elements first when it is shared ----
  iterator begin() { return iterator(own().begin()); }
  iterator end() { return iterator(own().end()); }
  T& operator[](size_type i) { return ownElement(own()[i]); }
  T& at(size_type i) { return ownElement(own().at(i)); }
  T& front() { return ownElement(own().front()); }
  T& back() { return ownElement(own().back()); }
  // Replaces element i without copying the old one first.
  void set(size_type i, T value) { own()[i] = std::make_shared<T>(std::move(value)); }

  void push_back(const T& v) { own().push_back(std::make_shared<T>(v)); }
  void push_back(T&& v) { own().push_back(std::make_shared<T>(std::move(v))); }
  template <class... A>
  T& emplace_back(A&&... args) {
    return *own().emplace_back(std::make_shared<T>(std::forward<A>(args)...));
  }
  iterator insert(const_iterator at, T v) {
    const auto offset = at.it_ - slots().begin();
    Slots& s = own();
    return iterator(s.insert(s.begin() + offset, std::make_shared<T>(std::move(v))));
  }
  template <class It>
  iterator insert(const_iterator at, It first, It last) {
    const auto offset = at.it_ - slots().begin();
    Slots fresh;
    for (; first != last; ++first) fresh.push_back(std::make_shared<T>(*first));
    Slots& s = own();
    return iterator(s.insert(s.begin() + offset, std::make_move_iterator(fresh.begin()),
                             std::make_move_iterator(fresh.end())));
  }
  iterator erase(const_iterator at) { return erase(at, at + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const auto from = first.it_ - slots().begin();
    const auto to = last.it_ - slots().begin();
    Slots& s = own();
    return iterator(s.erase(s.begin() + from, s.begin() + to));
  }
  void pop_back() { own().pop_back(); }
  void clear() { items_.reset(); }
  void reserve(size_type n) { own().reserve(n); }
  void resize(size_type n) {
    if (n == size()) return;
    Slots& s = own();
    if (n < s.size()) {
      s.resize(n);
      return;
    }
    while (s.size() < n) s.push_back(std::make_shared<T>());
  }
  void swap(CowList& other) noexcept { items_.swap(other.items_); }

  // Removes the elements for which pred holds; a list in which none does is left shared.
  template <class Pred>
  size_type eraseIf(Pred pred) {
    const auto hit = [&](const Slot& slot) { return pred(std::as_const(*slot)); };
    if (std::none_of(slots().begin(), slots().end(), hit)) return 0;
    Slots& s = own();
    const auto kept = std::remove_if(s.begin(), s.end(), hit);
    const auto removed = static_cast<size_type>(s.end() - kept);
    s.erase(kept, s.end());
    return removed;
  }

 private:
  const Slots& slots() const { return items_ ? *items_ : none(); }
  static const Slots& none() {
    static const Slots empty;
    return empty;
  }
  // The list of elements, copied first unless this list is its only holder (the elements stay
  // shared).
  Slots& own() {
    if (!items_) {
      items_ = std::make_shared<Slots>();
    } else if (items_.use_count() != 1) {
      items_ = std::make_shared<Slots>(*items_);
    } else {
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *items_;
  }

  std::shared_ptr<Slots> items_;  // null: empty
};

// Removes the elements for which pred holds (as std::erase_if does for a vector); a list in
// which none does is left shared. Returns how many went.
template <class T, class Pred>
std::size_t erase_if(CowList<T>& list, Pred pred) {
  return list.eraseIf(pred);
}

}  // namespace orvane
