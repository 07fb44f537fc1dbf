/*
 * Tests of the conversion from the binding's replies to the host's wire messages, and of how the
 * host's config values are read. Each conversion test builds a reply, passes it to toProto and
 * checks the protobuf message that comes out; the UTF-8 test also serialises and parses that
 * message first. The config tests fill only a PluginContext's grafanaConfig map and read it back
 * through responseFrameLimit and hostConfigOf. The tests share no mutable state, so they can run
 * in any order.
 */
#include "grafana/convert.h"

#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "grafana/arrow.h"

namespace grafana {
namespace {

// A reply goes over the wire only if it serialises and parses back; protobuf
// rejects string fields that are not valid UTF-8.
template <class Message>
Message roundTrip(const Message& m) {
  // EXPECT, not ASSERT: gtest's ASSERT macros return without a value and do not compile in a
  // function that returns a Message. After a failure the caller still gets `back` and goes on
  // checking it.
  std::string wire;
  EXPECT_TRUE(m.SerializeToString(&wire));
  Message back;
  EXPECT_TRUE(back.ParseFromString(wire));
  return back;
}

// U+FFFD in UTF-8. It must stay above kTexts, whose initialiser reads it: within one file, globals
// are initialised in order of definition.
const std::string kReplacement = "\xEF\xBF\xBD";

struct TextCase {
  const char* name;
  std::string in, want;
};

// The number of replacements is part of the expectation. ED may only be followed by 80 to 9F, so
// in ED A0 80 each byte is invalid by itself and gives three; C0 starts no valid sequence and AF
// is a stray continuation byte, giving two. A cut C3 gives one and must not swallow the quote
// after it.
const TextCase kTexts[] = {
    {"ascii", "plain text", "plain text"},
    {"multibyte", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
    {"invalid bytes", "{\"url\":\"\xFF\xFE\"}", "{\"url\":\"" + kReplacement + kReplacement + "\"}"},
    {"cut multibyte", "last read: '\xC3'", "last read: '" + kReplacement + "'"},
    {"surrogate", "a\xED\xA0\x80z", "a" + kReplacement + kReplacement + kReplacement + "z"},
    {"overlong", "\xC0\xAF", kReplacement + kReplacement},
};

TEST(ConvertTest, EveryReplyStringIsValidUtf8AndBytesStayExact) {
  for (const auto& c : kTexts) {
    SCOPED_TRACE(c.name);

    QueryDataResponse data;
    // The same text serves as refId and as error, so both the map key and the value are checked.
    data[c.in] = DataResponse{{}, c.in, 0, ErrorSource::Plugin};
    pluginv2::QueryDataResponse dataOut;
    toProto(data, dataOut);
    dataOut = roundTrip(dataOut);
    // ASSERT, because the next line dereferences begin(), which an empty map does not allow.
    ASSERT_EQ(dataOut.responses().size(), 1u);
    const auto& [refId, d] = *dataOut.responses().begin();
    EXPECT_EQ(refId, c.want);
    EXPECT_EQ(d.error(), c.want);
    EXPECT_EQ(d.errorsource(), "plugin");  // a type now, never free text

    pluginv2::CheckHealthResponse healthOut;
    toProto(CheckHealthResult{HealthStatus::Error, c.in, c.in}, healthOut);
    healthOut = roundTrip(healthOut);
    EXPECT_EQ(healthOut.message(), c.want);
    // Compared with the input, not with `want`: the JSON details must keep even invalid bytes,
    // while the message beside them is repaired.
    EXPECT_EQ(healthOut.jsondetails(), c.in);

    pluginv2::CallResourceResponse resourceOut;
    // The second value shows that valid text next to a repaired one stays as it is and that the
    // order of values is kept.
    toProto(CallResourceResponse{200, {{c.in, {c.in, "ok"}}}, c.in}, resourceOut);
    resourceOut = roundTrip(resourceOut);
    ASSERT_EQ(resourceOut.headers().size(), 1u);
    const auto& [key, values] = *resourceOut.headers().begin();
    EXPECT_EQ(key, c.want);
    ASSERT_EQ(values.values_size(), 2);
    EXPECT_EQ(values.values(0), c.want);
    EXPECT_EQ(values.values(1), "ok");
    EXPECT_EQ(resourceOut.body(), c.in);

    EXPECT_EQ(toGrpcStatus(grpc::StatusCode::UNKNOWN, c.in).error_message(), c.want);
  }
}

TEST(ConvertTest, HealthStatusMapsOneToOne) {
  const std::pair<HealthStatus, pluginv2::CheckHealthResponse::HealthStatus> cases[] = {
      {HealthStatus::Unknown, pluginv2::CheckHealthResponse::UNKNOWN},
      {HealthStatus::Ok, pluginv2::CheckHealthResponse::OK},
      {HealthStatus::Error, pluginv2::CheckHealthResponse::ERROR},
  };
  for (const auto& [status, wire] : cases) {
    pluginv2::CheckHealthResponse out;
    toProto(CheckHealthResult{status, "m", {}}, out);
    EXPECT_EQ(out.status(), wire) << int(status);
  }
}

TEST(ConvertTest, StatusDefaultsAndAFrameThatCannotBeEncoded) {
  Frame uneven;
  uneven.name = "uneven";
  uneven.fields.emplace_back("a", FieldType::Int32);
  uneven.fields.emplace_back("b", FieldType::Int32);
  // Only field 0 gets a row, so the lengths are 1 and 0. The literal must be an int: append picks
  // the column by the argument's type, and a mismatch with Int32 throws.
  uneven.fields[0].append(1);
  Frame fine;
  fine.fields.emplace_back("a", FieldType::Int32);

  QueryDataResponse r;
  r["OK"] = DataResponse{};
  r["ERR"] = DataResponse{{}, "boom", 0, ErrorSource::Plugin};
  r["OWN"] = failedResponse(400, "bad query", ErrorSource::Downstream);
  r["FRAME"] = DataResponse{};
  // The encodable frame goes first, so it is already converted when the second one fails; the
  // reply must then drop it too.
  r["FRAME"].frames.push_back(std::move(fine));
  r["FRAME"].frames.push_back(std::move(uneven));
  pluginv2::QueryDataResponse out;
  toProto(r, out);

  struct Want {
    const char* refId;
    int32_t status;
    std::string error, errorSource;
  };
  const Want wants[] = {
      {"OK", 200, "", ""},
      {"ERR", 500, "boom", "plugin"},
      {"OWN", 400, "bad query", "downstream"},
      {"FRAME", 500, R"(error encoding frame: frame "uneven": field 1 ("b") has 0 rows, field 0 has 1)", "plugin"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.refId);
    const auto& d = out.responses().at(w.refId);
    EXPECT_EQ(d.status(), w.status);
    EXPECT_EQ(d.error(), w.error);
    EXPECT_EQ(d.errorsource(), w.errorSource);
    EXPECT_EQ(d.frames_size(), 0);  // the only frames belong to FRAME, which failed
  }
}

// Each frame's Arrow file is some hundreds of bytes; the limit lets through
// the first query's two frames and the second's first, so the second query
// fails whole, the third (one frame) still fits only if nothing of the
// second was counted.
TEST(Convert, FramesPastTheResponseLimitFailTheirQueryOnly) {
  auto frame = [] {
    Frame f;
    f.fields.emplace_back("a", FieldType::Int32);
    for (int i = 0; i < 10; ++i) f.fields[0].append(i);
    return f;
  };
  Frame probe = frame();
  // A frame without a refId takes its response's, so the probe needs one to have the same size as
  // the frames sent. All the refIds are one letter long, so one size fits all three queries.
  probe.refId = "A";
  const size_t one = encodeArrowFile(probe).value().size();

  QueryDataResponse r;
  for (const char* refId : {"A", "B", "C"}) r[refId] = DataResponse{};
  r["A"].frames.push_back(frame());
  r["A"].frames.push_back(frame());
  r["B"].frames.push_back(frame());
  r["B"].frames.push_back(frame());
  r["C"].frames.push_back(frame());
  pluginv2::QueryDataResponse out;
  // In frame sizes the limit is 3.5. A takes 2; B would reach 4 and fails; C then brings the total
  // to 3. Had B's first frame stayed counted, C would reach 4 and fail as well. This relies on A
  // being converted before B.
  toProto(r, out, 3 * one + one / 2);

  const auto& a = out.responses().at("A");
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(a.frames_size(), 2);
  const auto& b = out.responses().at("B");
  EXPECT_EQ(b.status(), 400);
  EXPECT_EQ(b.frames_size(), 0);
  EXPECT_EQ(b.errorsource(), "plugin");
  EXPECT_EQ(b.error(), fmt::format("the data frames of this query take the response past {} bytes: narrow the time "
                                   "range, raise the interval or split the query",
                                   3 * one + one / 2));
  const auto& c = out.responses().at("C");
  EXPECT_EQ(c.status(), 200);
  EXPECT_EQ(c.frames_size(), 1);
}

TEST(Convert, ResponseFrameLimitTakesTheHostsSmallerLimit) {
  // 99999999999999 is a valid number but above kMaxResponseFrameBytes (1073741824), so the smaller
  // bound stays. The other rejected values are not positive whole numbers.
  const std::pair<const char*, size_t> cases[] = {
      {nullptr, kMaxResponseFrameBytes}, {"1000", 1000},
      {"0", kMaxResponseFrameBytes},     {"-5", kMaxResponseFrameBytes},
      {"12x", kMaxResponseFrameBytes},   {"99999999999999", kMaxResponseFrameBytes},
  };
  for (const auto& [value, want] : cases) {
    PluginContext pc;
    // A null value leaves the key out altogether; a std::string must not be assigned from a null
    // pointer.
    if (value) pc.grafanaConfig["GF_RESPONSE_LIMIT"] = value;
    EXPECT_EQ(responseFrameLimit(pc), want) << (value ? value : "unset");
  }
}

TEST(Convert, HostConfigReadsPositiveWholeNumbers) {
  PluginContext pc;
  EXPECT_EQ(hostConfigOf(pc).concurrentQueryCount, 0);
  pc.grafanaConfig = {{"GF_CONCURRENT_QUERY_COUNT", "4"},
                      {"GF_RESPONSE_LIMIT", "1000"},
                      {"GF_USER_FACING_DEFAULT_ERROR", "ask the admin"}};
  const HostConfig c = hostConfigOf(pc);
  EXPECT_EQ(c.concurrentQueryCount, 4);
  EXPECT_EQ(c.responseLimit, 1000u);
  EXPECT_EQ(c.userFacingDefaultError, "ask the admin");
  // The last value exceeds any 64-bit integer and counts as unreadable, hence 0.
  for (const char* bad : {"0", "-1", "4x", "", "99999999999999999999999"}) {
    pc.grafanaConfig = {{"GF_CONCURRENT_QUERY_COUNT", bad}};
    EXPECT_EQ(hostConfigOf(pc).concurrentQueryCount, 0) << bad;
  }
  // This one fits in 64 bits but not in an int, so it is capped at the largest int instead of
  // being dropped.
  pc.grafanaConfig = {{"GF_CONCURRENT_QUERY_COUNT", "99999999999"}};
  EXPECT_EQ(hostConfigOf(pc).concurrentQueryCount, std::numeric_limits<int>::max());
}

}  // namespace
}  // namespace grafana
