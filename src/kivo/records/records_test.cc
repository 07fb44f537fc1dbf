/*
 * Feeds JSON texts to the list responses' parseResponse functions and compares the records, the
 * page token or the exact error text with what Go's decoder gives. checkJsonSyntax is also run on
 * its own, because it decides whether a page gets as far as the decoder at all. Most checks are
 * tables of input and expected outcome, so a new case is usually one more row. The tests share no
 * fixture; what can carry over between them is the decoder's thread-local parser, which keeps its
 * buffers from one page to the next.
 */
#include "kivo/records/records.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kivo/records/page_json.h"

namespace kivo {
namespace {

// Covers a page with escapes, null values, a null item and members the field table does not list,
// then a page of runs. The unknown members hold nested containers and a string containing a
// closing brace, so a skip that counted braces without regard to strings would end too early.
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
  // parseResponse takes the body by reference and lengthens it while parsing, so the comparison
  // further down needs a copy taken beforehand.
  const std::string original = body;
  auto page = listChannelsQueryResponse::parseResponse(body);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(body, original);  // padding for the parser is not left behind
  // The null element counts: readItems appends a record before readItem looks at the type, and
  // null returns at once, leaving that record empty.
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(page->items[0],
            (Channel{"c1", "pump \"main\"", "a1", "München 1", "line\nbreak", "°C", "CHANNEL_DATA_TYPE_DOUBLE"}));
  // A null unit and the absent keys end up the same, as empty strings.
  EXPECT_EQ(page->items[1], (Channel{"", "only name", "", "", "", "", ""}));
  EXPECT_EQ(page->items[2], Channel{});
  EXPECT_EQ(page->nextPageToken, "tok/1==");

  // Times stay text, so all nine fraction digits must survive. The line break inside the literal
  // falls between two members, where JSON allows white space.
  body = R"({"runs":[{"runId":"r1","name":"Run 1","clientKey":"ck","startTime":"2024-01-02T03:04:05.123456789Z",
             "stopTime":"2024-01-02T04:00:00Z"}]})";
  auto runs = listRunsQueryResponse::parseResponse(body);
  ASSERT_TRUE(runs) << runs.error().text();
  // The qualified name is needed: inside a TEST body a plain Run finds the member function
  // testing::Test::Run before the record type.
  EXPECT_EQ(runs->items,
            (std::vector<kivo::Run>{{"r1", "Run 1", "ck", "2024-01-02T03:04:05.123456789Z", "2024-01-02T04:00:00Z"}}));
  EXPECT_EQ(runs->nextPageToken, "");
}

TEST(Records, KeysMatchLikeGoAndNullsLeaveFieldsEmpty) {
  struct Case {
    std::string body;
    std::vector<Asset> items;
    std::string token;
  };
  // A top-level null is a valid, empty page. With a repeated "assets", readItems clears the vector
  // before reading, so the result is b alone and not a followed by b; a repeated "assetId" is
  // simply assigned again. "AssetID" fails the in-place comparison with "assetId" and is found by
  // findField's second, case-insensitive pass.
  const Case cases[] = {
      {"null", {}, ""},
      {"{}", {}, ""},
      {R"({"assets":null,"nextPageToken":null})", {}, ""},
      {R"({"assets":[{"assetId":"a"}],"assets":[{"assetId":"b"}]})", {{"b", ""}}, ""},  // the last wins
      {R"({"ASSETS":[{"AssetID":"a","NAME":"n"}],"NextPageToken":"t"})", {{"a", "n"}}, "t"},
      {R"({"assets":[{"assetId":"a","assetId":"b"}]})", {{"b", ""}}, ""},
  };
  for (const auto& c : cases) {
    // The table is const while parseResponse needs a string it can modify, hence the copy per
    // case.
    std::string body = c.body;
    auto page = listAssetsQueryResponse::parseResponse(body);
    ASSERT_TRUE(page) << c.body << ": " << page.error().text();
    EXPECT_EQ(page->items, c.items) << c.body;
    EXPECT_EQ(page->nextPageToken, c.token) << c.body;
  }
}

// An annotation also has lists of strings and booleans: null empties a list
// (and reads as the empty text inside one), a repeated key replaces it.
TEST(Records, AnnotationListsAndBooleans) {
  // The number under "tags" inside "extra" raises no type error, since "extra" is unknown and is
  // skipped with all it contains. In the second record the first "assetIds" list is dropped
  // because readValue clears the vector before it reads the empty one.
  std::string body = R"({"annotations":[
    {"annotationId":"n1","name":"Alarm","description":"d","startTime":"2024-05-01T10:00:00.5Z",
     "endTime":"2024-05-01T11:00:00Z","createdDate":"c","modifiedDate":"m","runId":"r1","organizationId":"o",
     "annotationType":"ANNOTATION_TYPE_PHASE","tags":["a","b\"c"],"state":"s","pending":true,
     "assetIds":["x1",null],"isArchived":false,"extra":[{"tags":1}]},
    {"annotationId":"n2","tags":null,"assetIds":["gone"],"assetIds":[],"pending":null}
  ],"nextPageToken":"p2"})";
  auto page = listKivoAnnotationsResponse::parseResponse(body);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->items.size(), 2u);
  // The values are matched to fields by position, so this depends on the declaration order in
  // KivoAnnotation. Most fields are strings, and swapping two of them there would still compile
  // but compare the wrong ones.
  EXPECT_EQ(page->items[0], (KivoAnnotation{"n1",
                                            "Alarm",
                                            "d",
                                            "2024-05-01T10:00:00.5Z",
                                            "2024-05-01T11:00:00Z",
                                            "c",
                                            "m",
                                            "r1",
                                            "o",
                                            "ANNOTATION_TYPE_PHASE",
                                            {"a", "b\"c"},
                                            "s",
                                            true,
                                            {"x1", ""},
                                            false}));
  // Fields not set here keep their defaults, which shows that a null "pending" leaves false in
  // place and that both lists end up empty.
  KivoAnnotation second;
  second.AnnotationId = "n2";
  EXPECT_EQ(page->items[1], second);
  EXPECT_EQ(page->nextPageToken, "p2");

  // The path joins the response type, the items key and the field key with dots and carries no
  // index. A value that is not a list is reported against []string, while a wrong element inside
  // one is reported against string with the same path, as for "assetIds":[1]. Booleans are not
  // converted from the text "true" or the number 0.
  const std::pair<std::string, std::string> mistyped[] = {
      {R"({"annotations":[{"tags":"a"}]})",
       "cannot unmarshal string into field listKivoAnnotationsResponse.annotations.tags of type []string"},
      {R"({"annotations":[{"assetIds":[1]}]})",
       "cannot unmarshal number into field listKivoAnnotationsResponse.annotations.assetIds of type string"},
      {R"({"annotations":[{"pending":"true"}]})",
       "cannot unmarshal string into field listKivoAnnotationsResponse.annotations.pending of type bool"},
      {R"({"annotations":[{"isArchived":0}]})",
       "cannot unmarshal number into field listKivoAnnotationsResponse.annotations.isArchived of type bool"},
  };
  for (const auto& [input, error] : mistyped) {
    std::string text = input;
    auto failed = listKivoAnnotationsResponse::parseResponse(text);
    ASSERT_FALSE(failed) << input;
    EXPECT_EQ(failed.error().text(), "json unmarshal: " + error) << input;
  }
}

// Texts as Go's encoding/json gives them. A page fails whole wherever the
// damage is, members that are skipped unread included, and a syntax error
// anywhere wins over a type error before it.
TEST(Records, MalformedOrMistypedPagesFail) {
  // The rows up to the \xff one are refused by checkJsonSyntax; from "[]" on the text is well
  // formed and the type checks refuse it. In {"assets":{},"x":-} both faults are present, and the
  // numeric one is reported because the whole body is checked before decoding starts. For "x":01
  // the number ends after 0, so the 1 is an unexpected character after a finished pair.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"assets":[{"assetId":"a"})", "unexpected end of JSON input"},
      {R"({"assets":[{"assetId":"a)", "unexpected end of JSON input"},
      {"{} {}", "invalid character '{' after top-level value"},
      {R"({"assets":[]} x)", "invalid character 'x' after top-level value"},
      {"nonsense", "invalid character 'o' in literal null (expecting 'u')"},
      {R"({"assets":[],"x":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"assets":[{"assetId":"a","extra":{"k" 1}}]})", "invalid character '1' after object key"},
      {R"({"x":[1 2 3],"assets":[{"assetId":"a"}]})", "invalid character '2' after array element"},
      {R"({"x":01,"assets":[]})", "invalid character '1' after object key:value pair"},
      {R"({"assets":[{"assetId":"a","x":"\q"}]})", "invalid character 'q' in string escape code"},
      {"{\"assets\":[],\"x\":\"tab\there\"}", "invalid character '\\t' in string literal"},
      {R"({"assets":{},"x":-})", "invalid character '}' in numeric literal"},
      {"{\"assets\":[]}\xff", "invalid character 'ÿ' after top-level value"},
      {"[]", "cannot unmarshal array into value of type listAssetsQueryResponse"},
      {R"("text")", "cannot unmarshal string into value of type listAssetsQueryResponse"},
      {R"({"assets":{}})", "cannot unmarshal object into field listAssetsQueryResponse.assets of type []Asset"},
      {R"({"assets":["a1"]})", "cannot unmarshal string into field listAssetsQueryResponse.assets of type Asset"},
      {R"({"assets":[{"assetId":7}]})",
       "cannot unmarshal number into field listAssetsQueryResponse.assets.assetId of type string"},
      {R"({"assets":[{"name":["x"]}]})",
       "cannot unmarshal array into field listAssetsQueryResponse.assets.name of type string"},
      {R"({"nextPageToken":true})",
       "cannot unmarshal bool into field listAssetsQueryResponse.nextPageToken of type string"},
  };
  for (const auto& [input, error] : cases) {
    std::string body = input;
    auto page = listAssetsQueryResponse::parseResponse(body);
    ASSERT_FALSE(page) << input;
    EXPECT_EQ(page.error().text(), "json unmarshal: " + error) << input;
    // The body must come back unchanged on failure too. Syntax errors return before any padding is
    // added; type errors return early through the destructor that cuts the padding off.
    EXPECT_EQ(body, input);
  }
}

// Go's scanner, state by state: what it accepts and the text of each refusal.
// The end of the text counts as one space ("tru" fails on ' ').
TEST(CheckJsonSyntax, AcceptsWhatGoAcceptsWithGoTexts) {
  // 10000 nested levels are the deepest accepted. The table wraps this text and the object one in
  // one more level, and the refusal then names the bracket or brace that opens level 10001.
  const std::string deepArrays = std::string(10000, '[') + std::string(10000, ']');
  // Each round opens an object whose value is the next object; the innermost value is 1, followed
  // by as many closing braces.
  const std::string deepObjects = [] {
    std::string s;
    for (int i = 0; i < 10000; ++i) s += R"({"a":)";
    return s + "1" + std::string(10000, '}');
  }();
  // An empty expected text means the input is accepted. The closing space explains the cut inputs:
  // after "[1," or inside an open string a space is allowed, so the text is merely incomplete,
  // whereas after "-" or a lone backslash the space itself is refused. Bytes from 0x80 up are
  // named as the code point of the same value, so 0xEF shows as ï. The row with a NUL byte passes
  // its length, 10, because a string built from the bare literal would stop at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n{}\n ", ""},
      {R"([0,-0.5e-3,1E+2,10.25,true,false,null,"",{}])", ""},
      {R"({"a":"\"\\\/\b\f\n\r\t\u00e9\ud800\uDFFF","\u00e9":{"b":[[],{}]}})", ""},
      {"\"\xff\xfe\xed\xa0\x80\"", ""},  // bytes in strings are not Go's scanner's business
      {deepArrays, ""},
      {deepObjects, ""},
      {"[" + deepArrays + "]", "invalid character '[' exceeded max depth"},
      {R"({"a":)" + deepObjects + "}", "invalid character '{' exceeded max depth"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("\ud800)", "unexpected end of JSON input"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"n", "invalid character ' ' in literal null (expecting 'u')"},
      {"f", "invalid character ' ' in literal false (expecting 'a')"},
      {R"({"a":nul})", "invalid character '}' in literal null (expecting 'l')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"[1e]", "invalid character ']' in exponent of numeric literal"},
      {"[1e+]", "invalid character ']' in exponent of numeric literal"},
      {"[00]", "invalid character '0' after array element"},
      {"[1.5.3]", "invalid character '.' after array element"},
      {"[1e5e]", "invalid character 'e' after array element"},
      {"[.5]", "invalid character '.' looking for beginning of value"},
      {"[+1]", "invalid character '+' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a"::1})", "invalid character ':' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":truex})", "invalid character 'x' after object key:value pair"},
      {"[1]]", "invalid character ']' after top-level value"},
      {R"("\)", "invalid character ' ' in string escape code"},
      {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape"},
      {R"("\u12)", "invalid character ' ' in \\u hexadecimal character escape"},
      {std::string("{\"a\":\"x\"\0}", 10), "invalid character '\\x00' after object key:value pair"},
      {"\v{}", "invalid character '\\v' looking for beginning of value"},
      {"[\x7f]", "invalid character '\\x7f' looking for beginning of value"},
      {"[\\]", "invalid character '\\\\' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value"},  // a byte order mark
      {"[\xc2\xa0]", "invalid character 'Â' looking for beginning of value"},
      {"[\x80]", "invalid character '\\u0080' looking for beginning of value"},
      // Points as the service writes them take a shortcut; these stray from it.
      {R"([{"timestamp":"2024-01-01T00:00:00Z","value":1.5},{"timestamp":"t","value":"sÃ©"},)"
       R"({"timestamp":"t","value":null},{"timestamp":"t","value":-0e+1},{"timestamp":"t","value":false}])",
       ""},
      {R"([{"timestamp":"t","value":01}])", "invalid character '1' after object key:value pair"},
      {R"([{"timestamp":"t","value":-}])", "invalid character '}' in numeric literal"},
      {R"([{"timestamp":"t","value":1.}])", "invalid character '}' after decimal point in numeric literal"},
      {R"([{"timestamp":"t","value":tru}])", "invalid character '}' in literal true (expecting 'e')"},
      {"[{\"timestamp\":\"t\x01\",\"value\":1}]", "invalid character '\\x01' in string literal"},
      {"[{\"timestamp\":\"t\",\"value\":\"a\x1f\"}]", "invalid character '\\x1f' in string literal"},
      {R"([{"timestamp":"t","value":1])", "invalid character ']' after object key:value pair"},
      {R"([{"timestamp":"t","value":1})", "unexpected end of JSON input"},
      {R"([{"timestamp":"t","value":1e5}x])", "invalid character 'x' after array element"},
  };
  for (const auto& [input, error] : cases) {
    auto st = checkJsonSyntax(input);
    // The message shows 40 characters at most, as the nested inputs run to 20000 and more.
    EXPECT_EQ(st ? "" : st.error().text(), error) << input.substr(0, 40);
  }
}

// A page cut anywhere is not a page.
TEST(CheckJsonSyntax, EveryProperPrefixOfAPageFails) {
  // Both pages end in a space after the closing brace. The loop's last prefix drops both
  // characters, so it lacks the brace; dropping the space alone would leave a complete page, which
  // is why the bound is n + 1 < page.size(). The prefixes start from the empty text.
  for (
      const std::string page :
      {R"({"assets":[{"assetId":"a\"1","x":[1.5e-3,-0,true,false,null,{"k":"\u00e9"}]}],"nextPageToken":"t"} )",
       R"({"data":[{"values":[{"timestamp":"2024-01-01T00:00:00Z","value":-1.5e+3},{"timestamp":"x","value":"s"}]}]} )"}) {
    // Without this, a page that was malformed to begin with would make the prefix checks pass for
    // the wrong reason.
    ASSERT_TRUE(checkJsonSyntax(page));
    for (size_t n = 0; n + 1 < page.size(); ++n) EXPECT_FALSE(checkJsonSyntax(page.substr(0, n))) << page.substr(0, n);
  }
}

// Go replaces each byte that is not UTF-8 and each lone surrogate escape by
// U+FFFD; a surrogate pair escape is one character.
TEST(Records, BadTextInStringsReadsAsReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"\xe2\x82", "\uFFFD\uFFFD"},            // a cut sequence: one per byte
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // an overlong form
      {R"(\ud800)", "\uFFFD"},
      {R"(\udc00x)", "\uFFFDx"},
      {R"(\ud800\u0041\udc00\ud83d\ude00\ud800\ud800)", "\uFFFDA\uFFFD\U0001F600\uFFFD\uFFFD"},
      {R"(\"\\\/\b\f\n\r\t\u00e9\u0000)", std::string("\"\\/\b\f\n\r\t\u00e9\0", 11)},
      {"plain \u00fc\u20ac\U0001F600", "plain \u00fc\u20ac\U0001F600"},
  };
  for (const auto& [raw, text] : cases) {
    // The same text as a key of a member that is skipped, and in the key
    // that is read.
    const std::string input =
        R"({"a)" + raw + R"(":1,"assets":[{"assetI\u0064":")" + raw + R"("}],"nextPageToken":")" + raw + R"("})";
    std::string body = input;
    auto page = listAssetsQueryResponse::parseResponse(body);
    ASSERT_TRUE(page) << input << ": " << page.error().text();
    EXPECT_EQ(page->items, (std::vector<Asset>{{text, ""}})) << input;
    EXPECT_EQ(page->nextPageToken, text) << input;
    // The replacements are made in a separate copy, so the caller's body keeps its bad bytes.
    EXPECT_EQ(body, input);
  }
}

// decodeList is a template with its parser inside, so there is one parser per record type and
// thread. Both pages here hold channels and therefore use the same one, with the second parsed in
// buffers that the first has grown.
TEST(Records, FullChannelPageThenSmallPageOnTheSameThread) {
  std::string body = R"({"channels":[)";
  for (int i = 0; i < 1000; ++i) {
    // Doubled braces are literal braces to fmt. The first placeholder takes the separating comma,
    // empty for i = 0, because a comma before the first element would be a syntax error.
    body += fmt::format(R"({}{{"channelId":"c{}","name":"channel {}","assetId":"a","assetName":"A","description":"",
                          "unit":"V","dataType":"CHANNEL_DATA_TYPE_INT_64"}})",
                        i ? "," : "", i, i);
  }
  body += R"(],"nextPageToken":"next"})";
  auto big = listChannelsQueryResponse::parseResponse(body);
  ASSERT_TRUE(big) << big.error().text();
  ASSERT_EQ(big->items.size(), 1000u);
  // Reading the last record shows that the list was decoded to its end and in order.
  EXPECT_EQ(big->items[999].Name, "channel 999");
  EXPECT_EQ(big->nextPageToken, "next");

  std::string small = R"({"channels":[{"channelId":"x"}]})";
  auto page = listChannelsQueryResponse::parseResponse(small);
  ASSERT_TRUE(page) << page.error().text();
  // Exactly one record with empty remaining fields: nothing of the thousand earlier ones may show
  // through.
  EXPECT_EQ(page->items, (std::vector<Channel>{{"x", "", "", "", "", "", ""}}));
  EXPECT_EQ(page->nextPageToken, "");
}

}  // namespace
}  // namespace kivo
