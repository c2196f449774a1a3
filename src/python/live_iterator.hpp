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

#include <fmt/format.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstddef>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <typeinfo>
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

/// Registers the Python class of iterator `It` on first use, as pybind11 does for its own.
template <class It, class Next>
void register_once(Next&& next) {
  if (py::detail::get_type_info(typeid(It))) return;
  py::classh<It>(py::handle(), "iterator", py::module_local())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", std::forward<Next>(next));
}

/// Iterator over copies of the keys of `map`.
template <class Map>
py::typing::Iterator<typename Map::key_type> keys(const Map& map, const char* owner) {
  using It = KeyIterator<Map>;
  register_once<It>([](It& it) {
    std::optional<typename Map::key_type> key;
    it.step(key);
    return std::move(*key);
  });
  return py::typing::Iterator<typename Map::key_type>(py::cast(It(map, owner)));
}

/// Iterator over the values of `map`, each read at its step.
template <class Map>
py::typing::Iterator<typename Map::mapped_type> values(const Map& map, const char* owner) {
  using It = ValueIterator<Map>;
  register_once<It>([](It& it) {
    std::optional<typename Map::key_type> key;
    return it.step(key)->second;
  });
  return py::typing::Iterator<typename Map::mapped_type>(py::cast(It(map, owner)));
}

/// Iterator over (key copy, value) tuples of `map`.
template <class Map>
py::typing::Iterator<std::pair<typename Map::key_type, typename Map::mapped_type>> items(const Map& map,
                                                                                         const char* owner) {
  using It = ItemIterator<Map>;
  using Item = std::pair<typename Map::key_type, typename Map::mapped_type>;
  register_once<It>([](It& it) {
    std::optional<typename Map::key_type> key;
    const auto entry = it.step(key);
    return Item(std::move(*key), entry->second);
  });
  return py::typing::Iterator<Item>(py::cast(It(map, owner)));
}

/// Iterator over copies of the elements of `list`.
template <class Vector>
py::typing::Iterator<typename Vector::value_type> elements(const Vector& list) {
  using It = ListIterator<Vector>;
  register_once<It>([](It& it) -> typename Vector::value_type {
    if (it.done || it.next >= it.list->size()) {
      it.done = true;
      throw py::stop_iteration();
    }
    return (*it.list)[it.next++];
  });
  return py::typing::Iterator<typename Vector::value_type>(py::cast(It{&list}));
}

}  // namespace live_iterator
