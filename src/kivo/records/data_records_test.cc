/*
 * Checks the data endpoint's records at both ends of a fetch. The request side compares the
 * serialised query with exact text, so member order, omitted optionals and default values all
 * count. The response side feeds small JSON pages to queryResponse::parse and checks the decoded
 * fields, the borrowed Values views, Go-style leniency and the exact error texts. Since parse
 * rewrites its argument in place, each test gives it a string of its own and keeps that string's
 * buffer alive while it reads Values.
 */
#include "kivo/records/data_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kivo {
namespace {

TEST(DataQueryJson, MembersInWireOrderAbsentOptionalsLeftOut) {
  const kivoApiGetDataSubQuery channelInRun{kivoApiChannel{"c1", "r1"}, std::nullopt};
  const kivoApiGetDataSubQuery channel{kivoApiChannel{"c2", std::nullopt}, std::nullopt};
  const kivoApiGetDataSubQuery calculated{
      std::nullopt, kivoApiCalculatedChannel{"k1", {"$a * 2", {{"$a", "c3"}, {"$b", "c4"}}}, std::nullopt, false}};
  // An empty reference list still has to appear as [], unlike an absent optional, which drops its
  // member.
  const kivoApiGetDataSubQuery calculatedInRun{std::nullopt, kivoApiCalculatedChannel{"k2", {"1", {}}, "r2", true}};
  struct Case {
    // The case owns the list because kivoApiGetDataQuery holds only a span of sub-queries.
    std::vector<kivoApiGetDataSubQuery> queries;
    int64_t sampleMs;
    std::optional<std::string> pageToken;
    std::string json;
  };
  const Case cases[] = {
      // The first page: no "pageToken"; "sampleMs" and "combineRunData" also when 0 and false.
      {{channelInRun, calculated},
       0,
       std::nullopt,
       R"({"queries":[{"channel":{"channelId":"c1","runId":"r1"}},)"
       R"({"calculatedChannel":{"channelKey":"k1","expression":{"expression":"$a * 2","expressionChannelReferences":)"
       R"([{"channelReference":"$a","channelId":"c3"},{"channelReference":"$b","channelId":"c4"}]},)"
       R"("combineRunData":false}}],"startTime":"S","endTime":"E","sampleMs":0,"pageSize":10000})"},
      {{channel, calculatedInRun},
       250,
       "t2",
       R"({"queries":[{"channel":{"channelId":"c2"}},)"
       R"({"calculatedChannel":{"channelKey":"k2","expression":{"expression":"1","expressionChannelReferences":[]},)"
       R"("runId":"r2","combineRunData":true}}],"startTime":"S","endTime":"E","sampleMs":250,"pageSize":10000,)"
       R"("pageToken":"t2"})"},
  };
  for (const auto& c : cases) {
    kivoApiGetDataQuery q;
    // Borrows the vector inside cases, which outlives q; a temporary list here would leave the
    // span dangling before toJson reads it.
    q.Queries = c.queries;
    // The expected text carries these placeholders unchanged, so toJson must write the times as
    // given, without parsing them.
    q.StartTime = "S";
    q.EndTime = "E";
    q.SampleMs = c.sampleMs;
    q.PageToken = c.pageToken;
    // Text is compared rather than JSON values, because object equality could hide a changed
    // member order. PageSize is never set above, so the 10000 in both texts is the record's
    // default.
    EXPECT_EQ(toJson(q).dump(), c.json);
  }
}

// The page buffer as the fetch holds it after a successful decode.
bool viewsInto(std::string_view view, const std::string& page) {
  // The upper bound leaves out the padding: with 100 bytes of text the page holds 164, and a view
  // may end at offset 100 at most. The page must already be padded, or the subtraction would give
  // a bound before its start.
  return view.data() >= page.data() && view.data() + view.size() <= page.data() + page.size() - kPagePadding;
}

TEST(QueryResponseParse, ReadsMetadataAndKeepsValuesAsViewsIntoThePage) {
  // The first series has an unknown member with nested content, which must be skipped, and numbers
  // at the edge of their types: the largest uint32 as a key and the smallest int32 as an index.
  // The second puts "values" before "metadata", so decoding can't depend on member order.
  const std::string body = R"({"data":[
    {"metadata":{"dataType":"CHANNEL_DATA_TYPE_ENUM","sampledMs":-1000,"unit":{"ignored":[1,2]},
                 "asset":{"assetId":"a1","name":"pump-001"},"run":{"runId":"r1","name":"calibration-01"},
                 "channel":{"channelId":"c1","name":"mo\"de\u00e9",
                            "enumTypes":[{"name":"OFF","key":0},{"name":"MAX","key":4294967295}],
                            "bitFieldElements":[{"name":"level","index":-2147483648,"bitCount":4}]}},
     "values":[ {"timestamp":"2024-01-01T00:00:00Z","value":1} ]  },
    {"values":{"a":[]} , "metadata":null}],
   "nextPageToken":"t2","message":""})";
  // parse pads its argument, so body stays behind as the untouched text to compare with.
  std::string page = body;
  auto r = queryResponse::parse(page);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(page.size(), body.size() + kPagePadding);
  EXPECT_EQ(page.substr(0, body.size()), body);
  EXPECT_EQ(r->NextPageToken, "t2");
  EXPECT_EQ(r->ErrorMessage, "");
  ASSERT_EQ(r->Data.size(), 2u);

  queryResponseMetadata want;
  want.DataType = "CHANNEL_DATA_TYPE_ENUM";
  // The defaulted comparison of metadata compares Type as a pointer, so the decoder must point at
  // the same table entry, not at an equal copy.
  want.Type = channelDataType("CHANNEL_DATA_TYPE_ENUM");
  want.SampledMs = -1000;
  want.Asset = {"a1", "pump-001"};
  want.Run = {"r1", "calibration-01"};
  want.Channel = {"c1", "mo\"de\xC3\xA9", {{"OFF", 0}, {"MAX", 4294967295u}}, {{"level", -2147483647 - 1, 4}}};
  EXPECT_EQ(r->Data[0].Metadata, want);
  // A null "metadata" leaves the record at its defaults, including a null Type.
  EXPECT_EQ(r->Data[1].Metadata, queryResponseMetadata{});

  // Moving the page string keeps its bytes where the views point.
  const std::string moved = std::move(page);
  // The view runs from the opening to the closing bracket: blanks inside stay, while the two after
  // it are cut.
  EXPECT_EQ(r->Data[0].Values, R"([ {"timestamp":"2024-01-01T00:00:00Z","value":1} ])");
  EXPECT_EQ(r->Data[1].Values, R"({"a":[]})");
  // The bounds come from moved, which owns the buffer now; page is in a moved-from state.
  for (const auto& d : r->Data) EXPECT_TRUE(viewsInto(d.Values, moved));
}

TEST(QueryResponseParse, ValuesOfAnyShapeAsTheirText) {
  struct Case {
    std::string member, values;
  };
  // A missing member gives an empty view, while an explicit null gives the four characters null,
  // so a reader can tell them apart. Scalars lose their trailing blank too: "-1.5e3 " reads as
  // "-1.5e3".
  const Case cases[] = {
      {R"("values":[])", "[]"},         {R"("values" : [ ] )", "[ ]"},     {R"("values":null)", "null"},
      {R"("values":"NaN")", "\"NaN\""}, {R"("values":-1.5e3 )", "-1.5e3"}, {R"("other":[1])", ""},
  };
  for (const auto& c : cases) {
    std::string page = R"({"data":[{)" + c.member + R"(}]})";
    auto r = queryResponse::parse(page);
    ASSERT_TRUE(r) << c.member << ": " << r.error().text();
    ASSERT_EQ(r->Data.size(), 1u);
    EXPECT_EQ(r->Data[0].Values, c.values) << c.member;
  }
}

TEST(QueryResponseParse, ReadsAsGoDoes) {
  struct Case {
    std::string name, body;
    std::string token, message;
    size_t series;
  };
  const Case cases[] = {
      {"key case ignored as a fallback", R"({"NextPageToken":"t","MESSAGE":"m","Data":[{}]})", "t", "m", 1},
      {"nulls keep the empty value", R"({"data":null,"nextPageToken":null,"message":null})", "", "", 0},
      {"null page", "null", "", "", 0},
      {"a repeated list replaces", R"({"data":[{},{}],"data":[{}]})", "", "", 1},
      {"escapes", R"({"message":"a\"b\\c\n\u00e9\ud83d\ude00"})", "", "a\"b\\c\n\xC3\xA9\xF0\x9F\x98\x80", 0},
      {"lone surrogate escapes", R"({"message":"\ud800x\udc00"})", "", "\xEF\xBF\xBDx\xEF\xBF\xBD", 0},
      {"invalid UTF-8 in a string", "{\"message\":\"bad \xFF\"}", "", "bad \xEF\xBF\xBD", 0},
  };
  for (const auto& c : cases) {
    std::string page = c.body;
    auto r = queryResponse::parse(page);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->NextPageToken, c.token) << c.name;
    EXPECT_EQ(r->ErrorMessage, c.message) << c.name;
    EXPECT_EQ(r->Data.size(), c.series) << c.name;
  }
}

TEST(QueryResponseParse, InvalidUtf8ReadsAsReplacementAndValuesViewTheRepairedPage) {
  // Each bad byte grows to the three bytes of U+FFFD. The one in the name comes before "values",
  // so repairing it moves the list by two bytes, and a view taken at the old offset would miss it.
  std::string page = "{\"data\":[{\"metadata\":{\"channel\":{\"name\":\"n\xFE\"}},\"values\":[\"v\xFF\"]}]}";
  auto r = queryResponse::parse(page);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->Data.size(), 1u);
  EXPECT_EQ(r->Data[0].Metadata.Channel.Name, "n\xEF\xBF\xBD");
  EXPECT_EQ(r->Data[0].Values, "[\"v\xEF\xBF\xBD\"]");
  EXPECT_TRUE(viewsInto(r->Data[0].Values, page));
}

TEST(QueryResponseParse, FailsWithGoTextsAndLeavesThePageAsItCame) {
  struct Case {
    std::string body, error;
  };
  // The range cases sit one past the limit: 9223372036854775808 for int64, 4294967296 and -1 for
  // uint32, 2147483648 for int32. A number that doesn't fit is quoted in the error, whereas a
  // wrong JSON type is only named. Paths list member names without array positions.
  const Case cases[] = {
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"", "unexpected end of JSON input"},
      {R"({"data":[]} x)", "invalid character 'x' after top-level value"},
      // Malformed JSON fails also inside a member that is skipped.
      {R"({"other":[1,],"data":[]})", "invalid character ']' looking for beginning of value"},
      {"[]", "cannot unmarshal array into value of type queryResponse"},
      {R"({"data":{}})", "cannot unmarshal object into field queryResponse.data of type []queryResponseData"},
      {R"({"data":[5]})", "cannot unmarshal number into field queryResponse.data of type queryResponseData"},
      {R"({"nextPageToken":5})", "cannot unmarshal number into field queryResponse.nextPageToken of type string"},
      {R"({"data":[{"metadata":{"asset":"a1"}}]})",
       "cannot unmarshal string into field queryResponse.data.metadata.asset of type queryResponseAsset"},
      // Numbers must be JSON numbers, and fit.
      {R"({"data":[{"metadata":{"sampledMs":"1000"}}]})",
       "cannot unmarshal string into field queryResponse.data.metadata.sampledMs of type int64"},
      {R"({"data":[{"metadata":{"sampledMs":1.5}}]})",
       "cannot unmarshal number 1.5 into field queryResponse.data.metadata.sampledMs of type int64"},
      {R"({"data":[{"metadata":{"sampledMs":9223372036854775808}}]})",
       "cannot unmarshal number 9223372036854775808 into field queryResponse.data.metadata.sampledMs of type int64"},
      {R"({"data":[{"metadata":{"channel":{"enumTypes":[{"key":"7"}]}}}]})",
       "cannot unmarshal string into field queryResponse.data.metadata.channel.enumTypes.key of type uint32"},
      {R"({"data":[{"metadata":{"channel":{"enumTypes":[{"key":-1}]}}}]})",
       "cannot unmarshal number -1 into field queryResponse.data.metadata.channel.enumTypes.key of type uint32"},
      {R"({"data":[{"metadata":{"channel":{"enumTypes":[{"key":4294967296}]}}}]})",
       "cannot unmarshal number 4294967296 into field queryResponse.data.metadata.channel.enumTypes.key of type "
       "uint32"},
      {R"({"data":[{"metadata":{"channel":{"bitFieldElements":[{"index":2147483648}]}}}]})",
       "cannot unmarshal number 2147483648 into field queryResponse.data.metadata.channel.bitFieldElements.index of "
       "type int32"},
      {R"({"data":[{"metadata":{"channel":{"bitFieldElements":[{"bitCount":true}]}}}]})",
       "cannot unmarshal bool into field queryResponse.data.metadata.channel.bitFieldElements.bitCount of type "
       "uint32"},
      {"{\"data\":[{\"metadata\":{\"sampledMs\":\"1\"}}],\"message\":\"\xFF\"}",
       "cannot unmarshal string into field queryResponse.data.metadata.sampledMs of type int64"},
  };
  for (const auto& c : cases) {
    std::string page = c.body;
    auto r = queryResponse::parse(page);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text(), c.error) << c.body;
    // A page that can't be decoded must count as an ordinary failure, not as a cancellation.
    EXPECT_FALSE(r.error().isCancelled());
    // Only the last body holds an FF byte. Its text may come back with that byte replaced, so it
    // is exempt from the comparison.
    if (c.body.find('\xFF') == std::string::npos) {
      // Equality also proves that the padding is gone again, since c.body never had any.
      EXPECT_EQ(page, c.body);
    }
  }
}

}  // namespace
}  // namespace kivo
