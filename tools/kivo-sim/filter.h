// The subset of CEL that the service accepts in a list endpoint's "filter":
//   field in ['a','b']      field == 'x'    field != 'x'    field == null
//   field.matches('re')     (RE2, unanchored like CEL's matches)
//   time_field >= timestamp('2024-05-01T00:00:00Z')   (also <=, <, >, ==, !=)
//   a && b    a || b    ( ... )
// String literals are single- or double-quoted with CEL's escapes. Anything
// else is refused with a message, which the endpoint answers with status 400.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "expected.h"
#include "sim_time.h"

namespace kivo::sim {

enum class FieldKind { Text, Time, TextList };

// A field that an endpoint's filter may name; `id` is what the record reads.
struct FieldDef {
  std::string_view name;
  FieldKind kind;
  int id;
};

// One record as the filter sees it. Empty text, an absent time and an empty
// list are what `== null` tests for.
class FilterRecord {
 public:
  virtual ~FilterRecord() = default;
  virtual std::string_view text(int id) const;
  virtual std::optional<Nanos> time(int id) const;
  virtual std::span<const std::string> list(int id) const;
};

class Filter {
 public:
  struct Node;

  // An empty or blank text gives a filter that matches everything.
  static Expected<Filter> compile(std::string_view text, std::span<const FieldDef> fields);

  Filter(Filter&&) noexcept;
  Filter& operator=(Filter&&) noexcept;
  ~Filter();

  bool matches(const FilterRecord& record) const;

 private:
  explicit Filter(std::unique_ptr<Node> root);
  std::unique_ptr<Node> root_;
};

// Reads one CEL string literal body (quotes excluded) with its escapes.
Expected<std::string> unescapeCelString(std::string_view body);

}  // namespace kivo::sim
