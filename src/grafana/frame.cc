/*
 * Stores the columns of a data frame. A Field pairs one typed column with a validity bitmap, which
 * it maintains only when it is nullable; the two must have the same length, so calls that change
 * the row count change both. Fixed-size values, packed bits and strings each have their own column
 * type, and Field reaches the right one through a variant chosen by its type. ColumnBuffer
 * supplies raw memory, from malloc when small and from mmap when large, and remembers which part
 * may hold something other than zero.
 */
#include "grafana/frame.h"

#include <bit>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

namespace grafana {

std::string_view fieldTypeName(FieldType type) {
  switch (type) {
    case FieldType::Time: return "time";
    case FieldType::String: return "string";
    case FieldType::Bool: return "bool";
    case FieldType::Int32: return "int32";
    case FieldType::Int64: return "int64";
    case FieldType::UInt32: return "uint32";
    case FieldType::UInt64: return "uint64";
    case FieldType::Float32: return "float32";
    case FieldType::Float64: return "float64";
  }
  return "unknown";
}

namespace {

// Whole huge pages: the kernel then also aligns the mapping to them.
constexpr size_t kHugePage = size_t{2} << 20;
// Requests below 2 MiB use malloc, those from 2 MiB up a mapping.
constexpr size_t kMapFrom = kHugePage;

}  // namespace

ColumnBuffer::~ColumnBuffer() {
  if (mapped_)
    munmap(data_, capacity_);
  else
    std::free(data_);
}

// All four members travel together: mapped_ decides between munmap and free, and munmap needs the
// matching capacity_.
void ColumnBuffer::swap(ColumnBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(capacity_, other.capacity_);
  std::swap(clean_, other.clean_);
  std::swap(mapped_, other.mapped_);
}

// Makes room for at least the given bytes and preserves the first keep bytes, which must lie
// within the old block. It never shrinks. On failure it throws before any member has changed, so
// the old block stays usable.
void ColumnBuffer::grow(size_t bytes, size_t keep) {
  if (bytes <= capacity_) return;
  // A mapped buffer cannot come this way: it already holds at least 2 MiB, and the request is
  // larger than that.
  if (bytes < kMapFrom) {
    auto* p = static_cast<std::byte*>(std::malloc(bytes));
    if (!p) throw std::bad_alloc();
    if (keep) std::memcpy(p, data_, keep);
    std::free(data_);
    data_ = p;
    capacity_ = clean_ = bytes;  // nothing known to be zero
    return;
  }
  // Rounds up to whole huge pages: 3 MiB becomes 4 MiB, while exactly 2 MiB stays.
  bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p;
  if (mapped_) {
    // The old pages move with the mapping; the new ones are zero.
    p = mremap(data_, capacity_, bytes, MREMAP_MAYMOVE);
  } else {
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      if (keep) std::memcpy(p, data_, keep);
      std::free(data_);
      // A fresh mapping reads as zero, so only the copied bytes may be nonzero.
      clean_ = keep;
    }
  }
  if (p == MAP_FAILED) throw std::bad_alloc();
  madvise(p, bytes, MADV_HUGEPAGE);  // advice only: without huge pages it is 4 KiB ones
  data_ = static_cast<std::byte*>(p);
  capacity_ = bytes;
  mapped_ = true;
}

// Bytes from clean_ upward count as zero already and are skipped, which also avoids touching fresh
// pages. With clean_ at 100, a call for 80 to 4096 clears only 80 to 99.
void ColumnBuffer::zero(size_t from, size_t to) {
  to = std::min(to, clean_);
  if (from < to) std::memset(data_ + from, 0, to - from);
}

// Bits are packed lowest first: bit 10 lies in byte 1 under mask 4. There is no range check, so i
// must be below the size.
void BitVector::set(size_t i, bool bit) {
  uint8_t mask = uint8_t(1u << (i & 7));
  if (bit)
    bytes_[i >> 3] |= mask;
  else
    bytes_[i >> 3] &= uint8_t(~mask);
}

void BitVector::pushBack(bool bit) {
  // Every eighth bit starts a new zero byte, so a false bit needs no write of its own.
  if ((size_ & 7) == 0) bytes_.push_back(0);
  ++size_;
  if (bit) bytes_[(size_ - 1) >> 3] |= uint8_t(1u << ((size_ - 1) & 7));
}

// Growing from 3 to 10 bits with true appends one 0xFF byte, sets bits 3 to 7 of the old byte one
// by one, then masks the last byte with 3 to keep only bits 8 and 9. Existing bits are left as
// they are.
void BitVector::resize(size_t n, bool bit) {
  size_t old = size_;
  bytes_.resize((n + 7) / 8, bit ? 0xFF : 0x00);
  size_ = n;
  if (n > old && (old & 7) != 0) {
    // Bits of the old last byte past the old size are zero; fill them too.
    for (size_t i = old; i < n && (i & 7) != 0; ++i) set(i, bit);
  }
  if ((n & 7) != 0) bytes_.back() &= uint8_t((1u << (n & 7)) - 1);  // keep the tail zero
}

size_t BitVector::countZeros() const {
  size_t ones = 0;
  for (uint8_t b : bytes_) ones += std::popcount(b);
  // Right only while the unused bits of the last byte are zero, since the popcount takes in whole
  // bytes.
  return size_ - ones;
}

StringColumn::Ref StringColumn::store(std::string_view s) {
  // Refs address the buffer with 32 bits; Arrow's own offsets stop at 2 GiB anyway.
  if (s.size() > std::numeric_limits<uint32_t>::max() - chars_.size())
    throw std::length_error("string column exceeds 4 GiB");
  // The offset has to be taken before the append moves the end of the buffer.
  Ref ref{uint32_t(chars_.size()), uint32_t(s.size())};
  chars_.append(s);
  return ref;
}

// Puts dense row i into row rows[i]. With no characters stored here yet, the dense buffer is taken
// over whole and its refs stay valid unchanged; otherwise each string is copied in, as its offsets
// refer to another buffer.
void StringColumn::fillRows(StringColumn&& dense, std::span<const uint32_t> rows) {
  if (chars_.empty()) {
    chars_ = std::move(dense.chars_);
    for (size_t i = 0; i < rows.size(); ++i) refs_[rows[i]] = dense.refs_[i];
  } else {
    for (size_t i = 0; i < rows.size(); ++i) set(rows[i], dense.get(i));
  }
}

namespace {

Field::Values emptyValues(FieldType type) {
  switch (type) {
    case FieldType::Time:
    case FieldType::Int64: return FixedColumn<int64_t>();
    case FieldType::String: return StringColumn();
    case FieldType::Bool: return BitVector();
    case FieldType::Int32: return FixedColumn<int32_t>();
    case FieldType::UInt32: return FixedColumn<uint32_t>();
    case FieldType::UInt64: return FixedColumn<uint64_t>();
    case FieldType::Float32: return FixedColumn<float>();
    case FieldType::Float64: return FixedColumn<double>();
  }
  throw std::invalid_argument("unknown field type");
}

}  // namespace

Field::Field(std::string name, FieldType type, bool nullable, Labels labels)
    : name_(std::move(name)),
      labels_(std::move(labels)),
      type_(type),
      nullable_(nullable),
      values_(emptyValues(type)) {}

size_t Field::size() const {
  return std::visit([](const auto& column) { return column.size(); }, values_);
}

void Field::reserve(size_t rows) {
  std::visit([rows](auto& column) { column.reserve(rows); }, values_);
  if (nullable_) validity_.reserve(rows);
}

void Field::resize(size_t rows) {
  std::visit([rows](auto& column) { column.resize(rows); }, values_);
  // Rows added to a nullable field start as null.
  if (nullable_) validity_.resize(rows, false);
}

void Field::appendNull() {
  if (!nullable_) throw std::logic_error("null appended to non-nullable field " + name_);
  // A null still takes up a slot in the column, which keeps row numbers the same in values and
  // validity.
  std::visit([](auto& column) { column.resize(column.size() + 1); }, values_);
  validity_.pushBack(false);
}

void Field::setNull(size_t row) {
  if (!nullable_) throw std::logic_error("null set in non-nullable field " + name_);
  // Clear the value too, so a null row reads as zero and costs no string bytes.
  std::visit(
      [row](auto& column) {
        using C = std::decay_t<decltype(column)>;
        if constexpr (std::is_same_v<C, StringColumn>)
          column.set(row, std::string_view());
        else if constexpr (std::is_same_v<C, BitVector>)
          column.set(row, false);
        else
          column.set(row, {});
      },
      values_);
  validity_.set(row, false);
}

// Spreads a dense, non-nullable field over the given rows and marks them valid; rows not listed
// keep what they had. With rows {0, 2}, dense values 0 and 1 land in rows 0 and 2. An empty list
// with equal sizes means that no row is missing, so the column is moved over whole.
void Field::fillRows(Field&& dense, std::span<const uint32_t> rows) {
  if (!nullable_ || dense.nullable_ || dense.type_ != type_)
    throw std::logic_error("fillRows needs a nullable field and a dense one of its type: " + name_);
  if (rows.empty() && dense.size() == size()) {
    values_ = std::move(dense.values_);
    // Emptied first because resize leaves existing bits alone, and old nulls would otherwise
    // remain.
    validity_.resize(0);
    validity_.resize(size(), true);
    return;
  }
  std::visit(
      [&](auto& column) {
        using C = std::decay_t<decltype(column)>;
        // Equal field types imply the same column type, so this get cannot throw.
        auto& from = std::get<C>(dense.values_);
        if constexpr (std::is_same_v<C, StringColumn>) {
          column.fillRows(std::move(from), rows);
        } else if constexpr (std::is_same_v<C, BitVector>) {
          for (size_t i = 0; i < rows.size(); ++i) column.set(rows[i], from.get(i));
        } else {
          auto* to = column.mutableData();
          for (size_t i = 0; i < rows.size(); ++i) to[rows[i]] = from.get(i);
        }
      },
      values_);
  for (uint32_t row : rows) validity_.set(row, true);
}

}  // namespace grafana
