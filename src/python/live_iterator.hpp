#pragma once

// Python iterators over the containers that Python code may change while it walks them: the hash
// maps of BSCount, BSDistribution and SVDistribution, and the BSSamples list.
//
// pybind11's own iterators hold a raw std iterator. Erasing its entry, replacing the whole map
// (an in-place product) or growing a vector frees what it points to, and the next step reads
// freed memory. These iterators never keep a position across a step that Python could interleave:
// - a map iterator holds a copy of the key it yields next and finds it again at each step; when the
//   size or the bucket array changed, or that key is gone, it raises RuntimeError, as Python's dict
//   does ("<class> changed size during iteration", "<class> keys changed during iteration");
// - a list iterator holds an index and reads the live list, as Python's list iterator does.
// Each step hands out a copy: Python can never reach a key stored in a table.
// Bind the calls that make them with py::keep_alive<0, 1>(), so the container outlives them.
//
// Beside them, range iterators walk what Python cannot change (an Annotation, an FSArray, a source's
// events) as pybind11's make_iterator does, handing out copies.
//
// Every class here is registered once, at import (register_*): made at a first iteration, it could
// meet memory running out, and pybind11 would report that as a RuntimeError, or leave the class
// half-made for good. The iterators and what they yield reach Python through result_cast.

#include <fmt/format.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "result_cast.hpp"

#include <cstddef>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace py = pybind11;

namespace live_iterator {

/// Walks a live hash map by keys: one key copy and one lookup per step.
template <class Map>
class MapCursor {
 public:
  using key_type = typename Map::key_type;
  using const_iterator = typename Map::const_iterator;

  /// Starts at the first entry of `map`; `owner` names the Python class in the error messages.
  MapCursor(const Map& map, const char* owner)
      : map_(&map), owner_(owner), size_(map.size()), buckets_(map.bucket_count()) {
    if (!map.empty()) next_.emplace(map.begin()->first);
  }

  /// The entry of this step, its key moved into `key`; StopIteration at the end, RuntimeError
  /// when the map changed since the iterator was made.
  const_iterator step(std::optional<key_type>& key) {
    if (done_) throw py::stop_iteration();
    if (map_->size() != size_) throw std::runtime_error(fmt::format("{} changed size during iteration", owner_));
    if (!next_) {
      done_ = true;
      throw py::stop_iteration();
    }
    // A rehash keeps the entries but reorders them: going on would revisit or skip some.
    const auto it = map_->bucket_count() == buckets_ ? map_->find(*next_) : map_->end();
    if (it == map_->end()) throw std::runtime_error(fmt::format("{} keys changed during iteration", owner_));
    key.emplace(std::move(*next_));
    const auto after = std::next(it);
    if (after == map_->end())
      next_.reset();
    else
      next_.emplace(after->first);
    return it;
  }

 private:
  const Map* map_;
  const char* owner_;
  std::size_t size_;
  std::size_t buckets_;
  std::optional<key_type> next_;
  bool done_ = false;
};

/// The three walks of a map, distinct types so that each gets its own Python `__next__`.
template <class Map>
struct KeyIterator : MapCursor<Map> {
  using MapCursor<Map>::MapCursor;
};
template <class Map>
struct ValueIterator : MapCursor<Map> {
  using MapCursor<Map>::MapCursor;
};
template <class Map>
struct ItemIterator : MapCursor<Map> {
  using MapCursor<Map>::MapCursor;
};

/// Walks a live vector by index: elements appended during the walk are visited, an index past
/// the end stops it for good.
template <class Vector>
struct ListIterator {
  const Vector* list;
  std::size_t next = 0;
  bool done = false;
};

/// Iterator over [it, end) as pybind11's make_iterator walks it: a step moves on from the item of
/// the step before, only then (so a change that the walk reads, such as a threshold, counts from
/// that step on).
template <class It, class Sentinel>
struct RangeIterator {
  It it;
  Sentinel end;
  bool first_or_done = true;
};

/// Registers iterator class `It`, named "iterator" and no module attribute, like pybind11's own.
template <class It, class Next>
void register_class(Next&& next) {
  py::classh<It>(py::handle(), "iterator", py::module_local())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", std::forward<Next>(next));
}

/// Registers the iterators of keys, values and items of the maps of type `Map`.
template <class Map>
void register_map() {
  register_class<KeyIterator<Map>>([](KeyIterator<Map>& it) {
    std::optional<typename Map::key_type> key;
    it.step(key);
    return result_cast::element(std::move(*key));
  });
  register_class<ValueIterator<Map>>([](ValueIterator<Map>& it) {
    std::optional<typename Map::key_type> key;
    return result_cast::element(typename Map::mapped_type(it.step(key)->second));
  });
  using Item = std::pair<typename Map::key_type, typename Map::mapped_type>;
  register_class<ItemIterator<Map>>([](ItemIterator<Map>& it) {
    std::optional<typename Map::key_type> key;
    const auto entry = it.step(key);
    return result_cast::element(Item(std::move(*key), entry->second));
  });
}

/// Registers the iterator of the elements of the lists of type `Vector`.
template <class Vector>
void register_list() {
  using It = ListIterator<Vector>;
  register_class<It>([](It& it) {
    if (it.done || it.next >= it.list->size()) {
      it.done = true;
      throw py::stop_iteration();
    }
    return result_cast::element(typename Vector::value_type((*it.list)[it.next++]));
  });
}

/// Registers the iterator over ranges [It, Sentinel).
template <class It, class Sentinel = It>
void register_range() {
  using Range = RangeIterator<It, Sentinel>;
  register_class<Range>([](Range& r) {
    if (!r.first_or_done)
      ++r.it;
    else
      r.first_or_done = false;
    if (r.it == r.end) {
      r.first_or_done = true;
      throw py::stop_iteration();
    }
    return result_cast::element(std::decay_t<decltype(*r.it)>(*r.it));
  });
}

/// Iterator over copies of the keys of `map`.
template <class Map>
py::typing::Iterator<typename Map::key_type> keys(const Map& map, const char* owner) {
  return py::typing::Iterator<typename Map::key_type>(py::cast(KeyIterator<Map>(map, owner)));
}

/// Iterator over the values of `map`, each read at its step.
template <class Map>
py::typing::Iterator<typename Map::mapped_type> values(const Map& map, const char* owner) {
  return py::typing::Iterator<typename Map::mapped_type>(py::cast(ValueIterator<Map>(map, owner)));
}

/// Iterator over (key copy, value) tuples of `map`.
template <class Map>
py::typing::Iterator<std::pair<typename Map::key_type, typename Map::mapped_type>> items(const Map& map,
                                                                                         const char* owner) {
  using Item = std::pair<typename Map::key_type, typename Map::mapped_type>;
  return py::typing::Iterator<Item>(py::cast(ItemIterator<Map>(map, owner)));
}

/// Iterator over copies of the elements of `list`.
template <class Vector>
py::typing::Iterator<typename Vector::value_type> elements(const Vector& list) {
  return py::typing::Iterator<typename Vector::value_type>(py::cast(ListIterator<Vector>{&list}));
}

/// Iterator over copies of the items of [it, end); the container must outlive it and stay as it is.
template <class It, class Sentinel>
py::typing::Iterator<std::decay_t<decltype(*std::declval<It&>())>> range(It it, Sentinel end) {
  using Item = std::decay_t<decltype(*it)>;
  return py::typing::Iterator<Item>(py::cast(RangeIterator<It, Sentinel>{std::move(it), std::move(end)}));
}

}  // namespace live_iterator

namespace pybind11::detail {

template <class Map>
class type_caster<live_iterator::KeyIterator<Map>> : public owning_caster<live_iterator::KeyIterator<Map>> {};
template <class Map>
class type_caster<live_iterator::ValueIterator<Map>> : public owning_caster<live_iterator::ValueIterator<Map>> {};
template <class Map>
class type_caster<live_iterator::ItemIterator<Map>> : public owning_caster<live_iterator::ItemIterator<Map>> {};
template <class Vector>
class type_caster<live_iterator::ListIterator<Vector>> : public owning_caster<live_iterator::ListIterator<Vector>> {};
template <class It, class Sentinel>
class type_caster<live_iterator::RangeIterator<It, Sentinel>>
    : public owning_caster<live_iterator::RangeIterator<It, Sentinel>> {};

}  // namespace pybind11::detail
