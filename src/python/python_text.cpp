#include "python_text.hpp"

#include "entry_guard.hpp"
#include "runtime/memory.hpp"
#include "runtime/text.hpp"

#include <cstddef>
#include <stdexcept>
#include <utility>

namespace python_text {
namespace {

// fmt writes into these buffers by chunks, as into its own (its counting buffer works this way).

/// A text's size in bytes and in characters, whether it is all ASCII, and its first `kept` bytes.
class Measure final : public fmt::detail::buffer<char> {
 public:
  static constexpr std::size_t kept = 4096;
  Measure() noexcept : fmt::detail::buffer<char>(start_, 0, kept) {}

  /// Counts in what was written last; true when the text is kept whole.
  bool finish() noexcept {
    take();
    return !past_start_;
  }

  std::size_t bytes() const noexcept { return bytes_; }
  std::size_t characters() const noexcept { return characters_; }
  bool ascii() const noexcept { return ascii_; }
  const char* start() const noexcept { return start_; }

 protected:
  void grow(std::size_t) override {
    take();
    // Past its start, the text is only counted, in a chunk used again and again.
    past_start_ = true;
    set(chunk_, sizeof chunk_);
    clear();
  }

 private:
  void take() noexcept {
    unsigned char high = 0;
    for (const char c : *this) {
      const auto byte = static_cast<unsigned char>(c);
      high |= byte;
      characters_ += (byte & 0xC0) != 0x80;
    }
    ascii_ = ascii_ && high < 0x80;
    bytes_ += size();
  }

  char start_[kept];
  char chunk_[1024];
  bool past_start_ = false;
  std::size_t bytes_ = 0;
  std::size_t characters_ = 0;
  bool ascii_ = true;
};

/// Where a measured text is written again: `size` bytes at `data`, never written past.
class Fill final : public fmt::detail::buffer<char> {
 public:
  Fill(char* data, std::size_t size) noexcept : fmt::detail::buffer<char>(data, 0, size), size_(size) {}

  /// Whether the text filled the bytes exactly, as it measured.
  bool exact() const noexcept { return !overflow_ && size() == size_; }

 protected:
  void grow(std::size_t) override {
    overflow_ = true;
    set(spill_, sizeof spill_);
    clear();
  }

 private:
  std::size_t size_;
  bool overflow_ = false;
  char spill_[64];
};

py::str decoded(const char* data, std::size_t size) {
  return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), nullptr));
}

py::str decoded_or_raised(const char* data, std::size_t size) {
  py::str made = decoded(data, size);
  if (!made) throw py::error_already_set();
  return made;
}

}  // namespace

py::str text(const Write& write, const std::function<std::string()>& name) {
  if (entry_guard::text_in_message()) {
    ShownText shown;
    write(shown.out());
    const std::string text = shown.text();
    return decoded_or_raised(text.data(), text.size());
  }
  Measure measure;
  write(fmt::appender(measure));
  if (measure.finish()) return decoded_or_raised(measure.start(), measure.bytes());
  const std::size_t size = measure.bytes();
  // A str of ASCII characters holds one byte for each; another holds up to four, and is decoded
  // from the UTF-8 text, which it is made beside.
  const double bytes = measure.ascii() ? static_cast<double>(size) + sizeof(PyASCIIObject) + 1
                                       : static_cast<double>(size) + 4.0 * static_cast<double>(measure.characters() + 1) +
                                             sizeof(PyCompactUnicodeObject);
  const auto what = [&] { return "the text of " + name(); };
  const auto sizes = [&] { return memory_count(static_cast<double>(measure.characters())) + " characters"; };
  check_memory(bytes, [&] { return std::pair{what(), sizes()}; });
  // What the check could not see (the interpreter's own pools) ends the same way.
  const auto ran_out = [&] {
    PyErr_Clear();
    throw_memory_limit(bytes, what(), sizes());
  };
  const auto fill = [&](char* data) {
    Fill into(data, size);
    write(fmt::appender(into));
    if (!into.exact()) throw std::runtime_error(what() + " changed as it was written");
  };
  if (!measure.ascii()) {
    std::string utf8;
    naming_failures([&] { utf8.resize(size); }, ran_out);
    fill(utf8.data());
    py::str made = decoded(utf8.data(), size);
    if (!made && !PyErr_ExceptionMatches(PyExc_MemoryError)) throw py::error_already_set();
    if (!made) ran_out();
    return made;
  }
  // Written in place into a new str, whose bytes are its own until it is handed out.
  auto made = py::reinterpret_steal<py::str>(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
  if (!made) ran_out();
  fill(reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(made.ptr())));
  return made;
}

}  // namespace python_text
