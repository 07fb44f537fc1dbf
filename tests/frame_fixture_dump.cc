// frame_fixture_dump DIR: writes every fixture frame as DIR/<name>.arrow and, as
// DIR/<name>.json, what a reader must decode from it:
//   {"name", "refId", "meta": null or the frame metadata object as Grafana reads it,
//    "fields": [{"name", "type", "nullable", "labels": {...}, "values": [...]}]}
// Values are JSON numbers, texts or booleans, null for a null cell; instants
// (nanoseconds) and 64-bit integers are decimal texts, and float NaN and
// infinities are the texts "NaN", "Infinity" and "-Infinity", so nothing is lost.
// Float32 values are written widened to double, exactly.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "grafana/arrow.h"
#include "tests/frame_fixtures.h"

namespace {

using nlohmann::ordered_json;
using namespace grafana;

ordered_json floatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return v;
}

ordered_json cell(const Field& field, size_t row) {
  if (field.isNull(row)) return nullptr;
  switch (field.type()) {
    case FieldType::Time:
    case FieldType::Int64: return std::to_string(field.get<int64_t>(row));
    case FieldType::UInt64: return std::to_string(field.get<uint64_t>(row));
    case FieldType::String: return std::string(field.get<std::string_view>(row));
    case FieldType::Bool: return field.get<bool>(row);
    case FieldType::Int32: return field.get<int32_t>(row);
    case FieldType::UInt32: return field.get<uint32_t>(row);
    case FieldType::Float32: return floatValue(double(field.get<float>(row)));
    case FieldType::Float64: return floatValue(field.get<double>(row));
  }
  return nullptr;
}

ordered_json expectedMeta(const FrameMeta& meta) {
  static const char* const kSeverity[] = {"info", "warning", "error"};
  ordered_json json = ordered_json::object();
  if (!meta.type.empty()) json["type"] = meta.type;
  json["typeVersion"] = ordered_json::array({meta.typeVersion.major, meta.typeVersion.minor});
  if (!meta.notices.empty()) {
    json["notices"] = ordered_json::array();
    for (const Notice& n : meta.notices)
      json["notices"].push_back({{"severity", kSeverity[int(n.severity)]}, {"text", n.text}});
  }
  return json;
}

ordered_json expected(const Frame& frame) {
  ordered_json json;
  json["name"] = frame.name;
  json["refId"] = frame.refId;
  json["meta"] = frame.meta ? expectedMeta(*frame.meta) : ordered_json(nullptr);
  json["fields"] = ordered_json::array();
  for (const Field& field : frame.fields) {
    ordered_json values = ordered_json::array();
    for (size_t row = 0; row < field.size(); ++row) values.push_back(cell(field, row));
    json["fields"].push_back({{"name", field.name()},
                              {"type", fieldTypeName(field.type())},
                              {"nullable", field.nullable()},
                              {"labels", ordered_json(field.labels())},
                              {"values", std::move(values)}});
  }
  return json;
}

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.close();
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  for (const auto& [name, frame] : frameFixtures()) {
    auto file = encodeArrowFile(frame);
    if (!file) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), file.error().text().c_str());
      return 1;
    }
    if (!writeFile(dir + "/" + name + ".arrow", *file) ||
        !writeFile(dir + "/" + name + ".json", expected(frame).dump(2) + "\n")) {
      std::fprintf(stderr, "%s: cannot write to %s\n", name.c_str(), dir.c_str());
      return 1;
    }
  }
  return 0;
}
