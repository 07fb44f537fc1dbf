// Grafana data frames: a named frame of ordered, equally long fields, each a
// typed column with a name and labels, plus frame metadata (type, type version,
// notices).
//
// Columns are contiguous typed vectors, with a validity bitmap when the field is
// nullable, so that builders can append millions of values or fill cells by row
// index without allocating per value. Fixed-width values and the bitmaps are kept
// in Arrow's layout, which lets the encoder copy them in one piece.
//
// Using a value type that does not match the field's type is a programming
// error: a type outside the element types does not compile, a mismatch at run
// time throws std::bad_variant_access; a null for a non-nullable field throws
// std::logic_error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace grafana {

// Element types. Time holds instants as int64 nanoseconds since the Unix epoch.
enum class FieldType : uint8_t { Time, String, Bool, Int32, Int64, UInt32, UInt64, Float32, Float64 };

std::string_view fieldTypeName(FieldType type);  // "time", "string", "bool", "int32", ...

// Labels of a field, kept sorted by key.
using Labels = std::map<std::string, std::string, std::less<>>;

// Bits packed least significant first, Arrow's bitmap layout. Bits past size()
// are always zero.
class BitVector {
 public:
  size_t size() const { return size_; }
  bool get(size_t i) const { return (bytes_[i >> 3] >> (i & 7)) & 1; }
  void set(size_t i, bool bit);
  void pushBack(bool bit);
  void resize(size_t n, bool bit = false);
  void reserve(size_t n) { bytes_.reserve((n + 7) / 8); }
  size_t countZeros() const;
  std::span<const uint8_t> bytes() const { return {bytes_.data(), (size_ + 7) / 8}; }

 private:
  std::vector<uint8_t> bytes_;
  size_t size_ = 0;
};

// The bytes of a fixed-width column. Small buffers come from malloc; from
// 2 MiB on they are mapped pages, zero from the kernel and advised as huge
// pages: a column grown to a million rows by resize() writes no zeros of its
// own and takes a page fault per 2 MiB instead of one per 4 KiB.
class ColumnBuffer {
 public:
  ColumnBuffer() = default;
  ColumnBuffer(ColumnBuffer&& other) noexcept { swap(other); }
  ColumnBuffer& operator=(ColumnBuffer&& other) noexcept {
    ColumnBuffer(std::move(other)).swap(*this);
    return *this;
  }
  ~ColumnBuffer();

  std::byte* data() const { return data_; }
  size_t capacity() const { return capacity_; }
  // Grows to hold at least `bytes`, keeping the first `keep`; throws std::bad_alloc.
  void grow(size_t bytes, size_t keep);
  // Makes bytes [from, to) zero, writing only those that may not be.
  void zero(size_t from, size_t to);
  // Bytes below `end` may have been written (the column shrank from there).
  void written(size_t end) { clean_ = std::max(clean_, end); }

 private:
  void swap(ColumnBuffer& other) noexcept;

  std::byte* data_ = nullptr;
  size_t capacity_ = 0;
  // Bytes from max(clean_, the column's size) to capacity_ are zero.
  size_t clean_ = 0;
  bool mapped_ = false;
};

// Fixed-width values in one buffer.
template <class T>
class FixedColumn {
 public:
  FixedColumn() = default;
  FixedColumn(const FixedColumn& other) { *this = other; }
  FixedColumn(FixedColumn&& other) noexcept : buffer_(std::move(other.buffer_)), size_(std::exchange(other.size_, 0)) {}
  FixedColumn& operator=(const FixedColumn& other) {
    if (this == &other) return *this;
    resize(0);
    reserve(other.size_);
    if (other.size_) std::memcpy(buffer_.data(), other.buffer_.data(), other.size_ * sizeof(T));
    size_ = other.size_;
    return *this;
  }
  FixedColumn& operator=(FixedColumn&& other) noexcept {
    buffer_ = std::move(other.buffer_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  size_t size() const { return size_; }
  T get(size_t i) const { return values()[i]; }
  void set(size_t i, T v) { values()[i] = v; }
  void pushBack(T v) {
    if (size_ == capacity()) buffer_.grow(std::max<size_t>(16, 2 * size_) * sizeof(T), size_ * sizeof(T));
    values()[size_++] = v;
  }
  void resize(size_t n) {  // new values are zero
    if (n > size_) {
      reserve(n);
      buffer_.zero(size_ * sizeof(T), n * sizeof(T));
    } else {
      buffer_.written(size_ * sizeof(T));
    }
    size_ = n;
  }
  void reserve(size_t n) {
    if (n > capacity()) buffer_.grow(n * sizeof(T), size_ * sizeof(T));
  }
  std::span<const T> data() const { return {values(), size_}; }
  T* mutableData() { return values(); }

 private:
  T* values() const { return reinterpret_cast<T*>(buffer_.data()); }
  size_t capacity() const { return buffer_.capacity() / sizeof(T); }

  ColumnBuffer buffer_;
  size_t size_ = 0;
};

// Strings as one character buffer plus, per row, where its text lies in it. Rows
// can be set in any order: a new text is appended to the buffer, so overwriting a
// row leaves its old text behind as unused bytes.
class StringColumn {
 public:
  struct Ref {
    uint32_t begin = 0;
    uint32_t size = 0;
  };

  size_t size() const { return refs_.size(); }
  std::string_view get(size_t i) const { return {chars_.data() + refs_[i].begin, refs_[i].size}; }
  void set(size_t i, std::string_view s) { refs_[i] = store(s); }
  void pushBack(std::string_view s) { refs_.push_back(store(s)); }
  void resize(size_t n) { refs_.resize(n); }
  void reserve(size_t n) { refs_.reserve(n); }
  std::span<const Ref> refs() const { return refs_; }
  const std::string& chars() const { return chars_; }
  // Row rows[i] takes dense's text i; dense's characters are taken over
  // whole when this column holds none yet.
  void fillRows(StringColumn&& dense, std::span<const uint32_t> rows);

 private:
  Ref store(std::string_view s);  // throws std::length_error past 4 GiB

  std::vector<Ref> refs_;
  std::string chars_;
};

template <class T>
concept FieldValue = std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint32_t> ||
    std::is_same_v<T, uint64_t> || std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, bool> ||
    std::is_convertible_v<const T&, std::string_view>;

class Field {
 public:
  // Time and Int64 share the int64_t column; the type tells them apart.
  using Values = std::variant<FixedColumn<int64_t>, FixedColumn<int32_t>, FixedColumn<uint32_t>, FixedColumn<uint64_t>,
                              FixedColumn<float>, FixedColumn<double>, BitVector, StringColumn>;

  Field(std::string name, FieldType type, bool nullable = false, Labels labels = {});

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  const Labels& labels() const { return labels_; }
  Labels& labels() { return labels_; }
  FieldType type() const { return type_; }
  bool nullable() const { return nullable_; }

  size_t size() const;
  void reserve(size_t rows);
  // Grows with nulls (or zero / empty text when not nullable), or truncates.
  void resize(size_t rows);

  // Values go in as the field's element type: int64_t for Time and Int64, any
  // string-like value for String, bool, int32_t, uint32_t, uint64_t, float, double.
  template <FieldValue T>
  void append(const T& value) {
    column<T>().pushBack(value);
    if (nullable_) validity_.pushBack(true);
  }
  void appendNull();

  template <FieldValue T>
  void set(size_t row, const T& value) {
    column<T>().set(row, value);
    if (nullable_) validity_.set(row, true);
  }
  void setNull(size_t row);

  // Moves the values of `dense`, a non-nullable field of the same element
  // type, into this nullable field: value i into row rows[i], marked
  // present; other rows stay as they are. `rows` ascend. An empty `rows`
  // with as many values as this field has rows means row i takes value i
  // (the columns are then moved, not copied). For builders that place
  // whole runs of values at once.
  void fillRows(Field&& dense, std::span<const uint32_t> rows);

  bool isNull(size_t row) const { return nullable_ && !validity_.get(row); }
  // The value of a row, T as for append (std::string_view for strings); a null
  // row reads as zero, false or the empty text.
  template <FieldValue T>
  auto get(size_t row) const {
    return column<T>(values_).get(row);
  }

  // Raw storage, for encoders.
  const Values& values() const { return values_; }
  const BitVector& validity() const { return validity_; }  // empty unless nullable
  size_t nullCount() const { return nullable_ ? validity_.countZeros() : 0; }

 private:
  // The column for values of type T; throws std::bad_variant_access when the
  // field holds another type.
  template <class T, class V>
  static auto& column(V& values) {
    if constexpr (std::is_same_v<T, bool>)
      return std::get<BitVector>(values);
    else if constexpr (std::is_arithmetic_v<T>)
      return std::get<FixedColumn<T>>(values);
    else
      return std::get<StringColumn>(values);
  }
  template <class T>
  auto& column() {
    return column<T>(values_);
  }

  std::string name_;
  Labels labels_;
  FieldType type_;
  bool nullable_;
  Values values_;
  BitVector validity_;
};

enum class NoticeSeverity : uint8_t { Info, Warning, Error };

struct Notice {
  NoticeSeverity severity = NoticeSeverity::Info;
  std::string text;
};

struct TypeVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
};

struct FrameMeta {
  std::string type;  // e.g. "timeseries-wide"; empty = unset
  TypeVersion typeVersion;
  std::vector<Notice> notices;
};

// The bound of one QueryData answer's frames, well under the 2 GB that
// protobuf can serialise: past that, gRPC aborts the process.
inline constexpr size_t kMaxResponseFrameBytes = size_t{1} << 30;

struct Frame {
  std::string name;
  std::string refId;
  std::vector<Field> fields;
  std::optional<FrameMeta> meta;
};

}  // namespace grafana
