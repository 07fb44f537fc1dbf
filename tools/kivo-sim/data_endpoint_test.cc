/*
 * Checks Grid and queryData against results worked out separately: by stepping through a range one
 * tick at a time, or by calling the signal functions for the same grid index. The queryData tests
 * share a fixture that generates one small data set and builds JSON requests for it. Requests go
 * in as text, so parsing, evaluation, paging and output run together, and the reply is parsed back
 * for comparison. The data set is constant, so the tests don't depend on their order. They do
 * depend on generateDataset for channel names, periods and the number of runs per asset.
 */
#include "data_endpoint.h"

#include <cmath>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "signals.h"

namespace kivo::sim {
namespace {

using nlohmann::json;

// Only for literals known to be well formed, since the parse result is dereferenced as it is.
Nanos at(const char* text) { return *parseRfc3339(text); }

class DataEndpointTest : public testing::Test {
 protected:
  // Built on first use and kept until the program ends, so references to its channels and runs
  // stay valid across tests. The epoch is a whole minute, which the point counts below rely on.
  static const Dataset& d() {
    static const Dataset data = generateDataset(DatasetSize::Small, 11, at("2024-01-01T00:00:00Z"));
    return data;
  }

  // Channel names repeat from asset to asset, so the asset's position is needed as well. An
  // unknown name throws, as there is no channel to refer to.
  static const Channel& channel(std::size_t asset, std::string_view name) {
    for (const Channel& c : d().channels) {
      if (c.assetId == d().assets[asset].assetId && c.name == name) return c;
    }
    throw std::runtime_error("no such channel");
  }

  // Without a run the runId member is left out altogether, and the series isn't limited to a run.
  static json plain(const Channel& c, std::optional<std::string> run = std::nullopt) {
    json q = {{"channel", {{"channelId", c.channelId}}}};
    if (run) q["channel"]["runId"] = *run;
    return q;
  }

  // The defaults mean no down-sampling and a page large enough for the series used here, so a test
  // gets one page unless it asks for smaller ones.
  static json request(json queries, const char* start, const char* end, std::int64_t sampleMs = 0,
                      std::int64_t pageSize = 10000) {
    return {{"queries", std::move(queries)},
            {"startTime", start},
            {"endTime", end},
            {"sampleMs", sampleMs},
            {"pageSize", pageSize}};
  }

  static json answer(const json& body) { return answer(body.dump()); }
  // Uses EXPECT because the ASSERT macros don't work in a function that returns a value. A reply
  // that carries a failure "message" passes too, as its status is also 200.
  static json answer(const std::string& body) {
    const Reply r = queryData(d(), body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }

  // Keeps the timestamps as text, so that a test can compare their exact form.
  static std::vector<std::string> times(const json& values) {
    std::vector<std::string> out;
    for (const json& v : values) out.push_back(v.at("timestamp"));
    return out;
  }
};

// Every way of cutting a range must give exactly the first point of each
// interval (or every point), also before 1970 and with partial intervals.
TEST(GridTest, AgreesWithBruteForce) {
  // Period 3 is shorter than each non-zero sample, while period 10 is longer than 5 and 7, so both
  // the down-sampled and the unchanged case occur.
  for (Nanos period : {Nanos{3}, Nanos{10}}) {
    for (Nanos sample : {Nanos{0}, Nanos{5}, Nanos{7}, Nanos{25}}) {
      for (Nanos from = -40; from <= 40; from += 3) {
        // Starts two ticks below `from`, so that empty ranges are covered too.
        for (Nanos to = from - 2; to <= from + 60; to += 7) {
          std::vector<std::int64_t> want;
          std::optional<std::int64_t> interval;
          for (Nanos t = from; t <= to; ++t) {
            if (floorDiv(t, period) * period != t) continue;
            const bool down = sample > period;
            // Keeps the first grid point of each interval. With period 3, sample 7 and from 0, the
            // times 0, 9, 15 and 21 open intervals 0 to 3 and are kept as indices 0, 3, 5 and 7,
            // while 3, 6, 12 and 18 are dropped.
            if (down && interval && *interval == floorDiv(t, sample)) continue;
            if (down) interval = floorDiv(t, sample);
            // t is a multiple of the period here, so plain division is exact for negative times as
            // well.
            want.push_back(t / period);
          }
          const Grid g = Grid::make(period, sample, from, to);
          std::vector<std::int64_t> got;
          for (std::int64_t j = 0; j < g.count; ++j) got.push_back(g.rawIndex(j));
          EXPECT_EQ(got, want) << "period " << period << " sample " << sample << " from " << from << " to " << to;
        }
      }
    }
  }
}

TEST_F(DataEndpointTest, AnswersEveryDataTypeInItsEncoding) {
  json queries = json::array();
  std::vector<const Channel*> asked;
  for (const Channel& c : d().channels) {
    if (c.assetId != d().assets[0].assetId) continue;
    queries.push_back(plain(c));
    asked.push_back(&c);
  }
  // Long enough for a point of the slowest channel (one a minute).
  const json page = answer(request(queries, "2024-01-01T00:00:00.5Z", "2024-01-01T00:01:00Z"));
  // An empty token marks the last page, so this one holds all points asked for.
  EXPECT_EQ(page.at("nextPageToken"), "");
  EXPECT_FALSE(page.contains("message"));
  ASSERT_EQ(page.at("data").size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const Channel& c = *asked[i];
    const json& s = page.at("data")[i];
    const json& m = s.at("metadata");
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.at("dataType"), dataTypeName(c.dataType));
    // The outer parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(m.at("asset"), (json{{"assetId", d().assets[0].assetId}, {"name", "pump-001"}}));
    EXPECT_EQ(m.at("run"), (json{{"runId", ""}, {"name", ""}}));
    EXPECT_EQ(m.at("channel").at("channelId"), c.channelId);
    EXPECT_EQ(m.at("channel").at("name"), c.name);
    EXPECT_EQ(m.at("channel").at("enumTypes").size(), c.enumTypes.size());
    EXPECT_EQ(m.at("channel").at("bitFieldElements").size(), c.bitFieldElements.size());

    // A bit field has one list of points per element instead of a single list; the first element's
    // list is used for the count.
    const json& values = c.dataType == DataType::BitField ? s.at("values")[0].at("values") : s.at("values");
    // The first point at or after the start; the end is inclusive. Starting half a second past the
    // minute leaves 60 points for a 1 s channel, 596 for the 100 ms one and a single point, at
    // 00:01:00, for the one-a-minute channel.
    const std::int64_t first = ceilDiv(at("2024-01-01T00:00:00.5Z"), periodNanos(c));
    ASSERT_EQ(values.size(), static_cast<std::size_t>(at("2024-01-01T00:01:00Z") / periodNanos(c) - first + 1));
    if (c.signal.periodMs == 1000) {
      const std::vector<std::string> t = times(values);
      EXPECT_EQ(t.size(), 60u);
      EXPECT_EQ(t[0], "2024-01-01T00:00:01Z");
      EXPECT_EQ(t[1], "2024-01-01T00:00:02Z");
      EXPECT_EQ(t[59], "2024-01-01T00:01:00Z");
    }
    const json& v = values[0].at("value");
    switch (c.dataType) {
      case DataType::Double: EXPECT_DOUBLE_EQ(v.get<double>(), doubleValue(c.signal, first)); break;
      case DataType::Float: EXPECT_EQ(v.get<float>(), floatValue(c.signal, first)); break;
      case DataType::Int32: EXPECT_EQ(v.get<std::int32_t>(), int32Value(c.signal, first)); break;
      case DataType::Uint32: EXPECT_EQ(v.get<std::uint32_t>(), uint32Value(c.signal, first)); break;
      case DataType::Int64:
        // 64-bit integers are written as decimal strings, because a JSON reader that holds numbers
        // as doubles loses digits above 2^53. The second check makes sure the generated value is
        // large enough for that to matter.
        EXPECT_EQ(v, std::to_string(int64Value(c.signal, first)));
        EXPECT_GT(int64Value(c.signal, first), std::int64_t{1} << 53);
        break;
      case DataType::Uint64:
        EXPECT_EQ(v, std::to_string(uint64Value(c.signal, first)));
        EXPECT_GT(uint64Value(c.signal, first), std::uint64_t{1} << 63);
        break;
      case DataType::Bool: EXPECT_EQ(v.get<bool>(), boolValue(c.signal, first)); break;
      case DataType::String: EXPECT_EQ(v.get<std::string>(), stringValue(c.signal, first)); break;
      case DataType::Enum:
        EXPECT_EQ(v.get<std::uint32_t>(), enumValue(c, first));
        EXPECT_EQ(m.at("channel").at("enumTypes")[2], (json{{"name", "RUNNING"}, {"key", 2}}));
        break;
      case DataType::BitField:
        ASSERT_EQ(s.at("values").size(), 4u);
        // Elements come back in the order of c.bitFieldElements, so position 3 is the same element
        // on both sides.
        EXPECT_EQ(s.at("values")[3].at("name"), "pump_state");
        EXPECT_EQ(s.at("values")[3].at("values")[0].at("value"), bitFieldValue(c, c.bitFieldElements[3], first));
        EXPECT_EQ(m.at("channel").at("bitFieldElements")[2], (json{{"name", "level"}, {"index", 2}, {"bitCount", 4}}));
        break;
    }
  }
}

// JSON has no literals for NaN and the infinities. An hour of this 1 s channel gives 3601 points,
// among which each of the three has to occur.
TEST_F(DataEndpointTest, WritesSpecialFloatsAsStrings) {
  const json page =
      answer(request({plain(channel(0, "sensor.glitch"))}, "2024-01-01T00:00:00Z", "2024-01-01T01:00:00Z"));
  std::map<std::string, int> specials;
  for (const json& p : page.at("data")[0].at("values")) {
    if (p.at("value").is_string())
      ++specials[p.at("value")];
    else
      EXPECT_TRUE(p.at("value").is_number());
  }
  EXPECT_GT(specials["NaN"], 0);
  EXPECT_GT(specials["Infinity"], 0);
  EXPECT_GT(specials["-Infinity"], 0);
  // The lookups above insert a missing key with count 0, so a size of 3 shows that no other string
  // was met.
  EXPECT_EQ(specials.size(), 3u);
}

TEST_F(DataEndpointTest, DownSamplesToOnePointPerInterval) {
  const Channel& vibration = channel(0, "vibration");  // one point every 100 ms
  const json page = answer(request({plain(vibration)}, "2024-01-01T00:00:00Z", "2024-01-01T00:00:10Z", 1000));
  const json& s = page.at("data")[0];
  EXPECT_EQ(s.at("metadata").at("sampledMs"), 1000);
  // From 0 s to 10 s, both ends included, the range touches 11 one-second intervals, and each
  // contributes its first point.
  ASSERT_EQ(s.at("values").size(), 11u);
  EXPECT_EQ(s.at("values")[3].at("timestamp"), "2024-01-01T00:00:03Z");
  // Down-sampling picks a raw point and doesn't average: the value must be the signal's own, 30
  // steps of 100 ms after the range start.
  const std::int64_t k = at("2024-01-01T00:00:03Z") / periodNanos(vibration);
  EXPECT_EQ(s.at("values")[3].at("value").get<float>(), floatValue(vibration.signal, k));

  // An interval shorter than the channel's period changes nothing.
  const json raw = answer(request({plain(vibration)}, "2024-01-01T00:00:00Z", "2024-01-01T00:00:10Z", 50));
  // sampledMs reports the interval in effect, not the one requested, hence 0 instead of 50.
  EXPECT_EQ(raw.at("data")[0].at("metadata").at("sampledMs"), 0);
  EXPECT_EQ(raw.at("data")[0].at("values").size(), 101u);
}

TEST_F(DataEndpointTest, PagesSplitSeriesAndJoinBackToTheWhole) {
  const json queries = {plain(channel(0, "motor.temperature")), plain(channel(1, "mode")), plain(channel(2, "status"))};
  const char* start = "2024-01-01T00:00:00Z";
  const char* end = "2024-01-01T00:05:00Z";  // 301, 31 and 301 points
  const json whole = answer(request(queries, start, end));

  // Keyed by channel id, because a series that crosses a page boundary arrives in pieces, which
  // are appended in page order.
  std::map<std::string, json> joined;
  json body = request(queries, start, end, 0, 50);
  int pages = 0;
  while (true) {
    const json page = answer(body);
    ++pages;
    std::size_t points = 0;
    for (const json& s : page.at("data")) {
      const std::string id = s.at("metadata").at("channel").at("channelId");
      json& into = joined[id];
      if (s.at("metadata").at("dataType") == "CHANNEL_DATA_TYPE_BIT_FIELD") {
        if (into.is_null()) into = json::array();
        for (std::size_t e = 0; e < s.at("values").size(); ++e) {
          // Each piece repeats the element list, so names are taken from the first piece and later
          // points are added by element position.
          if (into.size() <= e) into.push_back({{"name", s.at("values")[e].at("name")}, {"values", json::array()}});
          for (const json& p : s.at("values")[e].at("values")) into[e]["values"].push_back(p);
        }
        // A bit field point counts once towards the page size, not once per element.
        points += s.at("values")[0].at("values").size();
      } else {
        for (const json& p : s.at("values")) into.push_back(p);
        points += s.at("values").size();
      }
    }
    EXPECT_LE(points, 50u);
    if (page.at("nextPageToken") == "") break;
    // Queries, range and sampling must stay the same from page to page; only the token changes.
    body["pageToken"] = page.at("nextPageToken");
  }
  // Pages fill up across series: 633 points at 50 a page make 13, page 7 holding the last
  // temperature point, all 31 of mode and 18 of status. A new page for each series would take 7 +
  // 1 + 7 = 15.
  EXPECT_EQ(pages, (301 + 31 + 301 + 49) / 50);
  for (const json& s : whole.at("data")) {
    EXPECT_EQ(joined[s.at("metadata").at("channel").at("channelId")], s.at("values"));
  }

  // Moving the start by one second is enough to make the token of the other request foreign.
  json foreign = request(queries, "2024-01-01T00:00:01Z", end, 0, 50);
  foreign["pageToken"] = answer(request(queries, start, end, 0, 50)).at("nextPageToken");
  EXPECT_EQ(queryData(d(), foreign.dump()).status, 400);
}

TEST_F(DataEndpointTest, RestrictsSeriesToTheirRun) {
  const Channel& temperature = channel(1, "motor.temperature");
  const kivo::sim::Run& run = d().runs[3];  // first run of asset 1
  ASSERT_EQ(run.assetId, temperature.assetId);
  const json page = answer(request({plain(temperature, run.runId), plain(temperature, d().runs[0].runId)},
                                   "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", 60'000));
  // The run of another asset recorded nothing of this channel.
  ASSERT_EQ(page.at("data").size(), 1u);
  const json& s = page.at("data")[0];
  EXPECT_EQ(s.at("metadata").at("run"), (json{{"runId", run.runId}, {"name", run.name}}));
  const json& values = s.at("values");
  // The requested day contains the whole run, which starts before 01:30 and stops before 13:30, so
  // it is the run that limits the first and last point.
  EXPECT_GE(*parseRfc3339(values.front().at("timestamp").get<std::string>()), run.start);
  EXPECT_LE(*parseRfc3339(values.back().at("timestamp").get<std::string>()), *run.stop);
  // One point per minute the run touches: it starts and stops within a minute, on a whole second.
  EXPECT_EQ(values.size(), static_cast<std::size_t>(floorDiv(*run.stop, 60 * kNanosPerSecond) -
                                                    floorDiv(run.start, 60 * kNanosPerSecond) + 1));
}

TEST_F(DataEndpointTest, EvaluatesCalculatedChannels) {
  const Channel& temperature = channel(0, "motor.temperature");  // 1 s
  const Channel& vibration = channel(0, "vibration");            // 100 ms
  auto calculated = [&](const char* expression) {
    return json{{"calculatedChannel",
                 {{"channelKey", "pump-001-ratio-1a2b3c4d"},
                  {"expression",
                   {{"expression", expression},
                    {"expressionChannelReferences",
                     {{{"channelReference", "$1"}, {"channelId", temperature.channelId}},
                      {{"channelReference", "$2"}, {"channelId", vibration.channelId}}}}}},
                  {"combineRunData", false}}}};
  };
  const json page = answer(request({calculated("($1 * 2 + $2) / 4")}, "2024-01-01T00:00:00Z", "2024-01-01T00:00:02Z"));
  const json& s = page.at("data")[0];
  EXPECT_EQ(s.at("metadata").at("dataType"), "CHANNEL_DATA_TYPE_DOUBLE");
  EXPECT_EQ(s.at("metadata").at("channel").at("channelId"), "pump-001-ratio-1a2b3c4d");
  EXPECT_EQ(s.at("metadata").at("asset").at("name"), "pump-001");
  ASSERT_EQ(s.at("values").size(), 21u);  // on the finer reference's grid
  for (std::size_t j = 0; j < 21; ++j) {
    const Nanos t = at("2024-01-01T00:00:00Z") + static_cast<Nanos>(j) * 100 * kNanosPerMilli;
    EXPECT_EQ(*parseRfc3339(s.at("values")[j].at("timestamp").get<std::string>()), t);
    // The slower reference holds its last value between its points: 1.3 s into the range, the
    // temperature is that of second 1, while vibration has a point of its own.
    const double want = (doubleValue(temperature.signal, floorDiv(t, kNanosPerSecond)) * 2 +
                         floatValue(vibration.signal, t / (100 * kNanosPerMilli))) /
                        4;
    EXPECT_DOUBLE_EQ(s.at("values")[j].at("value").get<double>(), want) << j;
  }
  // $2 - $2 is zero, and dividing the positive temperature by it must give infinity, not a
  // failure. Intervals of 500 ms over 2 s, ends included, leave 5 points.
  const json sampled =
      answer(request({calculated("$1 / ($2 - $2)")}, "2024-01-01T00:00:00Z", "2024-01-01T00:00:02Z", 500));
  ASSERT_EQ(sampled.at("data")[0].at("values").size(), 5u);
  EXPECT_EQ(sampled.at("data")[0].at("values")[1].at("value"), "Infinity");
}

TEST_F(DataEndpointTest, RefusesBadRequestsAndReportsFailures) {
  const Channel& temperature = channel(0, "motor.temperature");
  const json good = request({plain(temperature)}, "2024-01-01T00:00:00Z", "2024-01-01T00:00:01Z");
  // Changes a single member of a valid request, so that an error can be put down to that member.
  auto with = [&](const char* key, json value) {
    json r = good;
    r[key] = std::move(value);
    return r.dump();
  };
  json both = plain(temperature);
  both["calculatedChannel"] = {{"channelKey", "k"}};
  const std::pair<std::string, std::string_view> badRequests[] = {
      {"not json", "invalid JSON"},
      {with("queries", json::array()), "queries"},
      {with("queries", {both}), "exactly one"},
      {with("queries", {{{"channel", {{"channelId", 5}}}}}), "channelId must be a string"},
      {with("startTime", "yesterday"), "startTime"},
      {with("endTime", "2023-12-31T00:00:00Z"), "before startTime"},
      {with("sampleMs", -1), "sampleMs"},
      {with("pageToken", "nope"), "page token"},
  };
  for (const auto& [body, why] : badRequests) {
    const Reply r = queryData(d(), body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_NE(json::parse(r.body).at("message").get<std::string>().find(why), std::string::npos) << r.body;
  }
  EXPECT_EQ(queryData(d(), with("sampleMs", "1000")).status, 200);  // int64 as a string, as proto3 JSON allows

  // Declares just the reference x, which makes the expression "y" below an unknown name.
  auto calc = [&](const std::string& expression, const Channel& ref) {
    return json{{"calculatedChannel",
                 {{"channelKey", "k"},
                  {"expression",
                   {{"expression", expression},
                    {"expressionChannelReferences", {{{"channelReference", "x"}, {"channelId", ref.channelId}}}}}}}}};
  };
  const std::pair<json, std::string_view> failures[] = {
      {{{"channel", {{"channelId", "nope"}}}}, "channel not found: nope"},
      {plain(temperature, "nope"), "run not found: nope"},
      {calc("x * 2", channel(0, "operator.note")), "cannot be used in an expression"},
      {calc("x +", temperature), "expression ends unexpectedly"},
      {calc("y", temperature), "unknown channel reference 'y'"},
  };
  for (const auto& [query, why] : failures) {
    // A valid query goes first, so the failure has to be reported even though another series could
    // be answered.
    const json page = answer(with("queries", {plain(temperature), query}));
    EXPECT_NE(page.at("message").get<std::string>().find(why), std::string::npos) << page.dump();
  }
}

}  // namespace
}  // namespace kivo::sim
