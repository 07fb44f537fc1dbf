/*
 * Feeds literal JSON pages to the parseResponse functions and compares the decoded records, tokens
 * and error texts. The tests move from a full page with unknown members, through odd but accepted
 * keys and nulls, to pages that must fail, and end with two pages of very different size decoded
 * in a row. Several of them also check that the body handed in comes back unchanged, since
 * parseResponse takes it by non-const reference.
 */
#include "kivo/api/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kivo {
namespace {

TEST(Records, DecodeEveryFieldAndSkipTheRest) {
  std::string body = R"({
    "channels": [
      {"channelId": "c1", "name": "pump \"main\"", "assetId": "a1", "assetName": "M\u00fcnchen 1",
       "description": "line\nbreak", "unit": "°C", "dataType": "CHANNEL_DATA_TYPE_DOUBLE",
       "extra": {"nested": [1, {"x": null}], "s": "}"}, "enumTypes": [{"key": 1}]},
      {"name": "only name", "unit": null},
      null
    ],
    "unknownTop": [true, false, 1.5e3],
    "nextPageToken": "tok/1=="
  })";
  const std::string original = body;
  auto page = listChannelsQueryResponse::parseResponse(body);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(body, original);  // padding for the parser is not left behind
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(page->items[0], (Channel{"c1", "pump \"main\"", "a1", "München 1", "line\nbreak", "°C",
                                     "CHANNEL_DATA_TYPE_DOUBLE"}));
  // A null member reads the same as a missing one: unit is empty here, just like the absent
  // channelId.
  EXPECT_EQ(page->items[1], (Channel{"", "only name", "", "", "", "", ""}));
  // A null element still takes its place in the list as an empty record, which is why three items
  // are expected.
  EXPECT_EQ(page->items[2], Channel{});
  EXPECT_EQ(page->nextPageToken, "tok/1==");

  body = R"({"runs":[{"runId":"r1","name":"Run 1","clientKey":"ck","startTime":"2024-01-02T03:04:05.123456789Z",
             "stopTime":"2024-01-02T04:00:00Z"}]})";
  auto runs = listRunsQueryResponse::parseResponse(body);
  ASSERT_TRUE(runs) << runs.error().text();
  // The start time keeps its nine fraction digits because times stay text and are not parsed.
  EXPECT_EQ(runs->items, (std::vector<kivo::Run>{{"r1", "Run 1", "ck", "2024-01-02T03:04:05.123456789Z",
                                            "2024-01-02T04:00:00Z"}}));
  // A page without the member gives an empty token, which handlePaginatedRequest takes as the last
  // page.
  EXPECT_EQ(runs->nextPageToken, "");
}

// Keys match without regard to case, so "AssetID" fills AssetId. A repeated key replaces what came
// before, even for a list: [a] followed by [b] leaves only b, not both.
TEST(Records, KeysMatchLikeGoAndNullsLeaveFieldsEmpty) {
  struct Case {
    std::string body;
    std::vector<Asset> items;
    std::string token;
  };
  const Case cases[] = {
      {"null", {}, ""},
      {"{}", {}, ""},
      {R"({"assets":null,"nextPageToken":null})", {}, ""},
      {R"({"assets":[{"assetId":"a"}],"assets":[{"assetId":"b"}]})", {{"b", ""}}, ""},  // the last wins
      {R"({"ASSETS":[{"AssetID":"a","NAME":"n"}],"NextPageToken":"t"})", {{"a", "n"}}, "t"},
      {R"({"assets":[{"assetId":"a","assetId":"b"}]})", {{"b", ""}}, ""},
  };
  for (const auto& c : cases) {
    std::string body = c.body;
    auto page = listAssetsQueryResponse::parseResponse(body);
    ASSERT_TRUE(page) << c.body << ": " << page.error().text();
    EXPECT_EQ(page->items, c.items) << c.body;
    EXPECT_EQ(page->nextPageToken, c.token) << c.body;
  }
}

// Covers bodies that are not valid JSON, among them truncated ones and one with a second top-level
// value, and valid JSON of the wrong type. For the latter the error names the path down to the
// field, such as assets.assetId, and the type expected there.
TEST(Records, MalformedOrMistypedPagesFail) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "json unmarshal: unexpected end of JSON input"},
      {"   ", "json unmarshal: unexpected end of JSON input"},
      {R"({"assets":[{"assetId":"a"})", "json unmarshal: ..."},
      {R"({"assets":[{"assetId":"a)", "json unmarshal: ..."},
      {"{} {}", "json unmarshal: invalid character after top-level value"},
      {"nonsense", "json unmarshal: ..."},
      {"[]", "json unmarshal: cannot unmarshal array into value of type listAssetsQueryResponse"},
      {R"("text")", "json unmarshal: cannot unmarshal string into value of type listAssetsQueryResponse"},
      {R"({"assets":{}})",
       "json unmarshal: cannot unmarshal object into field listAssetsQueryResponse.assets of type []Asset"},
      {R"({"assets":["a1"]})",
       "json unmarshal: cannot unmarshal string into field listAssetsQueryResponse.assets of type Asset"},
      {R"({"assets":[{"assetId":7}]})",
       "json unmarshal: cannot unmarshal number into field listAssetsQueryResponse.assets.assetId of type string"},
      {R"({"assets":[{"name":["x"]}]})",
       "json unmarshal: cannot unmarshal array into field listAssetsQueryResponse.assets.name of type string"},
      {R"({"nextPageToken":true})",
       "json unmarshal: cannot unmarshal bool into field listAssetsQueryResponse.nextPageToken of type string"},
  };
  for (const auto& [input, error] : cases) {
    std::string body = input;
    auto page = listAssetsQueryResponse::parseResponse(body);
    ASSERT_FALSE(page) << input;
    // A trailing "..." in the table means that only the start is compared: "json unmarshal: ..."
    // requires the prefix "json unmarshal: " and leaves the rest of the message open.
    if (error.ends_with("...")) {
      EXPECT_THAT(page.error().text(), ::testing::StartsWith(error.substr(0, error.size() - 3))) << input;
    } else {
      EXPECT_EQ(page.error().text(), error) << input;
    }
    // The body must also be restored on the failure paths, not just after a successful decode.
    EXPECT_EQ(body, input);
  }
}

// Decodes 1000 channels and then a single one on the same thread. Anything the decoder carried
// over from the big page would show up as extra items, filled fields or the old token "next".
TEST(Records, FullChannelPageThenSmallPageOnTheSameThread) {
  std::string body = R"({"channels":[)";
  for (int i = 0; i < 1000; ++i) {
    // The first placeholder is the separating comma, left empty for record 0 so that the array
    // stays valid JSON.
    body += fmt::format(R"({}{{"channelId":"c{}","name":"channel {}","assetId":"a","assetName":"A","description":"",
                          "unit":"V","dataType":"CHANNEL_DATA_TYPE_INT_64"}})",
                        i ? "," : "", i, i);
  }
  body += R"(],"nextPageToken":"next"})";
  auto big = listChannelsQueryResponse::parseResponse(body);
  ASSERT_TRUE(big) << big.error().text();
  ASSERT_EQ(big->items.size(), 1000u);
  EXPECT_EQ(big->items[999].Name, "channel 999");
  EXPECT_EQ(big->nextPageToken, "next");

  std::string small = R"({"channels":[{"channelId":"x"}]})";
  auto page = listChannelsQueryResponse::parseResponse(small);
  ASSERT_TRUE(page) << page.error().text();
  // Only channelId was sent, so the other six fields must be empty and not hold values such as "V"
  // from the page before.
  EXPECT_EQ(page->items, (std::vector<Channel>{{"x", "", "", "", "", "", ""}}));
  EXPECT_EQ(page->nextPageToken, "");
}

}  // namespace
}  // namespace kivo
