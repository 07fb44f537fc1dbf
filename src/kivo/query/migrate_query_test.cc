/*
 * Checks the query conversion from outside, through convertQueryIfNeeded alone. A table of
 * documents, built by small helpers, pairs each input with the model or the error text it must
 * give, and one test runs through the whole table. A second test converts four documents in a
 * fixed order and compares the debug records they leave. Expected texts are mostly exact, so a
 * changed model field, record name or error wording shows up here at once.
 */
#include "kivo/query/migrate_query.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/go_text.h"
#include "grafana/log.h"

namespace kivo {
namespace {

// One query document and what convertQueryIfNeeded makes of it: the written
// model (compared byte for byte after re-formatting `written`, which keeps
// member order), or the exact error text, or its start when the rest is the
// JSON reader's own wording.
struct Case {
  // Put into the trace of a failing check, since the table shares one loop and a line number alone
  // would not tell the cases apart.
  std::string name;
  std::string input;
  // Empty for a case that must fail; the test decides by this field alone whether it expects a
  // model or an error. Layout is free, as the text is parsed again before comparing, but member
  // order is not.
  std::string written;
  // Compared as the complete text with its prefixes, such as "failed to parse query model: ", and
  // not merely searched for.
  std::string error;
  // Set where the tail is a syntax error worded by the JSON library. The fixed part is then still
  // checked exactly, without tying the test to the library's phrasing.
  bool errorIsPrefix;
};

// A case that must convert. The expected text may not be empty, or the test would take the case
// for one that has to fail. It has to list each member the model writes, defaults and nulls
// included: an untouched list appears as null, while an empty one from the input stays [].
Case writes(std::string name, std::string input, std::string written) {
  return {std::move(name), std::move(input), std::move(written), "", false};
}
// A case that must fail with exactly this text. The empty written field is what marks it as a
// failure.
Case fails(std::string name, std::string input, std::string error) {
  return {std::move(name), std::move(input), "", std::move(error), false};
}
// A case that must fail with a text that starts as given and goes on after it. Passing the full
// message here would fail the test, because at least one more character is required.
Case failsStarting(std::string name, std::string input, std::string error) {
  return {std::move(name), std::move(input), "", std::move(error), true};
}

// Builds a version value of nested empty arrays, to test both sides of the depth limit. The
// enclosing object counts as a level too: 9999 arrays make 10000 levels, which still parse and are
// then rejected as an unknown version, while 10000 arrays make 10001 levels and stop the parser.
std::string deeplyNested(int depth) {
  // A depth of 0 would leave the key without a value, which is a syntax error, so callers pass at
  // least 1.
  return R"({"queryVersion":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// The table runs from the current version through version 2, unknown versions, documents that are
// no object and wrong types to the legacy form. The cases do not depend on each other, so their
// order is free. As the written models are compared in full, a member added to the output of
// queryModel has to be added to each expected model, at the place where it is written.
std::vector<Case> cases() {
  // The legacy case with dashboard variables covers most of the grouping: seven entries give six
  // groups. "a,,b" appears twice, but with different runs, so it makes two groups of two assets
  // each. The entry with only a channel identifier and the null entry both have four empty key
  // values and share one group. "pump:1" without a run and "pump" with run "1" stay apart,
  // although joining their values with colons could make them look alike. The top-level runId has
  // no effect, as there is no calculated channel.
  return {
      // Current version ------------------------------------------------------
      writes("2.1 is returned as it is, with only declared keys and every field written",
             R"({"refId":"A","key":"k1","queryType":"qt","datasource":{"uid":"x"},"queryVersion":"2.1",
           "channelDataQueries":[
             {"assetQueries":[{"assetId":"a1","asSelect":true,"extra":1}],"runQueries":[],
              "channelQueries":[{"channelId":"c1","channelName":"temp","asSelect":true}],"unknown":[1]},
             {"assetQueries":null,"calculatedChannelQueries":[{"name":"sum","expression":"$1 + $2","channelReferences":[
                {"channelReference":"$1","channelId":"c3","asSelect":true,"x":1},
                {"channelReference":"$2","channelName":"p.*","nameAsRegex":true}]}]}],
           "combineRuns":true,"groupByChannelName":true,"enumDisplay":"string","skipDownsampling":true,
           "annotationFilter":"f = 1"})",
             R"({"key":"k1","hide":false,"queryType":"qt","refId":"A","channelDataQueries":[
             {"assetQueries":[{"assetId":"a1","assetName":"","nameAsRegex":false,"asSelect":true,"dashboardVariableName":""}],
              "runQueries":[],
              "channelQueries":[{"channelId":"c1","channelName":"temp","nameAsRegex":false,"asSelect":true}],
              "calculatedChannelQueries":null},
             {"assetQueries":null,"runQueries":null,"channelQueries":null,"calculatedChannelQueries":[
               {"name":"sum","channelReferences":[
                 {"channelId":"c3","channelName":"","nameAsRegex":false,"asSelect":true,"channelReference":"$1"},
                 {"channelId":"","channelName":"p.*","nameAsRegex":true,"asSelect":false,"channelReference":"$2"}],
                "expression":"$1 + $2"}]}],
           "combineRuns":true,"groupByChannelName":true,"enumDisplay":"string","skipDownsampling":true,
           "queryVersion":"2.1","annotationType":"","annotationFilter":"f = 1"})"),
      writes("invalid UTF-8 inside a string becomes U+FFFD", "{\"queryVersion\":\"2.1\",\"refId\":\"A\xff\"}",
             R"({"key":"","hide":false,"queryType":"","refId":"A)"
             "\xEF\xBF\xBD"
             R"(","channelDataQueries":null,"combineRuns":false,"groupByChannelName":false,"enumDisplay":"",)"
             R"("skipDownsampling":false,"queryVersion":"2.1","annotationType":"","annotationFilter":""})"),

      // Version 2 ------------------------------------------------------------
      writes("2 clears the IDs of list-picked channels only",
             R"({"queryVersion":"2","refId":"B","channelDataQueries":[{
             "assetQueries":[{"assetId":"a1","asSelect":true}],
             "runQueries":[{"runId":"r1","asSelect":true}],
             "channelQueries":[{"channelId":"c1","channelName":"temp","asSelect":true},
                               {"channelId":"c2","channelName":"pressure"}],
             "calculatedChannelQueries":[{"name":"d","expression":"$1","channelReferences":[
                {"channelReference":"$1","channelId":"c3","channelName":"flow","asSelect":true}]}]}]})",
             R"({"key":"","hide":false,"queryType":"","refId":"B","channelDataQueries":[{
             "assetQueries":[{"assetId":"a1","assetName":"","nameAsRegex":false,"asSelect":true,"dashboardVariableName":""}],
             "runQueries":[{"runId":"r1","runName":"","nameAsRegex":false,"asSelect":true}],
             "channelQueries":[{"channelId":"","channelName":"temp","nameAsRegex":false,"asSelect":true},
                               {"channelId":"c2","channelName":"pressure","nameAsRegex":false,"asSelect":false}],
             "calculatedChannelQueries":[{"name":"d","channelReferences":[
                {"channelId":"c3","channelName":"flow","nameAsRegex":false,"asSelect":true,"channelReference":"$1"}],
                "expression":"$1"}]}],
           "combineRuns":false,"groupByChannelName":false,"enumDisplay":"","skipDownsampling":false,
           "queryVersion":"2.1","annotationType":"","annotationFilter":""})"),
      writes("2 without groups", R"({"queryVersion":"2","hide":true,"channelDataQueries":null})",
             R"({"key":"","hide":true,"queryType":"","refId":"","channelDataQueries":null,"combineRuns":false,
           "groupByChannelName":false,"enumDisplay":"","skipDownsampling":false,"queryVersion":"2.1",
           "annotationType":"","annotationFilter":""})"),

      // Unknown versions: exact comparison, Go's %v of the value -------------
      fails("number 2", R"({"queryVersion":2})", "unknown query version: 2"),
      fails("empty string", R"({"queryVersion":""})", "unknown query version: "),
      fails("null", R"({"queryVersion":null})", "unknown query version: <nil>"),
      fails("bool", R"({"queryVersion":true})", "unknown query version: true"),
      fails("no trimming", R"({"queryVersion":" 2.1"})", "unknown query version:  2.1"),
      fails("fraction", R"({"queryVersion":2.5})", "unknown query version: 2.5"),
      fails("small", R"({"queryVersion":0.00001})", "unknown query version: 1e-05"),
      fails("under a million", R"({"queryVersion":123456})", "unknown query version: 123456"),
      fails("a million", R"({"queryVersion":1000000})", "unknown query version: 1e+06"),
      fails("beyond float64 digits", R"({"queryVersion":12345678901234567890})",
            "unknown query version: 1.2345678901234567e+19"),
      fails("object", R"({"queryVersion":{"b":[1,null,"x"],"a":{}}})",
            "unknown query version: map[a:map[] b:[1 <nil> x]]"),
      fails("9999 nested arrays still print", deeplyNested(9999),
            "unknown query version: " + std::string(9999, '[') + std::string(9999, ']')),

      // Not an object --------------------------------------------------------
      fails(
          "array, quoted like %q", "[\"\xC3\xA9\",\t\"a\\\"b\"]\n",
          R"(failed to parse query JSON "[\"é\",\t\"a\\\"b\"]\n": json: cannot unmarshal array into Go value of type map[string]interface {})"),
      fails(
          "string", R"("2.1")",
          R"(failed to parse query JSON "\"2.1\"": json: cannot unmarshal string into Go value of type map[string]interface {})"),
      fails(
          "invalid UTF-8 is escaped in the quote", "[\"\xff\"]",
          R"(failed to parse query JSON "[\"\xff\"]": json: cannot unmarshal array into Go value of type map[string]interface {})"),
      failsStarting("empty body", "", R"(failed to parse query JSON "": )"),
      failsStarting("truncated", R"({"queryVersion":"2.1",)",
                    R"(failed to parse query JSON "{\"queryVersion\":\"2.1\",": )"),
      fails("deeper than 10000 levels", deeplyNested(10000),
            "failed to parse query JSON " + base::quote(deeplyNested(10000)) + ": exceeded max depth"),

      // Wrong JSON types -----------------------------------------------------
      fails("hide as a string", R"({"queryVersion":"2.1","hide":"true"})",
            "failed to parse query model: json: cannot unmarshal string into Go struct field queryModel.hide of type "
            "bool"),
      fails("groups as an object", R"({"queryVersion":"2","channelDataQueries":{}})",
            "failed to parse query model: json: cannot unmarshal object into Go struct field "
            "queryModel.channelDataQueries of type []kivo.channelDataQuery"),
      fails("a list item that is no object",
            R"({"queryVersion":"2.1","channelDataQueries":[{"channelQueries":["c1"]}]})",
            "failed to parse query model: json: cannot unmarshal string into Go struct field "
            "channelDataQuery.channelDataQueries.channelQueries of type kivo.channelQuery"),
      fails(
          "deep inside a calculated channel",
          R"({"queryVersion":"2.1","channelDataQueries":[{"calculatedChannelQueries":[{"channelReferences":[{"channelReference":5}]}]}]})",
          "failed to parse query model: json: cannot unmarshal number into Go struct field channelReferenceQuery."
          "channelDataQueries.calculatedChannelQueries.channelReferences.channelReference of type string"),

      // Legacy ---------------------------------------------------------------
      writes("null document is legacy", "null",
             R"({"key":"","hide":false,"queryType":"","refId":"","channelDataQueries":null,"combineRuns":true,
           "groupByChannelName":false,"enumDisplay":"","skipDownsampling":false,"queryVersion":"2.1",
           "annotationType":"","annotationFilter":""})"),
      writes(
          "version key in another case is no version",
          R"({"QueryVersion":"2.1","groupByRun":true,"hide":true,"annotationType":"temp","annotationFilter":"x","refId":"R"})",
          R"({"key":"","hide":true,"queryType":"","refId":"","channelDataQueries":null,"combineRuns":false,
           "groupByChannelName":false,"enumDisplay":"","skipDownsampling":false,"queryVersion":"2.1",
           "annotationType":"temp","annotationFilter":"x"})"),
      writes("entries group by asset and run, in first-seen order",
             R"({"queries":[{"assetId":"A1","channelId":"c1"},
                      {"assetName":"pump-1,pump-2","channelId":"c9","runName":"test"},
                      {"assetId":"A1","channelIdentifier":"temp.*"}]})",
             R"({"key":"","hide":false,"queryType":"","refId":"","channelDataQueries":[
             {"assetQueries":[{"assetId":"A1","assetName":"","nameAsRegex":false,"asSelect":true,"dashboardVariableName":""}],
              "runQueries":null,
              "channelQueries":[{"channelId":"c1","channelName":"","nameAsRegex":false,"asSelect":true},
                                {"channelId":"","channelName":"temp.*","nameAsRegex":true,"asSelect":false}],
              "calculatedChannelQueries":null},
             {"assetQueries":[{"assetId":"","assetName":"pump-1","nameAsRegex":true,"asSelect":false,"dashboardVariableName":""},
                              {"assetId":"","assetName":"pump-2","nameAsRegex":true,"asSelect":false,"dashboardVariableName":""}],
              "runQueries":[{"runId":"","runName":"test","nameAsRegex":true,"asSelect":false}],
              "channelQueries":[{"channelId":"c9","channelName":"","nameAsRegex":false,"asSelect":true}],
              "calculatedChannelQueries":null}],
           "combineRuns":true,"groupByChannelName":false,"enumDisplay":"","skipDownsampling":false,
           "queryVersion":"2.1","annotationType":"","annotationFilter":""})"),
      writes("dashboard variables, split names, runs, entries without asset",
             R"({"groupByRun":true,"runId":"ignored","queries":[
             {"assetName":"${plant}","channelId":"c1"},
             {"assetName":"a,,b","channelId":"c2","runId":"r1","runName":"ignored too"},
             {"assetName":"a,,b","channelId":"c3","runName":"other"},
             {"channelIdentifier":"x"},
             null,
             {"assetName":"pump:1","channelId":"c4"},
             {"assetName":"pump","runId":"1","channelId":"c5"}]})",
             R"({"key":"","hide":false,"queryType":"","refId":"","channelDataQueries":[
             {"assetQueries":[{"assetId":"","assetName":"","nameAsRegex":false,"asSelect":false,"dashboardVariableName":"${plant}"}],
              "runQueries":null,
              "channelQueries":[{"channelId":"c1","channelName":"","nameAsRegex":false,"asSelect":true}],
              "calculatedChannelQueries":null},
             {"assetQueries":[{"assetId":"","assetName":"a","nameAsRegex":true,"asSelect":false,"dashboardVariableName":""},
                              {"assetId":"","assetName":"b","nameAsRegex":true,"asSelect":false,"dashboardVariableName":""}],
              "runQueries":[{"runId":"r1","runName":"","nameAsRegex":false,"asSelect":true}],
              "channelQueries":[{"channelId":"c2","channelName":"","nameAsRegex":false,"asSelect":true}],
              "calculatedChannelQueries":null},
             {"assetQueries":[{"assetId":"","assetName":"a","nameAsRegex":true,"asSelect":false,"dashboardVariableName":""},
                              {"assetId":"","assetName":"b","nameAsRegex":true,"asSelect":false,"dashboardVariableName":""}],
              "runQueries":[{"runId":"","runName":"other","nameAsRegex":true,"asSelect":false}],
              "channelQueries":[{"channelId":"c3","channelName":"","nameAsRegex":false,"asSelect":true}],
              "calculatedChannelQueries":null},
             {"assetQueries":null,"runQueries":null,
              "channelQueries":[{"channelId":"","channelName":"x","nameAsRegex":true,"asSelect":false},
                                {"channelId":"","channelName":"","nameAsRegex":true,"asSelect":false}],
              "calculatedChannelQueries":null},
             {"assetQueries":[{"assetId":"","assetName":"pump:1","nameAsRegex":true,"asSelect":false,"dashboardVariableName":""}],
              "runQueries":null,
              "channelQueries":[{"channelId":"c4","channelName":"","nameAsRegex":false,"asSelect":true}],
              "calculatedChannelQueries":null},
             {"assetQueries":[{"assetId":"","assetName":"pump","nameAsRegex":true,"asSelect":false,"dashboardVariableName":""}],
              "runQueries":[{"runId":"1","runName":"","nameAsRegex":false,"asSelect":true}],
              "channelQueries":[{"channelId":"c5","channelName":"","nameAsRegex":false,"asSelect":true}],
              "calculatedChannelQueries":null}],
           "combineRuns":false,"groupByChannelName":false,"enumDisplay":"","skipDownsampling":false,
           "queryVersion":"2.1","annotationType":"","annotationFilter":""})"),
      writes("a calculated channel replaces the queries",
             R"({"runName":"run.*","queries":[{"assetId":"A1","channelId":"c1"}],
           "calculatedChannelQuery":{"name":"ratio","expression":"$a / $b","asset":{"assetName":"${plant},p2"},
             "channelReferences":[{"channelReference":"$a","channelId":"c1","channelIdentifier":"unused"},
                                  {"channelReference":"$b","channelIdentifier":"flow.*"}]}})",
             R"({"key":"","hide":false,"queryType":"","refId":"","channelDataQueries":[
             {"assetQueries":[{"assetId":"","assetName":"${plant}","nameAsRegex":true,"asSelect":false,"dashboardVariableName":""},
                              {"assetId":"","assetName":"p2","nameAsRegex":true,"asSelect":false,"dashboardVariableName":""}],
              "runQueries":[{"runId":"","runName":"run.*","nameAsRegex":true,"asSelect":false}],
              "channelQueries":null,
              "calculatedChannelQueries":[{"name":"ratio","channelReferences":[
                 {"channelId":"c1","channelName":"","nameAsRegex":false,"asSelect":true,"channelReference":"$a"},
                 {"channelId":"","channelName":"flow.*","nameAsRegex":true,"asSelect":false,"channelReference":"$b"}],
               "expression":"$a / $b"}]}],
           "combineRuns":true,"groupByChannelName":false,"enumDisplay":"","skipDownsampling":false,
           "queryVersion":"2.1","annotationType":"","annotationFilter":""})"),
      writes("an empty calculated channel still makes its group",
             R"({"calculatedChannelQuery":{},"queries":[{"assetId":"A1","channelId":"c1"}]})",
             R"({"key":"","hide":false,"queryType":"","refId":"","channelDataQueries":[
             {"assetQueries":null,"runQueries":null,"channelQueries":null,
              "calculatedChannelQueries":[{"name":"","channelReferences":null,"expression":""}]}],
           "combineRuns":true,"groupByChannelName":false,"enumDisplay":"","skipDownsampling":false,
           "queryVersion":"2.1","annotationType":"","annotationFilter":""})"),
      writes("a null calculated channel leaves the queries",
             R"({"calculatedChannelQuery":null,"queries":[{"assetId":"A1","channelId":"c1"}]})",
             R"({"key":"","hide":false,"queryType":"","refId":"","channelDataQueries":[
             {"assetQueries":[{"assetId":"A1","assetName":"","nameAsRegex":false,"asSelect":true,"dashboardVariableName":""}],
              "runQueries":null,
              "channelQueries":[{"channelId":"c1","channelName":"","nameAsRegex":false,"asSelect":true}],
              "calculatedChannelQueries":null}],
           "combineRuns":true,"groupByChannelName":false,"enumDisplay":"","skipDownsampling":false,
           "queryVersion":"2.1","annotationType":"","annotationFilter":""})"),
      fails(
          "legacy entry of a wrong type", R"({"queries":[{"assetId":5}]})",
          "query migration from legacy failed: unable to unmarshal: json: cannot unmarshal number into Go struct field "
          "legacySubQuery.queries.assetId of type string"),
      fails(
          "legacy calculated channel of a wrong type", R"({"calculatedChannelQuery":[]})",
          "query migration from legacy failed: unable to unmarshal: json: cannot unmarshal array into Go struct field "
          "legacyQueryModel.calculatedChannelQuery of type kivo.legacyCalculatedChannelQuery"),
  };
}

// Runs the table. Each case makes one call, and what is checked depends on whether a written model
// is given.
TEST(ConvertQueryIfNeeded, Documents) {
  // Not read in this test; the records themselves are checked in the next one.
  grafana::ScopedLogCapture quiet;
  // The loop keeps the returned vector alive until it ends, so the reference to each case stays
  // valid.
  for (const Case& c : cases()) {
    // Adds the case name to the failures reported in this pass of the loop, and is dropped when
    // the pass ends.
    SCOPED_TRACE(c.name);
    auto model = convertQueryIfNeeded(c.input);
    if (!c.written.empty()) {
      // The model is dereferenced next, so a missing one has to stop here. ASSERT leaves the whole
      // test function, which means that later cases do not run after such a failure. The error
      // text is read only if the check fails, that is, when there is an error.
      ASSERT_TRUE(model.has_value()) << model.error().text();
      // ordered_json keeps the members in the order of the text, and dump without arguments
      // removes the layout, so the comparison covers member order as well as values. A plain
      // nlohmann::json would sort the keys and hide a wrong order. dump also throws on invalid
      // UTF-8, so the case with the bad byte depends on the replacement made while parsing.
      EXPECT_EQ(toJson(*model).dump(), nlohmann::ordered_json::parse(c.written).dump());
    } else {
      // The reverse of the check above: the model is printed only if there unexpectedly is one.
      // For a missing model the message is not evaluated, so nothing empty is dereferenced.
      ASSERT_FALSE(model.has_value()) << toJson(*model).dump();
      if (c.errorIsPrefix) {
        // starts_with rather than equality, because the rest comes from the JSON library.
        EXPECT_TRUE(model.error().text().starts_with(c.error)) << model.error().text();
        // A prefix alone would also match a message that ends right after the colon; the length
        // shows that a reason follows.
        EXPECT_GT(model.error().text().size(), c.error.size()) << "the reader's own text is missing";
      } else {
        // Exact, so missing or doubled prefixes are caught, as are spaces: the version " 2.1" must
        // leave two spaces after the colon.
        EXPECT_EQ(model.error().text(), c.error);
      }
    }
  }
}

// The debug records let an operator see what a stored query became.
TEST(ConvertQueryIfNeeded, LogsEachMigration) {
  // The smallest legacy form that yields a group: no version, one asset and one channel.
  std::string legacy = R"({"queries":[{"assetId":"A1","channelId":"c1"}]})";
  // Has no groups, so there is no channel ID to clear, yet the step from 2 to 2.1 must still be
  // logged.
  std::string v2 = R"({"queryVersion":"2","refId":"B"})";
  // Has to exist before the first conversion, as the records are later addressed by position.
  grafana::ScopedLogCapture capture;

  // The order of these four calls fixes the order of the records below. A successful legacy
  // conversion leaves three: two from convertLegacyQuery and one from its caller.
  auto fromLegacy = convertQueryIfNeeded(legacy);
  ASSERT_TRUE(fromLegacy.has_value());
  // Leaves one record, at index 3, after the version has been raised.
  auto fromV2 = convertQueryIfNeeded(v2);
  ASSERT_TRUE(fromV2.has_value());
  // A current document leaves no record, which the complete list of messages below confirms.
  ASSERT_TRUE(convertQueryIfNeeded(R"({"queryVersion":"2.1"})").has_value());
  // No version, so it takes the legacy route, and a number cannot fill the list of queries. The
  // first record is written before decoding and remains; the two that follow a success must be
  // absent.
  ASSERT_FALSE(convertQueryIfNeeded(R"({"queries":7})").has_value());

  // Taken once all four conversions are done, so that the list also shows records that should not
  // be there.
  auto records = capture.records();
  std::vector<std::string> messages;
  for (const auto& r : records) messages.push_back(r.message);
  // The first three messages belong to the legacy query, the fourth to version 2 and the last to
  // the failed one. Comparing the entire list checks number, order and wording together, and makes
  // sure that the fixed indexes used below exist if it passes.
  EXPECT_EQ(messages, (std::vector<std::string>{"migrating query", "migrated query", "migrated query from legacy",
                                                "migrated query from v2 to v2.1", "migrating query"}));
  // Includes the record of the failed conversion: the failure itself is reported through the
  // returned error and not logged at a higher level.
  for (const auto& r : records) EXPECT_EQ(r.level, grafana::LogLevel::Debug);

  // Converted to the plain JSON type that the log pairs hold, so both sides of the comparison have
  // the same type. Member order plays no part here, unlike in the table test.
  nlohmann::json legacyModel(toJson(*fromLegacy));
  using Pairs = std::vector<std::pair<std::string, nlohmann::json>>;
  // The input is logged as a JSON string holding the raw text, not as a parsed object.
  EXPECT_EQ(records[0].pairs, (Pairs{{"query", legacy}}));
  // The converted model, in contrast, is logged as an object.
  EXPECT_EQ(records[1].pairs, (Pairs{{"query", legacyModel}}));
  // Holds the input and the result side by side, with the same values as the two records before
  // it.
  EXPECT_EQ(records[2].pairs, (Pairs{{"original", legacy}, {"migrated", legacyModel}}));
  // The model is logged after its version was set, so "migrated" must equal the returned model,
  // with "2.1", while "original" still shows "2".
  EXPECT_EQ(records[3].pairs, (Pairs{{"original", v2}, {"migrated", nlohmann::json(toJson(*fromV2))}}));
}

}  // namespace
}  // namespace kivo
