/*
 * Answers a data query of the simulated service. The JSON body becomes a DataRequest, each
 * sub-query becomes a SeriesPlan with a Grid of point positions, and the points are then written
 * straight into the reply text until the page is full. Values are computed from a point's index
 * rather than looked up, so a page can start anywhere, and the page token carries just the
 * sub-query number and the offset in it, tied to the request. A malformed request is answered with
 * 400, while a sub-query that cannot be planned gives 200 with a message and no data.
 */
#include "data_endpoint.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dataset_json.h"
#include "expression.h"
#include "json_out.h"
#include "paging.h"
#include "signals.h"

namespace kivo::sim {
namespace {

using nlohmann::json;

// Multiplied by a million to get nanoseconds this is 10^18, which still fits a signed 64-bit
// integer, so plan() can convert without overflow.
constexpr std::int64_t kMaxSampleMs = 1'000'000'000'000;  // about 31 years

// --- request ---

struct BadRequest {
  std::string message;
};

// A missing member and an explicit null look the same to the callers. The result refers into o or
// to the static null, so it must not outlive o.
const json& member(const json& o, const char* key, const std::string& where) {
  static const json kNull;
  if (!o.is_object()) throw BadRequest{where + " must be an object"};
  auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

std::string text(const json& o, const char* key, const std::string& where, bool required) {
  const json& v = member(o, key, where);
  if (v.is_null()) {
    if (required) throw BadRequest{fmt::format("{}.{} is required", where, key)};
    return {};
  }
  if (!v.is_string()) throw BadRequest{fmt::format("{}.{} must be a string", where, key)};
  std::string s = v.get<std::string>();
  if (required && s.empty()) throw BadRequest{fmt::format("{}.{} must not be empty", where, key)};
  return s;
}

// proto3 JSON allows 64-bit integers as numbers or decimal strings.
std::int64_t integer(const json& o, const char* key, std::int64_t fallback) {
  const json& v = member(o, key, "request");
  if (v.is_null()) return fallback;
  if (v.is_number_integer()) {
    // The parser keeps non-negative numbers as unsigned, and 9223372036854775808 would turn
    // negative in the conversion below.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
      throw BadRequest{fmt::format("{} is out of range", key)};
    }
    return v.get<std::int64_t>();
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole string must be used: "12x" stops at the x and falls through to the error, as do an
    // empty string and a number too large for 64 bits.
    if (ec == std::errc() && end == s.data() + s.size()) return n;
  }
  throw BadRequest{fmt::format("{} must be an integer", key)};
}

std::optional<std::string> runId(const json& o, const std::string& where) {
  std::string id = text(o, "runId", where, false);
  return id.empty() ? std::nullopt : std::optional(std::move(id));
}

Nanos time(const json& body, const char* key) {
  const std::string s = text(body, key, "request", true);
  auto t = parseRfc3339(s);
  if (!t) throw BadRequest{fmt::format("{} is not an RFC 3339 time: '{}'", key, s)};
  return *t;
}

DataSubQuery subQuery(const json& q, const std::string& where) {
  if (!q.is_object()) throw BadRequest{where + " must be an object"};
  const json& channel = member(q, "channel", where);
  const json& calculated = member(q, "calculatedChannel", where);
  if (channel.is_null() == calculated.is_null()) {
    throw BadRequest{where + " must have exactly one of channel and calculatedChannel"};
  }
  DataSubQuery s;
  if (!channel.is_null()) {
    s.channelId = text(channel, "channelId", where + ".channel", true);
    s.runId = runId(channel, where + ".channel");
    return s;
  }
  const std::string at = where + ".calculatedChannel";
  s.calculated = true;
  s.channelKey = text(calculated, "channelKey", at, true);
  s.runId = runId(calculated, at);
  const json& combine = member(calculated, "combineRunData", at);
  if (!combine.is_null() && !combine.is_boolean()) throw BadRequest{at + ".combineRunData must be a boolean"};
  s.combineRunData = combine.is_boolean() && combine.get<bool>();
  const json& expression = member(calculated, "expression", at);
  if (expression.is_null()) throw BadRequest{at + ".expression is required"};
  s.expression = text(expression, "expression", at + ".expression", true);
  const json& refs = member(expression, "expressionChannelReferences", at + ".expression");
  if (!refs.is_null() && !refs.is_array()) {
    throw BadRequest{at + ".expression.expressionChannelReferences must be an array"};
  }
  if (refs.is_array()) {
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const std::string r = fmt::format("{}.expression.expressionChannelReferences[{}]", at, i);
      // Name and id are added in pairs, so the same index in both lists is one reference; plan()
      // and writeValues() rely on that order to feed the expression.
      s.referenceNames.push_back(text(refs[i], "channelReference", r, true));
      s.referenceChannelIds.push_back(text(refs[i], "channelId", r, true));
    }
  }
  return s;
}

// --- plan of one series ---

struct SeriesPlan {
  bool present = false;  // false: nothing to answer for this sub-query (a run of another asset)
  DataType type = DataType::Double;
  const Asset* asset = nullptr;
  const Run* run = nullptr;
  // These views point into the dataset or the request's channelKey, so both must live as long as
  // the plan.
  std::string_view channelId;
  std::string_view channelName;
  const Channel* channel = nullptr;
  std::vector<const Channel*> refs;
  std::optional<Expression> expression;
  Grid grid;
  std::int64_t sampledMs = 0;
};

Expected<SeriesPlan> plan(const Dataset& d, const DataSubQuery& q, const DataRequest& r) {
  SeriesPlan s;
  if (q.runId) {
    s.run = d.run(*q.runId);
    if (!s.run) return fail(fmt::format("run not found: {}", *q.runId));
  }
  Nanos period;
  if (!q.calculated) {
    s.channel = d.channel(q.channelId);
    if (!s.channel) return fail(fmt::format("channel not found: {}", q.channelId));
    s.type = s.channel->dataType;
    s.asset = d.asset(s.channel->assetId);
    s.channelId = s.channel->channelId;
    s.channelName = s.channel->name;
    // A run of another asset is no error: the series is left out of the reply.
    s.present = !s.run || s.run->assetId == s.channel->assetId;
    period = periodNanos(*s.channel);
  } else {
    if (q.referenceChannelIds.empty()) {
      return fail(fmt::format("calculated channel {} has no channel references", q.channelKey));
    }
    // Starts at the maximum so that the fastest reference sets the grid: periods of 10 ms and 100
    // ms give a point every 10 ms.
    period = std::numeric_limits<Nanos>::max();
    for (const std::string& id : q.referenceChannelIds) {
      const Channel* c = d.channel(id);
      if (!c) return fail(fmt::format("channel not found: {}", id));
      if (!isNumeric(c->dataType)) {
        return fail(fmt::format("channel {} ({}) of type {} cannot be used in an expression", c->name, id,
                                dataTypeName(c->dataType)));
      }
      s.refs.push_back(c);
      period = std::min(period, periodNanos(*c));
      if (!s.run || s.run->assetId == c->assetId) s.present = true;
    }
    auto e = Expression::compile(q.expression, q.referenceNames);
    if (!e) return fail(fmt::format("calculated channel {}: {}", q.channelKey, e.error()));
    s.expression = std::move(*e);
    s.type = DataType::Double;
    s.asset = d.asset(s.refs.front()->assetId);
    s.channelId = q.channelKey;  // the service answers with the key it was sent
    s.channelName = q.channelKey;
  }
  Nanos from = r.start, to = r.end;
  // A run without a stop leaves the end alone. If the run lies outside the query, from passes to
  // and Grid::make() returns an empty grid, so the series appears with no points.
  if (s.run) {
    from = std::max(from, s.run->start);
    if (s.run->stop) to = std::min(to, *s.run->stop);
  }
  const Nanos sample = r.sampleMs * kNanosPerMilli;
  s.grid = Grid::make(period, sample, from, to);
  // Reports 0 when raw points are returned, as for a sampleMs of 100 on a channel with one point
  // per second.
  s.sampledMs = s.grid.sample ? r.sampleMs : 0;
  return s;
}

// --- response ---

void writeMetadata(std::string& out, const SeriesPlan& s) {
  out += "{\"metadata\":{\"dataType\":\"";
  out += dataTypeName(s.type);
  out += "\",\"sampledMs\":";
  appendInt(out, s.sampledMs);
  out += ",\"asset\":{";
  appendMember(out, "assetId", s.asset ? std::string_view(s.asset->assetId) : "");
  out += ',';
  appendMember(out, "name", s.asset ? std::string_view(s.asset->name) : "");
  out += "},\"run\":{";
  appendMember(out, "runId", s.run ? std::string_view(s.run->runId) : "");
  out += ',';
  appendMember(out, "name", s.run ? std::string_view(s.run->name) : "");
  out += "},\"channel\":{";
  appendMember(out, "channelId", s.channelId);
  out += ',';
  appendMember(out, "name", s.channelName);
  static const Channel kNoChannel;
  const Channel& ch = s.channel ? *s.channel : kNoChannel;
  out += ",\"enumTypes\":";
  appendEnumTypes(out, ch.enumTypes);
  out += ",\"bitFieldElements\":";
  appendBitFieldElements(out, ch.bitFieldElements);
  out += "}}";
}

// Writes `{"timestamp":"...","value":V}` for points [j0, j1), V from value(out, k).
template <typename WriteValue>
void writePoints(std::string& out, const Grid& g, std::int64_t j0, std::int64_t j1, WriteValue value) {
  out += '[';
  for (std::int64_t j = j0; j < j1; ++j) {
    const std::int64_t k = g.rawIndex(j);
    if (j != j0) out += ',';
    out += "{\"timestamp\":\"";
    // Point k lies at k periods from time zero, not from the query's start, so overlapping raw
    // queries agree on their times.
    appendRfc3339(out, k * g.period);
    out += "\",\"value\":";
    value(out, k);
    out += '}';
  }
  out += ']';
}

void writeValues(std::string& out, const SeriesPlan& s, std::int64_t j0, std::int64_t j1) {
  const Grid& g = s.grid;
  if (!s.channel) {
    double values[64];
    std::vector<double> many;
    double* refValues = values;
    if (s.refs.size() > std::size(values)) {
      many.resize(s.refs.size());
      refValues = many.data();
    }
    writePoints(out, g, j0, j1, [&](std::string& o, std::int64_t k) {
      const Nanos t = k * g.period;
      // With t at 250 ms, a reference with a period of 100 ms gives index 2, its point at 200 ms.
      for (std::size_t i = 0; i < s.refs.size(); ++i) {
        // Zero-order hold: the reference's latest point at or before t.
        refValues[i] = numericValue(*s.refs[i], floorDiv(t, periodNanos(*s.refs[i])));
      }
      appendFloat(o, s.expression->evaluate({refValues, s.refs.size()}));
    });
    return;
  }
  const Channel& c = *s.channel;
  const Signal& sig = c.signal;
  switch (c.dataType) {
    case DataType::Double:
      writePoints(out, g, j0, j1, [&](std::string& o, std::int64_t k) { appendFloat(o, doubleValue(sig, k)); });
      break;
    case DataType::Float:
      writePoints(out, g, j0, j1, [&](std::string& o, std::int64_t k) { appendFloat(o, floatValue(sig, k)); });
      break;
    case DataType::Int32:
      writePoints(out, g, j0, j1, [&](std::string& o, std::int64_t k) { appendInt(o, int32Value(sig, k)); });
      break;
    case DataType::Uint32:
      writePoints(out, g, j0, j1, [&](std::string& o, std::int64_t k) { appendInt(o, uint32Value(sig, k)); });
      break;
    case DataType::Int64:  // as decimal strings, so that no JSON reader rounds them
      writePoints(out, g, j0, j1, [&](std::string& o, std::int64_t k) {
        o += '"';
        appendInt(o, int64Value(sig, k));
        o += '"';
      });
      break;
    case DataType::Uint64:
      writePoints(out, g, j0, j1, [&](std::string& o, std::int64_t k) {
        o += '"';
        appendInt(o, uint64Value(sig, k));
        o += '"';
      });
      break;
    case DataType::Bool:
      writePoints(out, g, j0, j1, [&](std::string& o, std::int64_t k) { o += boolValue(sig, k) ? "true" : "false"; });
      break;
    case DataType::String:
      writePoints(out, g, j0, j1, [&](std::string& o, std::int64_t k) { appendJsonString(o, stringValue(sig, k)); });
      break;
    case DataType::Enum:
      writePoints(out, g, j0, j1, [&](std::string& o, std::int64_t k) { appendInt(o, enumValue(c, k)); });
      break;
    case DataType::BitField:
      // Bit fields have one list of points per element, each over the same range [j0, j1). A point
      // counts once against the page size however many elements it has.
      out += '[';
      for (std::size_t e = 0; e < c.bitFieldElements.size(); ++e) {
        const BitFieldElement& element = c.bitFieldElements[e];
        if (e) out += ',';
        out += '{';
        appendMember(out, "name", element.name);
        out += ",\"values\":";
        writePoints(out, g, j0, j1,
                    [&](std::string& o, std::int64_t k) { appendInt(o, bitFieldValue(c, element, k)); });
        out += '}';
      }
      out += ']';
      break;
  }
}

std::size_t pointBytes(const SeriesPlan& s) {
  if (s.channel && s.channel->dataType == DataType::BitField) return 56 * s.channel->bitFieldElements.size();
  return 64;
}

}  // namespace

Grid Grid::make(Nanos period, Nanos sample, Nanos from, Nanos to) {
  Grid g;
  g.period = period;
  g.from = from;
  if (from > to) return g;
  // An interval no longer than the period, 0 included, would not thin anything, so raw points are
  // given. With period 10, from 25 and to 50, first is 3 and count is 3: points 30, 40 and 50.
  if (sample <= period) {
    g.first = ceilDiv(from, period);
    g.count = std::max<std::int64_t>(0, floorDiv(to, period) - g.first + 1);
    return g;
  }
  g.sample = sample;
  // Only the first and the last interval can be partial, and so empty.
  std::int64_t i0 = floorDiv(from, sample), i1 = floorDiv(to, sample);
  // Gives the first raw point in interval i. With period 10, sample 25, from 12 and to 60,
  // intervals 0 to 2 yield points 20, 30 and 50. With from 21, interval 0 has no point before 25
  // and is dropped.
  auto point = [&](std::int64_t i) { return ceilDiv(std::max(from, i * sample), period) * period; };
  if (point(i0) > std::min(to, i0 * sample + sample - 1)) ++i0;
  if (i1 >= i0 && point(i1) > to) --i1;
  g.first = i0;
  g.count = std::max<std::int64_t>(0, i1 - i0 + 1);
  return g;
}

// Must pick the same points as the lambda in make(); from is kept because the first interval may
// start in the middle. In the example there, j = 1 gives max(12, 25) and so raw index 3.
std::int64_t Grid::rawIndex(std::int64_t j) const {
  if (!sample) return first + j;
  return ceilDiv(std::max(from, (first + j) * sample), period);
}

Expected<DataRequest> parseDataRequest(std::string_view body) {
  DataRequest r;
  try {
    const json doc = json::parse(body);
    if (!doc.is_object()) return fail("request body must be a JSON object");
    const json& queries = member(doc, "queries", "request");
    if (!queries.is_array() || queries.empty()) return fail("queries must be a non-empty array");
    for (std::size_t i = 0; i < queries.size(); ++i) {
      r.queries.push_back(subQuery(queries[i], fmt::format("queries[{}]", i)));
    }
    r.start = time(doc, "startTime");
    r.end = time(doc, "endTime");
    if (r.end < r.start) return fail("endTime is before startTime");
    r.sampleMs = integer(doc, "sampleMs", 0);
    if (r.sampleMs < 0 || r.sampleMs > kMaxSampleMs)
      return fail(fmt::format("sampleMs {} is out of range", r.sampleMs));
    r.pageSize = integer(doc, "pageSize", 0);
    if (r.pageSize < 0) return fail(fmt::format("pageSize {} is out of range", r.pageSize));
    // Missing or 0 asks for the default; a size above the maximum is lowered without an error.
    if (r.pageSize == 0) r.pageSize = kDefaultDataPageSize;
    r.pageSize = std::min(r.pageSize, kMaxDataPageSize);
    r.pageToken = text(doc, "pageToken", "request", false);
    // Ties a page token to this query. pageSize and pageToken are left out, so the page size may
    // change from page to page. dump() writes the parsed JSON with sorted keys and no spacing, so
    // the client's layout does not matter.
    std::uint64_t fp = fnv1a(queries.dump());
    fp = fnv1a(fmt::format("|{}|{}|{}", r.start, r.end, r.sampleMs), fp);
    r.fingerprint = fp;
  } catch (const BadRequest& e) {
    return fail(e.message);
  } catch (const std::exception& e) {
    return fail(fmt::format("invalid JSON: {}", e.what()));
  }
  return r;
}

// points is optional and receives the number of points written; it is left untouched when the call
// fails before writing.
Reply queryData(const Dataset& d, std::string_view body, std::int64_t* points) {
  auto request = parseDataRequest(body);
  if (!request) return errorReply(400, "invalid data query: " + request.error());
  const DataRequest& r = *request;

  std::uint64_t qi = 0;
  std::int64_t offset = 0;
  if (!r.pageToken.empty()) {
    auto pos = decodePageToken(r.pageToken, r.fingerprint);
    if (!pos || pos->first > r.queries.size()) return errorReply(400, "invalid page token");
    qi = pos->first;
    // A second part above the int64 maximum turns negative here and is refused below, once the
    // grids are known.
    offset = static_cast<std::int64_t>(pos->second);
  }

  std::vector<SeriesPlan> plans;
  plans.reserve(r.queries.size());
  // All sub-queries are planned on each page, even those already sent, so one bad sub-query fails
  // the whole reply wherever the page starts.
  for (const DataSubQuery& q : r.queries) {
    auto p = plan(d, q, r);
    if (!p) {
      Reply failed{200, "{\"data\":[],\"nextPageToken\":\"\",\"message\":"};
      appendJsonString(failed.body, p.error());
      failed.body += '}';
      return failed;
    }
    plans.push_back(std::move(*p));
  }
  if (qi < plans.size() && (offset < 0 || offset > plans[qi].grid.count)) {
    return errorReply(400, "invalid page token");
  }

  Reply reply;
  if (points) *points = 0;
  std::string& out = reply.body;
  std::int64_t budget = r.pageSize;
  {
    std::size_t estimate = 64;
    std::int64_t left = budget;
    for (std::size_t i = qi; i < plans.size() && left > 0; ++i) {
      const std::int64_t n = std::min(left, plans[i].grid.count - (i == qi ? offset : 0));
      estimate += 512 + static_cast<std::size_t>(n) * pointBytes(plans[i]);
      left -= n;
    }
    out.reserve(estimate);
  }
  out += "{\"data\":[";
  bool first = true;
  // Also runs after each finished series, so that absent ones at the end do not leave a token for
  // an empty page.
  auto skipAbsent = [&] {
    while (qi < plans.size() && !plans[qi].present) {
      ++qi;
      offset = 0;
    }
  };
  // A page size of 1000 with two series of 700 points writes 700 and 300 and ends at series 1,
  // offset 300; the next page writes the other 400 and ends with an empty token.
  for (skipAbsent(); qi < plans.size() && budget > 0; skipAbsent()) {
    const SeriesPlan& s = plans[qi];
    const std::int64_t take = std::min(budget, s.grid.count - offset);
    if (!first) out += ',';
    first = false;
    writeMetadata(out, s);
    out += ",\"values\":";
    writeValues(out, s, offset, offset + take);
    out += '}';
    budget -= take;
    offset += take;
    if (points) *points += take;
    // Points are left over only when the budget is spent, and offset then stays as the place to
    // resume.
    if (offset < s.grid.count) break;
    ++qi;
    offset = 0;
  }
  out += "],\"nextPageToken\":";
  appendJsonString(out,
                   qi < plans.size() ? encodePageToken(r.fingerprint, qi, static_cast<std::uint64_t>(offset)) : "");
  out += '}';
  return reply;
}

}  // namespace kivo::sim
