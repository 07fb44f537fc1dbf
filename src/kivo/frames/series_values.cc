#include "kivo/frames/series_values.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "base/go_text.h"
#include "base/rfc3339.h"
#include "kivo/metrics/service_metrics.h"
#include "kivo/records/data_types.h"
#include "kivo/records/page_json.h"

namespace kivo {

namespace od = simdjson::ondemand;

namespace {

using Kind = ChannelDataType;

grafana::FieldType fieldTypeOf(Kind kind) {
  switch (kind) {
    case Kind::Double: return grafana::FieldType::Float64;
    case Kind::Float: return grafana::FieldType::Float32;
    case Kind::Int32: return grafana::FieldType::Int32;
    case Kind::UInt32:
    case Kind::Enum:
    case Kind::BitField: return grafana::FieldType::UInt32;
    case Kind::Bool: return grafana::FieldType::Bool;
    case Kind::String: return grafana::FieldType::String;
    case Kind::Int64: return grafana::FieldType::Int64;
    case Kind::UInt64: return grafana::FieldType::UInt64;
  }
  return grafana::FieldType::String;
}

std::string_view recordOf(Kind kind) {
  switch (kind) {
    case Kind::Double: return "doubleValue";
    case Kind::Float: return "floatValue";
    case Kind::Int32: return "int32Value";
    case Kind::UInt32: return "uint32Value";
    case Kind::Bool: return "boolValue";
    case Kind::String:
    case Kind::Int64:
    case Kind::UInt64: return "stringValue";
    case Kind::Enum: return "enumValue";
    case Kind::BitField: return "bitFieldValue";
  }
  return "";
}

// Go's key matching: exact first, then without regard to case.
bool isKey(od::raw_json_string key, std::string_view name, std::string& scratch) {
  if (key.unsafe_is_equal(name)) return true;
  return base::equalFold(jsonStringText(key.raw(), scratch), name);
}

// Which of two member names a key is (0 or 1; -1: neither). The exact
// spellings are tried first, so that the usual key never needs unescaping.
int whichKey(od::raw_json_string key, std::string_view first, std::string_view second, std::string& scratch) {
  if (key.unsafe_is_equal(first)) return 0;
  if (key.unsafe_is_equal(second)) return 1;
  const std::string_view text = jsonStringText(key.raw(), scratch);
  return base::equalFold(text, first) ? 0 : base::equalFold(text, second) ? 1 : -1;
}

// Go's strconv.ParseInt / ParseUint in base 10, with their error texts.
template <class Int>
base::Status parseDecimal(std::string_view text, Int& out) {
  constexpr bool isSigned = std::is_signed_v<Int>;
  const std::string_view func = isSigned ? "strconv.ParseInt" : "strconv.ParseUint";
  std::string_view digits = text;
  if (isSigned && !digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool allDigits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!allDigits) return base::fail(fmt::format("{}: parsing {}: invalid syntax", func, base::quote(text)));
  // from_chars takes '-' but not '+'.
  const char* begin = text[0] == '+' ? text.data() + 1 : text.data();
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range)
    return base::fail(fmt::format("{}: parsing {}: value out of range", func, base::quote(text)));
  if (ec != std::errc() || end != text.data() + text.size())
    return base::fail(fmt::format("{}: parsing {}: invalid syntax", func, base::quote(text)));
  return {};
}

// Go's strconv.ParseFloat of a JSON number into T: rounded once, straight
// to T's precision; past T's range refused, below it zero or a subnormal.
template <class T>
bool parseGoFloat(std::string_view number, T& out) {
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out);
  if (ec == std::errc()) return end == number.data() + number.size();
  if (ec != std::errc::result_out_of_range) return false;
  // from_chars does not say which way the value left the range; strto* does.
  const std::string text(number);
  const T v = std::is_same_v<T, float> ? std::strtof(text.c_str(), nullptr) : std::strtod(text.c_str(), nullptr);
  if (std::isinf(v)) return false;
  out = v;
  return true;
}

// An enum series' labels by key, the later entry for a key winning, with
// the combined texts made once per series rather than once per point.
class EnumLabels {
 public:
  EnumLabels(const std::vector<queryResponseChannelEnumType>& types, EnumMode mode) {
    for (const auto& t : types) entries_.push_back({t.Key, t.Name, {}});
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    // Keep the last of equal keys.
    std::vector<Entry> unique;
    for (size_t i = 0; i < entries_.size(); ++i)
      if (i + 1 == entries_.size() || entries_[i + 1].key != entries_[i].key) unique.push_back(std::move(entries_[i]));
    entries_ = std::move(unique);
    if (mode == EnumMode::Combined)
      for (auto& e : entries_) e.combined = fmt::format("[{}] {}", e.key, e.label);
  }

  // The text of a key in label or combined mode; the key in decimal when
  // it has no label (written into `digits`).
  std::string_view text(uint32_t key, EnumMode mode, std::array<char, 16>& digits) const {
    auto it =
        std::lower_bound(entries_.begin(), entries_.end(), key, [](const Entry& e, uint32_t k) { return e.key < k; });
    if (it != entries_.end() && it->key == key) return mode == EnumMode::Combined ? it->combined : it->label;
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), key);
    return {digits.data(), size_t(end - digits.data())};
  }

 private:
  struct Entry {
    uint32_t key;
    std::string_view label;
    std::string combined;
  };
  std::vector<Entry> entries_;
};

}  // namespace

grafana::FieldType elementTypeOf(const ChannelDataTypeInfo& type, EnumMode mode) {
  if (type.type == Kind::Enum && mode != EnumMode::Numeric) return grafana::FieldType::String;
  return fieldTypeOf(type.type);
}

// Reads one series' points into a KeyPoints. Per point the value lands in a
// pending slot (a repeated "value" member replaces it, as in Go) and is
// appended once the point's object ends.
class PointReader {
 public:
  // `elements`: for a bit field, the keys of the elements read, sorted by
  // element name; the first one is `out` itself otherwise.
  PointReader(std::span<KeyPoints* const> elements, Kind kind, const queryResponseMetadata& metadata)
      : out_(elements.front()), elements_(elements), kind_(kind), record_(recordOf(kind)) {
    if (kind == Kind::Enum && out_->mode_ != EnumMode::Numeric)
      labels_.emplace(metadata.Channel.EnumTypes, out_->mode_);
  }

  // The series' list, which JSON null leaves empty. A document, not a
  // value: simdjson reads a scalar document (such as null) only through it.
  base::Status read(od::document& values) {
    od::json_type t{};
    if (auto e = values.type().get(t)) return readerError(e);
    if (t == od::json_type::null) return {};
    const std::string_view listRecord = kind_ == Kind::BitField ? "bitFieldElementValues" : record_;
    if (t != od::json_type::array)
      return base::fail(fmt::format("cannot unmarshal {} into value of type []{}", jsonTypeName(t), listRecord));
    od::array list;
    if (auto e = values.get_array().get(list)) return readerError(e);
    return kind_ == Kind::BitField ? readElements(list) : readPoints(list);
  }

  // The shape the service writes, [{"timestamp":"<RFC 3339>","value":<v>},...]
  // without blanks or escapes, read byte by byte, for the numeric, boolean
  // and 64-bit types. Anything else (other members or order, blanks,
  // escapes, nulls, special floats, a value its type refuses) takes back
  // what was appended and returns false: the general reader then reads the
  // series, and words any error.
  bool readCompact(std::string_view text) {
    switch (kind_) {
      case Kind::Double:
      case Kind::Float:
      case Kind::Int32:
      case Kind::UInt32:
      case Kind::Bool:
      case Kind::Int64:
      case Kind::UInt64: break;
      default: return false;
    }
    const size_t before = out_->times_.size();
    if (compactPoints(text.data(), text.data() + text.size())) return true;
    out_->times_.resize(before);
    out_->values_.resize(before);
    return false;
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // An integer by from_chars over exactly [p, e) (e null: no number there),
  // in range. It stops at a fraction or exponent, short of e: refused.
  template <class T>
  bool appendParsed(const char*& p, const char* e) {
    if (!e) return false;
    T v{};
    auto [ptr, ec] = std::from_chars(p, e, v);
    if (ec != std::errc() || ptr != e) return false;
    out_->values_.append(v);
    p = e;
    return true;
  }

  template <class T>
  bool appendFloat(const char*& p, const char* e) {
    T v{};
    if (!e || !parseGoFloat(std::string_view(p, size_t(e - p)), v)) return false;
    out_->values_.append(v);
    p = e;
    return true;
  }

  bool compactValue(const char*& p, const char* end) {
    switch (kind_) {
      case Kind::Double: return appendFloat<double>(p, jsonNumberEnd(p, end));
      case Kind::Float: return appendFloat<float>(p, jsonNumberEnd(p, end));
      case Kind::Int32: return appendParsed<int32_t>(p, jsonNumberEnd(p, end));
      case Kind::UInt32: return p < end && *p != '-' && appendParsed<uint32_t>(p, jsonNumberEnd(p, end));
      case Kind::Bool:
        for (const bool b : {true, false}) {
          const std::string_view word = b ? "true" : "false";
          if (size_t(end - p) >= word.size() && std::memcmp(p, word.data(), word.size()) == 0) {
            out_->values_.append(b);
            p += word.size();
            return true;
          }
        }
        return false;
      case Kind::Int64:
      case Kind::UInt64: {
        if (p == end || *p != '"') return false;
        const char* digits = ++p;
        if (kind_ == Kind::Int64 && p < end && *p == '-') ++p;
        const char* first = p;
        while (p < end && isDigit(*p)) ++p;
        if (p == first || p == end || *p != '"') return false;
        const char* close = p;
        p = digits;
        if (!(kind_ == Kind::Int64 ? appendParsed<int64_t>(p, close) : appendParsed<uint64_t>(p, close))) return false;
        ++p;
        return true;
      }
      default: return false;
    }
  }

  bool compactPoints(const char* p, const char* end) {
    static constexpr std::string_view kTime = R"({"timestamp":")", kValue = R"(","value":)";
    if (p == end || *p++ != '[') return false;
    if (p < end && *p == ']') return p + 1 == end;
    for (;;) {
      if (size_t(end - p) < kTime.size() || std::memcmp(p, kTime.data(), kTime.size()) != 0) return false;
      p += kTime.size();
      const char* stamp = p;
      while (p < end && *p != '"' && *p != '\\') ++p;
      int64_t time = 0;
      if (p == end || !base::parseRfc3339Nanos({stamp, size_t(p - stamp)}, time)) return false;
      if (size_t(end - p) < kValue.size() || std::memcmp(p, kValue.data(), kValue.size()) != 0) return false;
      p += kValue.size();
      if (!compactValue(p, end) || p == end || *p++ != '}') return false;
      out_->times_.push_back(time);
      if (p == end) return false;
      const char c = *p++;
      if (c == ']') return p == end;
      if (c != ',') return false;
    }
  }

  base::Status readPoints(od::array& list) {
    for (auto element : list) {
      od::value point;
      if (auto e = std::move(element).get(point)) return readerError(e);
      if (auto st = readPoint(point); !st) return st;
    }
    return {};
  }

  // A bit field's list holds one entry per element, each read into its
  // element's key in this one pass; elements without a key are skipped.
  // "name" may follow "values", so the name is found first.
  base::Status readElements(od::array& list) {
    for (auto element : list) {
      od::value entry;
      if (auto e = std::move(element).get(entry)) return readerError(e);
      od::json_type t{};
      if (auto e = entry.type().get(t)) return readerError(e);
      if (t == od::json_type::null) continue;  // an empty element: no name, no points
      if (t != od::json_type::object)
        return base::fail(fmt::format("cannot unmarshal {} into value of type bitFieldElementValues", jsonTypeName(t)));
      od::object object;
      if (auto e = entry.get_object().get(object)) return readerError(e);
      std::string name;
      int valuesMembers = 0;
      for (auto member : object) {
        od::field f;
        if (auto e = std::move(member).get(f)) return readerError(e);
        const int which = whichKey(f.key(), "name", "values", keyScratch_);
        if (which == 0) {
          if (auto st = readString(f.value(), "bitFieldElementValues.name", name); !st) return st;
        } else if (which == 1) {
          ++valuesMembers;
        }
      }
      if (valuesMembers == 0) continue;
      auto key = std::lower_bound(elements_.begin(), elements_.end(), name,
                                  [](const KeyPoints* k, const std::string& n) { return k->bitFieldElement_ < n; });
      if (key == elements_.end() || (*key)->bitFieldElement_ != name) continue;
      out_ = *key;
      // Of repeated "values" members the last one counts, as in Go.
      if (auto e = object.reset().error()) return readerError(e);
      for (auto member : object) {
        od::field f;
        if (auto e = std::move(member).get(f)) return readerError(e);
        if (!isKey(f.key(), "values", keyScratch_) || --valuesMembers > 0) continue;
        od::value points = f.value();
        od::json_type pt{};
        if (auto e = points.type().get(pt)) return readerError(e);
        if (pt == od::json_type::null) break;
        if (pt != od::json_type::array)
          return base::fail(fmt::format("cannot unmarshal {} into field bitFieldElementValues.values of type []{}",
                                        jsonTypeName(pt), record_));
        od::array pointList;
        if (auto e = points.get_array().get(pointList)) return readerError(e);
        if (auto st = readPoints(pointList); !st) return st;
      }
    }
    return {};
  }

  base::Status readPoint(od::value& point) {
    od::json_type t{};
    if (auto e = point.type().get(t)) return readerError(e);
    if (t != od::json_type::object && t != od::json_type::null)
      return base::fail(fmt::format("cannot unmarshal {} into value of type {}", jsonTypeName(t), record_));
    int64_t time = 0;
    bool hasTime = false, hasValue = false;
    resetPending();
    if (t == od::json_type::object) {
      od::object object;
      if (auto e = point.get_object().get(object)) return readerError(e);
      for (auto member : object) {
        od::field f;
        if (auto e = std::move(member).get(f)) return readerError(e);
        const int which = whichKey(f.key(), "timestamp", "value", keyScratch_);
        if (which == 0) {
          if (auto st = readTime(f.value(), time, hasTime); !st) return st;
        } else if (which == 1) {
          if (auto st = readValue(f.value()); !st) return st;
          hasValue = true;
        }
      }
    }
    // A point without an instant has no row to go to (Go would file it
    // under a wrapped-around instant).
    if (!hasTime) return base::fail(fmt::format("{} without \"timestamp\"", record_));
    if (!hasValue && (kind_ == Kind::Double || kind_ == Kind::Float))
      return base::fail(fmt::format("{} without \"value\"", record_));
    return commit(time);
  }

  base::Status readTime(od::value value, int64_t& time, bool& hasTime) {
    od::json_type t{};
    if (auto e = value.type().get(t)) return readerError(e);
    if (t == od::json_type::null) {
      hasTime = false;  // Go leaves the zero time: no instant
      return {};
    }
    if (t != od::json_type::string) return base::fail("Time.UnmarshalJSON: input is not a JSON string");
    od::raw_json_string raw;
    if (auto e = value.get_raw_json_string().get(raw)) return readerError(e);
    std::string_view text = jsonStringText(raw.raw(), timeScratch_);
    if (!base::parseRfc3339Nanos(text, time)) return base::fail(base::parseRfc3339(text).error().text());
    hasTime = true;
    return {};
  }

  void resetPending() {
    number_ = {};
    text_ = {};
  }

  base::Status typeError(od::json_type t, std::string_view goType, std::string_view literal = {}) const {
    if (!literal.empty())
      return base::fail(fmt::format("cannot unmarshal {} {} into field {}.value of type {}", jsonTypeName(t), literal,
                                    record_, goType));
    return base::fail(
        fmt::format("cannot unmarshal {} into field {}.value of type {}", jsonTypeName(t), record_, goType));
  }

  base::Status readValue(od::value value) {
    od::json_type t{};
    if (auto e = value.type().get(t)) return readerError(e);
    resetPending();
    if (t == od::json_type::null) return {};  // the type's zero value
    switch (kind_) {
      case Kind::Double:
      case Kind::Float: return readFloat(value, t);
      case Kind::Int32: return readInteger<int32_t>(value, t, "int32");
      case Kind::UInt32: return readInteger<uint32_t>(value, t, "uint32");
      case Kind::Enum:
      case Kind::BitField: return readInteger<uint32_t>(value, t, "uint32");
      case Kind::Bool: {
        if (t != od::json_type::boolean) return typeError(t, "bool");
        bool b = false;
        if (auto e = value.get_bool().get(b)) return readerError(e);
        number_.b = b;
        return {};
      }
      case Kind::String:
      case Kind::Int64:
      case Kind::UInt64: {
        if (t != od::json_type::string) return typeError(t, "string");
        od::raw_json_string raw;
        if (auto e = value.get_raw_json_string().get(raw)) return readerError(e);
        text_ = jsonStringText(raw.raw(), valueScratch_);
        return {};
      }
    }
    return {};
  }

  base::Status readFloat(od::value& value, od::json_type t) {
    const std::string_view goType = kind_ == Kind::Double ? "float64" : "float32";
    const std::string_view token = trimJsonSpace(value.raw_json_token());
    if (t == od::json_type::string) {
      static constexpr std::pair<std::string_view, double> kSpecials[] = {
          {"Inf", std::numeric_limits<double>::infinity()},   {"Infinity", std::numeric_limits<double>::infinity()},
          {"-Inf", -std::numeric_limits<double>::infinity()}, {"-Infinity", -std::numeric_limits<double>::infinity()},
          {"NaN", std::numeric_limits<double>::quiet_NaN()},
      };
      od::raw_json_string raw;
      if (auto e = value.get_raw_json_string().get(raw)) return readerError(e);
      const std::string_view text = jsonStringText(raw.raw(), valueScratch_);
      for (const auto& [name, special] : kSpecials) {
        if (text == name) {
          if (kind_ == Kind::Double)
            number_.d = special;
          else
            number_.f = float(special);
          return {};
        }
      }
      return typeError(t, goType, token);
    }
    if (t != od::json_type::number) return typeError(t, goType);
    const bool ok = kind_ == Kind::Double ? parseGoFloat(token, number_.d) : parseGoFloat(token, number_.f);
    return ok ? base::Status{} : typeError(t, goType, token);
  }

  // A JSON number that is an integer of the type: Go refuses 1.5, 1e2 and,
  // for unsigned types, -1.
  template <class Int>
  base::Status readInteger(od::value& value, od::json_type t, std::string_view goType) {
    if (t != od::json_type::number) return typeError(t, goType);
    const std::string_view token = trimJsonSpace(value.raw_json_token());
    Int n{};
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
    if (ec != std::errc() || end != token.data() + token.size()) return typeError(t, goType, token);
    if constexpr (std::is_signed_v<Int>)
      number_.i32 = n;
    else
      number_.u32 = n;
    return {};
  }

  base::Status readString(od::value value, std::string_view field, std::string& out) {
    od::json_type t{};
    if (auto e = value.type().get(t)) return readerError(e);
    if (t == od::json_type::null) return {};
    if (t != od::json_type::string)
      return base::fail(fmt::format("cannot unmarshal {} into field {} of type string", jsonTypeName(t), field));
    od::raw_json_string raw;
    if (auto e = value.get_raw_json_string().get(raw)) return readerError(e);
    out = jsonStringText(raw.raw(), valueScratch_);
    return {};
  }

  base::Status commit(int64_t time) {
    grafana::Field& values = out_->values_;
    switch (kind_) {
      case Kind::Double: values.append(number_.d); break;
      case Kind::Float: values.append(number_.f); break;
      case Kind::Int32: values.append(number_.i32); break;
      case Kind::UInt32:
      case Kind::BitField: values.append(number_.u32); break;
      case Kind::Bool: values.append(number_.b); break;
      case Kind::String: values.append(text_); break;
      case Kind::Int64: {
        int64_t n = 0;
        if (auto st = parseDecimal(text_, n); !st) return parseFailure(st);
        values.append(n);
        break;
      }
      case Kind::UInt64: {
        uint64_t n = 0;
        if (auto st = parseDecimal(text_, n); !st) return parseFailure(st);
        values.append(n);
        break;
      }
      case Kind::Enum:
        if (labels_) {
          std::array<char, 16> digits;
          values.append(labels_->text(number_.u32, out_->mode_, digits));
        } else {
          values.append(number_.u32);
        }
        break;
    }
    out_->times_.push_back(time);
    return {};
  }

  base::Status parseFailure(const base::Status& st) {
    parseFailed_ = true;
    return base::fail("failed to parse value: " + st.error().text());
  }

 public:
  bool parseFailed() const { return parseFailed_; }

 private:
  KeyPoints* out_;
  std::span<KeyPoints* const> elements_;
  bool parseFailed_ = false;
  const Kind kind_;
  const std::string_view record_;
  std::optional<EnumLabels> labels_;
  union {
    double d;
    float f;
    int32_t i32;
    uint32_t u32;
    bool b;
  } number_{};
  std::string_view text_;
  // Unescaped texts, one buffer per role: the pending value (text_) may view
  // valueScratch_ until the point ends, while later member names and the
  // timestamp are unescaped into their own.
  std::string keyScratch_;
  std::string valueScratch_;
  std::string timeScratch_;
};

KeyPoints::KeyPoints(const ChannelDataTypeInfo& type, EnumMode mode, std::string bitFieldElement)
    : type_(&type), mode_(mode), bitFieldElement_(std::move(bitFieldElement)), values_("", elementTypeOf(type, mode)) {}

base::Result<size_t> KeyPoints::decode(od::parser& parser, const queryResponseData& series) {
  KeyPoints* self = this;
  return decodeElements(parser, series, {&self, 1});
}

base::Result<size_t> KeyPoints::decodeElements(od::parser& parser, const queryResponseData& series,
                                               std::span<KeyPoints* const> keys) {
  const ChannelDataTypeInfo* info = keys.front()->type_;
  auto wrap = [](base::Status st) { return base::fail("json unmarshal: " + st.error().text()); };
  if (series.Values.empty()) return wrap(base::fail("unexpected end of JSON input"));
  auto pointCount = [&] {
    size_t n = 0;
    for (const KeyPoints* k : keys) n += k->times_.size();
    return n;
  };
  const size_t before = pointCount();
  PointReader reader(keys, info->type, series.Metadata);
  if (!reader.readCompact(series.Values)) {
    // The page passed the syntax check, and kPagePadding bytes follow any view into it.
    od::document doc;
    if (auto e =
            parser.iterate(series.Values.data(), series.Values.size(), series.Values.size() + kPagePadding).get(doc))
      return wrap(readerError(e));
    if (auto st = reader.read(doc); !st) {
      if (reader.parseFailed()) return base::fail(std::move(st.error()));
      return wrap(st);
    }
  }
  const size_t added = pointCount() - before;
  pointsReceived().add(static_cast<double>(added));  // once per series, never per point
  return added;
}

void KeyPoints::normalize() {
  const size_t n = times_.size();
  bool ascending = true;
  for (size_t i = 1; i < n && ascending; ++i) ascending = times_[i - 1] < times_[i];
  if (ascending) return;
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return times_[a] < times_[b]; });
  std::vector<int64_t> times;
  grafana::Field values("", values_.type());
  times.reserve(n);
  values.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && times_[order[i + 1]] == times_[order[i]]) continue;  // a later point has this instant
    times.push_back(times_[order[i]]);
    std::visit([&](const auto& column) { values.append(column.get(order[i])); }, values_.values());
  }
  times_ = std::move(times);
  values_ = std::move(values);
}

}  // namespace kivo
