/*
 * Encodes frames with encodeArrowFile and takes the bytes apart again by hand, using the generated
 * flatbuffers accessors. encode turns a failed Result into an exception, and the ArrowFile
 * constructor walks the framing once, throwing at the first fault and otherwise leaving pointers
 * to the messages and the footer. The tests then compare those flatbuffers and raw body bytes with
 * expected values. The pointers refer into the encoded string, so that string has to stay alive
 * and unchanged for as long as the ArrowFile is used.
 */
#include "grafana/arrow.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grafana/arrow_schema_generated.h"
#include "tests/frame_fixtures.h"

namespace grafana {
namespace {

namespace fb = arrowfb;

// Copies with memcpy because the offset need not be aligned for T; the footer size, for one, sits
// 10 bytes before the end of the file. The value is taken in the host's byte order.
template <class T>
T read(const std::string& file, size_t at) {
  if (at + sizeof(T) > file.size()) throw std::runtime_error("read past the end at " + std::to_string(at));
  T v;
  std::memcpy(&v, file.data() + at, sizeof v);
  return v;
}

// One message of the file, with offset + metaLength == body. The message pointer refers into the
// file's bytes and owns nothing.
struct Message {
  size_t offset;      // of the continuation marker
  size_t metaLength;  // 8 + metadata_size
  const fb::Message* message;
  size_t body;  // file offset of the body
};

// The file as Grafana's reader sees it; throws at any framing fault.
struct ArrowFile {
  std::vector<Message> messages;  // schema first, EOS excluded
  const fb::Footer* footer = nullptr;

  explicit ArrowFile(const std::string& file) {
    auto fail = [](const std::string& what) { throw std::runtime_error(what); };
    // The minimum is 8 bytes of padded magic, 8 of end-of-stream marker and 10 of footer size plus
    // closing magic. It is tested first so that the subtractions from file.size() cannot wrap. The
    // explicit length 8 keeps the two NULs in the string, which would otherwise end after
    // "ARROW1".
    if (file.size() < 8 + 8 + 10 || file.compare(0, 8, std::string("ARROW1\0\0", 8)) != 0 ||
        file.compare(file.size() - 6, 6, "ARROW1") != 0)
      fail("bad magic");
    // The 4-byte size stands right before the 6-byte magic. In a 1000-byte file with a 300-byte
    // footer it is read at 990, and the footer starts at 690.
    const size_t footerSize = size_t(read<int32_t>(file, file.size() - 10));
    const size_t footerStart = file.size() - 10 - footerSize;
    size_t at = 8;
    // Each round steps over marker, size, metadata and body. The end-of-stream entry is a marker
    // with size 0, so it passes the marker check and leaves the loop without being recorded.
    for (;;) {
      if (at % 8 != 0) fail("message not 8-aligned at " + std::to_string(at));
      if (read<uint32_t>(file, at) != 0xFFFFFFFF) fail("no continuation marker at " + std::to_string(at));
      const auto size = size_t(read<int32_t>(file, at + 4));
      if (size == 0) break;
      if (size % 8 != 0) fail("metadata size not a multiple of 8");
      const auto* data = reinterpret_cast<const uint8_t*>(file.data() + at + 8);
      // Verification has to come before GetRoot, which checks nothing itself: the accessors simply
      // follow offsets found in the data.
      flatbuffers::Verifier verifier(data, size);
      if (!verifier.VerifyBuffer<fb::Message>(nullptr)) fail("message flatbuffer does not verify");
      const auto* message = flatbuffers::GetRoot<fb::Message>(data);
      messages.push_back({at, 8 + size, message, at + 8 + size});
      if (message->body_length() % 8 != 0) fail("body length not a multiple of 8");
      at += 8 + size + size_t(message->body_length());
    }
    // The break leaves at on the end-of-stream marker, so its 8 bytes are still to be added.
    // Equality rules out both a gap and an overlap before the footer.
    if (at + 8 != footerStart) fail("EOS does not end where the footer starts");
    const auto* data = reinterpret_cast<const uint8_t*>(file.data() + footerStart);
    flatbuffers::Verifier verifier(data, footerSize);
    if (!verifier.VerifyBuffer<fb::Footer>(nullptr)) fail("footer flatbuffer does not verify");
    footer = flatbuffers::GetRoot<fb::Footer>(data);
  }

  // Only for a frame with rows: with the schema as the sole message, at(1) throws
  // std::out_of_range.
  const fb::RecordBatch* batch() const { return messages.at(1).message->header_as_RecordBatch(); }
};

std::string encode(const Frame& frame) {
  auto file = encodeArrowFile(frame);
  if (!file) throw std::runtime_error(file.error().text());
  return *file;
}

// Keeps the file's order, so comparing with Pairs checks the order of the keys as well as their
// values. The list must not be null.
std::vector<std::pair<std::string, std::string>> metadata(
    const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto* kv : *list) out.emplace_back(kv->key()->str(), kv->value()->str());
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Three rows: times 0, 1000 and 2000 with speeds 0.0, null and 1.0. The labels are given with run
// before asset and the notice text contains quotes, which lets the schema test see key sorting and
// JSON escaping.
Frame smallSeries() {
  Frame frame;
  frame.name = "response";
  frame.refId = "A";
  Field time("time", FieldType::Time);
  Field value("speed", FieldType::Float64, true, {{"run", "R1"}, {"asset", "A1"}});
  for (int64_t i = 0; i < 3; ++i) {
    time.append(i * 1000);
    if (i == 1)
      value.appendNull();
    else
      value.append(i * 0.5);
  }
  frame.fields.push_back(std::move(time));
  frame.fields.push_back(std::move(value));
  frame.meta = FrameMeta{"timeseries-wide", {0, 1}, {{NoticeSeverity::Warning, "x \"y\""}}};
  return frame;
}

TEST(ArrowFileTest, FooterBlockPointsAtTheRecordBatchMessage) {
  const std::string file = encode(smallSeries());
  ArrowFile arrow(file);
  ASSERT_EQ(arrow.messages.size(), 2u);
  EXPECT_EQ(arrow.messages[0].message->header_type(), fb::MessageHeader::Schema);
  EXPECT_EQ(arrow.messages[1].message->header_type(), fb::MessageHeader::RecordBatch);
  EXPECT_EQ(arrow.footer->version(), fb::MetadataVersion::V5);
  EXPECT_EQ(arrow.footer->dictionaries()->size(), 0u);
  ASSERT_EQ(arrow.footer->record_batches()->size(), 1u);
  const fb::Block* block = arrow.footer->record_batches()->Get(0);
  EXPECT_EQ(size_t(block->offset()), arrow.messages[1].offset);
  // The block's metadata length includes the 8 bytes of marker and size, hence the comparison with
  // metaLength and not with the bare flatbuffer size.
  EXPECT_EQ(size_t(block->meta_data_length()), arrow.messages[1].metaLength);
  EXPECT_EQ(block->body_length(), arrow.messages[1].message->body_length());
}

TEST(ArrowFileTest, BodyHoldsAlignedBuffersAndExactNullCounts) {
  const std::string file = encode(smallSeries());
  ArrowFile arrow(file);
  const fb::RecordBatch* batch = arrow.batch();
  EXPECT_EQ(batch->length(), 3);
  ASSERT_EQ(batch->nodes()->size(), 2u);
  EXPECT_EQ(batch->nodes()->Get(0)->null_count(), 0);
  EXPECT_EQ(batch->nodes()->Get(1)->null_count(), 1);
  ASSERT_EQ(batch->buffers()->size(), 4u);
  struct Expect {
    int64_t offset, length;
  };
  // time: no validity, 24 value bytes; speed: 1 validity byte (padded to 8), 24 value bytes.
  const Expect expect[] = {{0, 0}, {0, 24}, {24, 1}, {32, 24}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(batch->buffers()->Get(i)->offset(), expect[i].offset) << i;
    EXPECT_EQ(batch->buffers()->Get(i)->length(), expect[i].length) << i;
  }
  // 24 bytes of times, the 1-byte bitmap padded to 8, and 24 bytes of speeds make 56.
  EXPECT_EQ(arrow.messages[1].message->body_length(), 56);
  const size_t body = arrow.messages[1].body;
  EXPECT_EQ(read<uint8_t>(file, body + 24), 0b101);     // rows 0 and 2 valid
  // Reads the bitmap byte together with its 7 padding bytes; on a little-endian host the shift
  // drops the bitmap and leaves the padding.
  EXPECT_EQ(read<uint64_t>(file, body + 24) >> 8, 0u);  // zero padding after the bitmap
  // Row 2 of each column lies 16 bytes into its values: time 2 * 1000, then speed 2 * 0.5.
  EXPECT_EQ(read<int64_t>(file, body + 16), 2000);
  EXPECT_EQ(read<double>(file, body + 32 + 16), 1.0);
}

TEST(ArrowFileTest, SchemaCarriesGrafanaMetadataAndTypes) {
  const std::string file = encode(smallSeries());
  ArrowFile arrow(file);
  // The schema is stored twice, in the first message and in the footer. Both go through the same
  // checks, so a change that reaches just one copy fails here.
  for (const fb::Schema* schema : {arrow.messages[0].message->header_as_Schema(), arrow.footer->schema()}) {
    EXPECT_EQ(metadata(schema->custom_metadata()),
              (Pairs{{"meta", R"({"type":"timeseries-wide","typeVersion":[0,1],)"
                              R"("notices":[{"severity":"warning","text":"x \"y\""}]})"},
                     {"name", "response"},
                     {"refId", "A"}}));
    ASSERT_EQ(schema->fields()->size(), 2u);
    const fb::Field* time = schema->fields()->Get(0);
    EXPECT_EQ(time->name()->str(), "time");
    EXPECT_FALSE(time->nullable());
    ASSERT_EQ(time->type_type(), fb::Type::Timestamp);
    EXPECT_EQ(time->type_as_Timestamp()->unit(), fb::TimeUnit::Nanosecond);
    EXPECT_EQ(time->type_as_Timestamp()->timezone(), nullptr);
    EXPECT_EQ(metadata(time->custom_metadata()), (Pairs{{"tstype", "time"}}));
    const fb::Field* speed = schema->fields()->Get(1);
    EXPECT_TRUE(speed->nullable());
    ASSERT_EQ(speed->type_type(), fb::Type::FloatingPoint);
    EXPECT_EQ(speed->type_as_FloatingPoint()->precision(), fb::Precision::Double);
    EXPECT_EQ(metadata(speed->custom_metadata()),
              (Pairs{{"labels", R"({"asset":"A1","run":"R1"})"}, {"tstype", "number"}}));
  }
}

TEST(ArrowFileTest, FrameWithoutRowsHasNoRecordBatch) {
  Frame frame;
  frame.name = "empty";
  frame.fields.emplace_back("time", FieldType::Time);
  frame.fields.emplace_back("s", FieldType::String, true);
  const std::string file = encode(frame);
  ArrowFile arrow(file);
  EXPECT_EQ(arrow.messages.size(), 1u);
  EXPECT_EQ(arrow.footer->record_batches()->size(), 0u);
  EXPECT_EQ(arrow.footer->schema()->fields()->size(), 2u);
  // Without frame metadata there is no "meta" key, while an empty refId is still written as an
  // entry.
  EXPECT_EQ(metadata(arrow.footer->schema()->custom_metadata()), (Pairs{{"name", "empty"}, {"refId", ""}}));
}

TEST(ArrowFileTest, StringsAreWrittenInRowOrder) {
  Frame frame;
  Field field("s", FieldType::String, true);
  // The rows are then set out of order, and row 2 twice. Row 1 is never set and must come out
  // null; row 3 is set to an empty string and must not.
  field.resize(4);
  field.set(2, "cc");
  field.set(0, "a");
  field.set(2, "ccc");
  field.set(3, "");
  frame.fields.push_back(std::move(field));
  const std::string file = encode(frame);
  ArrowFile arrow(file);
  const auto* buffers = arrow.batch()->buffers();
  ASSERT_EQ(buffers->size(), 3u);
  EXPECT_EQ(arrow.batch()->nodes()->Get(0)->null_count(), 1);
  const size_t body = arrow.messages[1].body;
  // Bit i stands for row i, so rows 0, 2 and 3 are valid and row 1 is null.
  EXPECT_EQ(read<uint8_t>(file, body + size_t(buffers->Get(0)->offset())), 0b1101);
  // Four rows need five int32 offsets, 20 bytes.
  ASSERT_EQ(buffers->Get(1)->length(), 20);
  // Row i spans offsets i to i + 1: row 0 is 0..1 "a", row 1 is 1..1, row 2 is 1..4 "ccc", row 3
  // is 4..4. The null and the empty string look alike here and differ only in the bitmap.
  const int32_t expectOffsets[] = {0, 1, 1, 4, 4};
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(read<int32_t>(file, body + size_t(buffers->Get(1)->offset()) + 4 * i), expectOffsets[i]) << i;
  ASSERT_EQ(buffers->Get(2)->length(), 4);
  // The replaced value "cc" must leave no bytes behind.
  EXPECT_EQ(file.substr(body + size_t(buffers->Get(2)->offset()), 4), "accc");
}

TEST(ArrowFileTest, FieldsOfDifferentLengthsAreAnError) {
  Frame frame;
  frame.name = "bad";
  frame.fields.emplace_back("a", FieldType::Int32);
  frame.fields.emplace_back("b", FieldType::Int32);
  // Field 0 sets the expected length, so the error names field 1, which has stayed empty.
  frame.fields[0].append(1);
  auto file = encodeArrowFile(frame);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().text(), R"(frame "bad": field 1 ("b") has 0 rows, field 0 has 1)");
}

TEST(ArrowFileTest, EveryFixtureIsWellFramedWithBuffersInsideTheBody) {
  for (const auto& [name, frame] : frameFixtures()) {
    SCOPED_TRACE(name);
    const std::string file = encode(frame);
    // Held by pointer so that the object can be built inside ASSERT_NO_THROW and still be used
    // after it.
    std::unique_ptr<ArrowFile> arrow;
    ASSERT_NO_THROW(arrow = std::make_unique<ArrowFile>(file));
    const size_t rows = frame.fields.empty() ? 0 : frame.fields[0].size();
    ASSERT_EQ(arrow->messages.size(), rows > 0 ? 2u : 1u);
    // No record batch exists here, and batch() would throw.
    if (rows == 0) continue;
    const auto* batch = arrow->batch();
    const int64_t bodyLength = arrow->messages[1].message->body_length();
    for (const fb::Buffer* buffer : *batch->buffers()) {
      EXPECT_EQ(buffer->offset() % 8, 0);
      EXPECT_LE(buffer->offset() + buffer->length(), bodyLength);
    }
    for (size_t i = 0; i < frame.fields.size(); ++i) {
      EXPECT_EQ(batch->nodes()->Get(i)->length(), int64_t(rows));
      EXPECT_EQ(size_t(batch->nodes()->Get(i)->null_count()), frame.fields[i].nullCount());
    }
  }
}

}  // namespace
}  // namespace grafana
