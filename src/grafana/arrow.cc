#include "grafana/arrow.h"

#include <sys/mman.h>

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "grafana/arrow_schema_generated.h"

namespace grafana {

static_assert(std::endian::native == std::endian::little, "Arrow data is written as it lies in memory");

namespace {

namespace fb = arrowfb;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

constexpr char kMagic[] = "ARROW1";  // 6 bytes, plus 2 zero bytes at the start of the file
constexpr uint32_t kContinuation = 0xFFFFFFFF;

constexpr size_t pad8(size_t n) { return (n + 7) & ~size_t(7); }

std::string_view tsType(FieldType type) {
  switch (type) {
    case FieldType::Time: return "time";
    case FieldType::String: return "string";
    case FieldType::Bool: return "boolean";
    default: return "number";
  }
}

// Text metadata of the schema, made once and written twice (schema message and footer).
struct SchemaText {
  std::optional<std::string> meta;
  std::vector<std::optional<std::string>> labels;  // per field; none when the field has no labels
};

Offset<fb::KeyValue> keyValue(FlatBufferBuilder& b, std::string_view key, std::string_view value) {
  auto k = b.CreateSharedString(key.data(), key.size());
  auto v = b.CreateString(value.data(), value.size());
  return fb::CreateKeyValue(b, k, v);
}

std::pair<fb::Type, Offset<void>> fieldType(FlatBufferBuilder& b, FieldType type) {
  switch (type) {
    case FieldType::Time: return {fb::Type::Timestamp, fb::CreateTimestamp(b, fb::TimeUnit::Nanosecond).Union()};
    case FieldType::String: return {fb::Type::Utf8, fb::CreateUtf8(b).Union()};
    case FieldType::Bool: return {fb::Type::Bool, fb::CreateBool(b).Union()};
    case FieldType::Int32: return {fb::Type::Int, fb::CreateInt(b, 32, true).Union()};
    case FieldType::Int64: return {fb::Type::Int, fb::CreateInt(b, 64, true).Union()};
    case FieldType::UInt32: return {fb::Type::Int, fb::CreateInt(b, 32, false).Union()};
    case FieldType::UInt64: return {fb::Type::Int, fb::CreateInt(b, 64, false).Union()};
    case FieldType::Float32: return {fb::Type::FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision::Single).Union()};
    case FieldType::Float64: return {fb::Type::FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision::Double).Union()};
  }
  return {fb::Type::NONE, 0};
}

Offset<fb::Schema> buildSchema(FlatBufferBuilder& b, const Frame& frame, const SchemaText& text) {
  auto noChildren = b.CreateVector(std::vector<Offset<fb::Field>>());
  std::vector<Offset<fb::Field>> fields;
  fields.reserve(frame.fields.size());
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    const Field& field = frame.fields[i];
    auto name = b.CreateString(field.name());
    auto [typeTag, type] = fieldType(b, field.type());
    std::vector<Offset<fb::KeyValue>> metadata;  // keys sorted
    if (text.labels[i]) metadata.push_back(keyValue(b, "labels", *text.labels[i]));
    metadata.push_back(keyValue(b, "tstype", tsType(field.type())));
    fields.push_back(fb::CreateField(b, name, field.nullable(), typeTag, type, noChildren, b.CreateVector(metadata)));
  }
  std::vector<Offset<fb::KeyValue>> metadata;  // keys sorted
  if (text.meta) metadata.push_back(keyValue(b, "meta", *text.meta));
  metadata.push_back(keyValue(b, "name", frame.name));
  metadata.push_back(keyValue(b, "refId", frame.refId));
  return fb::CreateSchema(b, b.CreateVector(fields), b.CreateVector(metadata));
}

// Where each buffer of one field lies in the record batch body.
struct FieldLayout {
  int64_t nullCount = 0;
  fb::Buffer validity, values, data;  // data: strings only
};

size_t stringBytes(const StringColumn& column) {
  size_t total = 0;
  for (const auto& ref : column.refs()) total += ref.size;
  return total;
}

size_t valueBytes(const Field& field, size_t rows) {
  return std::visit(
      [rows](const auto& column) -> size_t {
        using C = std::decay_t<decltype(column)>;
        if constexpr (std::is_same_v<C, BitVector>) return (rows + 7) / 8;
        else if constexpr (std::is_same_v<C, StringColumn>) return (rows + 1) * sizeof(int32_t);
        else return rows * sizeof(column.get(0));
      },
      field.values());
}

char* zeroPadTo(char* p, char* base) {
  size_t used = size_t(p - base);
  size_t pad = pad8(used) - used;
  std::memset(p, 0, pad);
  return p + pad;
}

char* writeBytes(char* p, const void* src, size_t n) {
  if (n) std::memcpy(p, src, n);
  return p + n;
}

template <class T>
char* writeScalar(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
  return p + sizeof v;
}

// Arrow's offsets and characters of a string column, copying runs of rows that
// lie back to back in our buffer in one piece.
char* writeStrings(char* p, const StringColumn& column) {
  auto refs = column.refs();
  char* offsets = p;
  char* data = p + pad8((refs.size() + 1) * sizeof(int32_t));
  const char* chars = column.chars().data();
  int32_t offset = 0;
  offsets = writeScalar(offsets, offset);
  size_t runBegin = 0, runSize = 0;
  char* out = data;
  for (const auto& ref : refs) {
    offset += int32_t(ref.size);
    offsets = writeScalar(offsets, offset);
    if (ref.size == 0) continue;
    if (ref.begin != runBegin + runSize) {
      out = writeBytes(out, chars + runBegin, runSize);
      runBegin = ref.begin;
      runSize = 0;
    }
    runSize += ref.size;
  }
  out = writeBytes(out, chars + runBegin, runSize);
  zeroPadTo(offsets, p);
  return zeroPadTo(out, p);
}

char* writeMessage(char* p, const FlatBufferBuilder& b) {
  p = writeScalar(p, kContinuation);
  p = writeScalar(p, int32_t(pad8(b.GetSize())));
  char* start = p;
  p = writeBytes(p, b.GetBufferPointer(), b.GetSize());
  return zeroPadTo(p, start);
}

char* writeBody(char* p, const Frame& frame, const std::vector<FieldLayout>& layout) {
  char* body = p;
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    const Field& field = frame.fields[i];
    if (layout[i].nullCount > 0) p = zeroPadTo(writeBytes(p, field.validity().bytes().data(), field.validity().bytes().size()), body);
    std::visit(
        [&p](const auto& column) {
          using C = std::decay_t<decltype(column)>;
          if constexpr (std::is_same_v<C, BitVector>) p = writeBytes(p, column.bytes().data(), column.bytes().size());
          else if constexpr (std::is_same_v<C, StringColumn>) p = writeStrings(p, column);
          else p = writeBytes(p, column.data().data(), column.data().size_bytes());
        },
        field.values());
    p = zeroPadTo(p, body);
  }
  return p;
}

// Asks the kernel to back a large, still untouched output buffer with huge
// pages: writing tens of megabytes into fresh memory otherwise costs one page
// fault per 4 KiB, which dominated the encoding of million-row frames (10x).
void hugePages(char* p, size_t n) {
  constexpr uintptr_t kHuge = 2 << 20;
  if (n < 4 * kHuge) return;
  uintptr_t begin = (uintptr_t(p) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (uintptr_t(p) + n) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

std::string frameMetaJson(const FrameMeta& meta) {
  // Key order is the one Grafana's own encoder writes.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (!meta.type.empty()) json["type"] = meta.type;
  json["typeVersion"] = nlohmann::ordered_json::array({meta.typeVersion.major, meta.typeVersion.minor});
  if (!meta.notices.empty()) {
    auto& notices = json["notices"] = nlohmann::ordered_json::array();
    for (const Notice& notice : meta.notices) {
      const char* severity = notice.severity == NoticeSeverity::Error     ? "error"
                             : notice.severity == NoticeSeverity::Warning ? "warning"
                                                                          : "info";
      notices.push_back({{"severity", severity}, {"text", notice.text}});
    }
  }
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string labelsJson(const Labels& labels) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& [key, value] : labels) json[key] = value;
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<std::string, std::string> encodeArrowFile(const Frame& frame) {
  const size_t rows = frame.fields.empty() ? 0 : frame.fields[0].size();
  for (size_t i = 1; i < frame.fields.size(); ++i) {
    if (frame.fields[i].size() != rows)
      return std::unexpected(fmt::format("frame {:?}: field {} ({:?}) has {} rows, field 0 has {}", frame.name, i,
                                         frame.fields[i].name(), frame.fields[i].size(), rows));
  }

  SchemaText text;
  if (frame.meta) text.meta = frameMetaJson(*frame.meta);
  text.labels.reserve(frame.fields.size());
  for (const Field& field : frame.fields)
    text.labels.push_back(field.labels().empty() ? std::nullopt : std::optional(labelsJson(field.labels())));

  FlatBufferBuilder schemaMessage(1024);
  schemaMessage.Finish(fb::CreateMessage(schemaMessage, fb::MetadataVersion::V5, fb::MessageHeader::Schema,
                                         buildSchema(schemaMessage, frame, text).Union()));

  // Body layout: every buffer starts 8-aligned; an empty validity entry stands for "no nulls".
  std::vector<FieldLayout> layout(frame.fields.size());
  int64_t body = 0;
  auto place = [&body](size_t length) {
    fb::Buffer buffer(body, int64_t(length));
    body += int64_t(pad8(length));
    return buffer;
  };
  for (size_t i = 0; rows > 0 && i < frame.fields.size(); ++i) {
    const Field& field = frame.fields[i];
    FieldLayout& l = layout[i];
    l.nullCount = int64_t(field.nullCount());
    l.validity = place(l.nullCount > 0 ? (rows + 7) / 8 : 0);
    l.values = place(valueBytes(field, rows));
    if (auto* strings = std::get_if<StringColumn>(&field.values())) {
      size_t bytes = stringBytes(*strings);
      if (bytes > size_t(std::numeric_limits<int32_t>::max()))
        return std::unexpected(fmt::format("frame {:?}: string field {:?} holds {} bytes, more than 2 GiB", frame.name,
                                           field.name(), bytes));
      l.data = place(bytes);
    }
  }

  FlatBufferBuilder batchMessage(256 + 48 * frame.fields.size());
  if (rows > 0) {
    std::vector<fb::FieldNode> nodes;
    std::vector<fb::Buffer> buffers;
    for (size_t i = 0; i < frame.fields.size(); ++i) {
      nodes.emplace_back(int64_t(rows), layout[i].nullCount);
      buffers.push_back(layout[i].validity);
      buffers.push_back(layout[i].values);
      if (frame.fields[i].type() == FieldType::String) buffers.push_back(layout[i].data);
    }
    auto batch = fb::CreateRecordBatch(batchMessage, int64_t(rows), batchMessage.CreateVectorOfStructs(nodes),
                                       batchMessage.CreateVectorOfStructs(buffers));
    batchMessage.Finish(
        fb::CreateMessage(batchMessage, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch, batch.Union(), body));
  }

  const size_t batchOffset = 8 + 8 + pad8(schemaMessage.GetSize());  // magic, schema message
  const size_t batchMetaLength = rows > 0 ? 8 + pad8(batchMessage.GetSize()) : 0;
  const size_t batchLength = rows > 0 ? batchMetaLength + size_t(body) : 0;

  FlatBufferBuilder footer(1024);
  {
    std::vector<fb::Block> blocks;
    if (rows > 0) blocks.emplace_back(int64_t(batchOffset), int32_t(batchMetaLength), body);
    auto schema = buildSchema(footer, frame, text);
    auto dictionaries = footer.CreateVectorOfStructs<fb::Block>(nullptr, 0);
    footer.Finish(fb::CreateFooter(footer, fb::MetadataVersion::V5, schema, dictionaries,
                                   footer.CreateVectorOfStructs(blocks)));
  }

  const size_t total = batchOffset + batchLength + 8 + footer.GetSize() + 4 + 6;
  std::string file;
  file.resize_and_overwrite(total, [&](char* base, size_t) {
    hugePages(base, total);
    char* p = writeBytes(base, kMagic, 6);
    p = writeScalar(p, uint16_t(0));
    p = writeMessage(p, schemaMessage);
    if (rows > 0) p = writeBody(writeMessage(p, batchMessage), frame, layout);
    p = writeScalar(p, kContinuation);  // end of stream
    p = writeScalar(p, int32_t(0));
    p = writeBytes(p, footer.GetBufferPointer(), footer.GetSize());
    p = writeScalar(p, int32_t(footer.GetSize()));
    p = writeBytes(p, kMagic, 6);
    assert(size_t(p - base) == total);
    return size_t(p - base);
  });
  return file;
}

}  // namespace grafana
