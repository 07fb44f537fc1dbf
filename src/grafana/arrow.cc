#include "grafana/arrow.h"

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/mman.h>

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

SchemaText schemaText(const Frame& frame) {
  SchemaText text;
  if (frame.meta) text.meta = frameMetaJson(*frame.meta);
  text.labels.reserve(frame.fields.size());
  for (const Field& field : frame.fields)
    text.labels.push_back(field.labels().empty() ? std::nullopt : std::optional(labelsJson(field.labels())));
  return text;
}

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
    case FieldType::Float32:
      return {fb::Type::FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision::Single).Union()};
    case FieldType::Float64:
      return {fb::Type::FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision::Double).Union()};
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

FlatBufferBuilder schemaMessage(const Frame& frame, const SchemaText& text) {
  FlatBufferBuilder b(1024);
  b.Finish(
      fb::CreateMessage(b, fb::MetadataVersion::V5, fb::MessageHeader::Schema, buildSchema(b, frame, text).Union()));
  return b;
}

// Where each buffer of one field lies in the record batch body.
struct FieldLayout {
  int64_t nullCount = 0;
  fb::Buffer validity, values, data;  // data: strings only
};

// The record batch body: every buffer starts 8-aligned, and an empty
// validity buffer stands for "no nulls".
struct BodyLayout {
  size_t rows = 0;
  std::vector<FieldLayout> fields;
  int64_t length = 0;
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
        if constexpr (std::is_same_v<C, BitVector>)
          return (rows + 7) / 8;
        else if constexpr (std::is_same_v<C, StringColumn>)
          return (rows + 1) * sizeof(int32_t);
        else
          return rows * sizeof(column.get(0));
      },
      field.values());
}

// The number of rows, which every field must have.
base::Result<size_t> rowCount(const Frame& frame) {
  const size_t rows = frame.fields.empty() ? 0 : frame.fields[0].size();
  for (size_t i = 1; i < frame.fields.size(); ++i) {
    if (frame.fields[i].size() != rows)
      return base::fail(fmt::format("frame {:?}: field {} ({:?}) has {} rows, field 0 has {}", frame.name, i,
                                    frame.fields[i].name(), frame.fields[i].size(), rows));
  }
  return rows;
}

// Fails when a string column is too long for Arrow's 32-bit offsets.
base::Result<BodyLayout> layOutBody(const Frame& frame, size_t rows) {
  BodyLayout body{rows, std::vector<FieldLayout>(frame.fields.size()), 0};
  if (rows == 0) return body;
  auto place = [&body](size_t length) {
    fb::Buffer buffer(body.length, int64_t(length));
    body.length += int64_t(pad8(length));
    return buffer;
  };
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    const Field& field = frame.fields[i];
    FieldLayout& l = body.fields[i];
    l.nullCount = int64_t(field.nullCount());
    l.validity = place(l.nullCount > 0 ? (rows + 7) / 8 : 0);
    l.values = place(valueBytes(field, rows));
    if (auto* strings = std::get_if<StringColumn>(&field.values())) {
      size_t bytes = stringBytes(*strings);
      if (bytes > size_t(std::numeric_limits<int32_t>::max()))
        return base::fail(fmt::format("frame {:?}: string field {:?} holds {} bytes, more than 2 GiB", frame.name,
                                      field.name(), bytes));
      l.data = place(bytes);
    }
  }
  return body;
}

// The record batch message; only a frame with rows has one.
FlatBufferBuilder batchMessage(const Frame& frame, const BodyLayout& body) {
  FlatBufferBuilder b(256 + 48 * frame.fields.size());
  std::vector<fb::FieldNode> nodes;
  std::vector<fb::Buffer> buffers;
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    const FieldLayout& l = body.fields[i];
    nodes.emplace_back(int64_t(body.rows), l.nullCount);
    buffers.push_back(l.validity);
    buffers.push_back(l.values);
    if (frame.fields[i].type() == FieldType::String) buffers.push_back(l.data);
  }
  auto batch =
      fb::CreateRecordBatch(b, int64_t(body.rows), b.CreateVectorOfStructs(nodes), b.CreateVectorOfStructs(buffers));
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch, batch.Union(), body.length));
  return b;
}

// The footer: the schema again, and where the record batch lies, if any.
FlatBufferBuilder footer(const Frame& frame, const SchemaText& text, const std::optional<fb::Block>& batch) {
  FlatBufferBuilder b(1024);
  std::vector<fb::Block> blocks;
  if (batch) blocks.push_back(*batch);
  auto schema = buildSchema(b, frame, text);
  auto dictionaries = b.CreateVectorOfStructs<fb::Block>(nullptr, 0);
  b.Finish(fb::CreateFooter(b, fb::MetadataVersion::V5, schema, dictionaries, b.CreateVectorOfStructs(blocks)));
  return b;
}

// Writing into the file's one buffer; every piece is zero-padded to 8 bytes.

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

// A message's bytes before its body: continuation marker, size, flatbuffer.
size_t framedSize(const FlatBufferBuilder& b) { return 8 + pad8(b.GetSize()); }

char* writeMessage(char* p, const FlatBufferBuilder& b) {
  p = writeScalar(p, kContinuation);
  p = writeScalar(p, int32_t(pad8(b.GetSize())));
  char* start = p;
  p = writeBytes(p, b.GetBufferPointer(), b.GetSize());
  return zeroPadTo(p, start);
}

char* writeBody(char* p, const Frame& frame, const BodyLayout& layout) {
  char* body = p;
  for (size_t i = 0; i < frame.fields.size(); ++i) {
    const Field& field = frame.fields[i];
    if (layout.fields[i].nullCount > 0)
      p = zeroPadTo(writeBytes(p, field.validity().bytes().data(), field.validity().bytes().size()), body);
    std::visit(
        [&p](const auto& column) {
          using C = std::decay_t<decltype(column)>;
          if constexpr (std::is_same_v<C, BitVector>)
            p = writeBytes(p, column.bytes().data(), column.bytes().size());
          else if constexpr (std::is_same_v<C, StringColumn>)
            p = writeStrings(p, column);
          else
            p = writeBytes(p, column.data().data(), column.data().size_bytes());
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

// Magic, schema message, the record batch (`batch` null for a frame without
// rows), end of stream, footer, footer size, magic.
std::string writeFile(const Frame& frame, const FlatBufferBuilder& schema, const FlatBufferBuilder* batch,
                      const BodyLayout& body, const FlatBufferBuilder& footer) {
  const size_t total =
      8 + framedSize(schema) + (batch ? framedSize(*batch) + size_t(body.length) : 0) + 8 + footer.GetSize() + 4 + 6;
  std::string file;
  file.resize_and_overwrite(total, [&](char* base, size_t) {
    hugePages(base, total);
    char* p = writeBytes(base, kMagic, 6);
    p = writeScalar(p, uint16_t(0));
    p = writeMessage(p, schema);
    if (batch) p = writeBody(writeMessage(p, *batch), frame, body);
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

base::Result<std::string> encodeArrowFile(const Frame& frame) {
  auto rows = rowCount(frame);
  if (!rows) return base::fail(rows.error());
  auto body = layOutBody(frame, *rows);
  if (!body) return base::fail(body.error());
  const SchemaText text = schemaText(frame);
  const FlatBufferBuilder schema = schemaMessage(frame, text);
  if (*rows == 0) return writeFile(frame, schema, nullptr, *body, footer(frame, text, std::nullopt));

  const FlatBufferBuilder batch = batchMessage(frame, *body);
  // The batch follows the magic and the schema message.
  const fb::Block block(int64_t(8 + framedSize(schema)), int32_t(framedSize(batch)), body->length);
  return writeFile(frame, schema, &batch, *body, footer(frame, text, block));
}

}  // namespace grafana
