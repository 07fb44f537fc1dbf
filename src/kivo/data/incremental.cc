/*
 * Answers a data request that ends about now by fetching only what changed since an earlier answer
 * and splicing it onto the points kept from that one. fetchData decides whether the request
 * qualifies, looks up an entry per sub-query, fetches the newest part and, with buckets, the cut
 * first one. Fetched series are attributed to their sub-queries, split into points, spliced,
 * stored again and rendered back to JSON text in the form of a normal fetch. Where the pieces
 * cannot be matched beyond doubt, a full fetch is made instead. The cache's state is guarded by
 * one mutex, while its entries are const and shared, so they are read without it.
 */
#include "kivo/data/incremental.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "base/go_text.h"
#include "base/rfc3339.h"
#include "kivo/cache/cache_metrics.h"
#include "kivo/data/kept_series.h"

namespace kivo {

namespace od = simdjson::ondemand;

namespace {

// Nanoseconds since the Unix epoch, the unit of the time ranges and of the parsed point times.
int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A floor that also rounds negative instants down.
int64_t floorTo(int64_t t, int64_t step) {
  // Division truncates toward zero, so -5 with step 10 gives quotient 0 and remainder -5; the
  // correction makes it -1 and the result -10. The step must be positive.
  int64_t q = t / step;
  if (t % step != 0 && t < 0) --q;
  return q * step;
}

using kept::Points;
using kept::Series;
using Entry = KeptSeries;

// ---- Splitting fetched values into points -------------------------------

// Reads one JSON list of points ({"timestamp": ..., ...} objects) into
// `out`. False for anything else: such a series is not kept.
bool splitPoints(od::parser& parser, std::string_view list, Points& out) {
  od::document doc;
  od::array points;
  // Parses in place, without a copy. The parser may read beyond the list, so kPagePadding bytes
  // after it must belong to the same buffer; a list from the middle of a page relies on the
  // padding at the page's end.
  if (parser.iterate(list.data(), list.size(), list.size() + kPagePadding).get(doc) || doc.get_array().get(points))
    return false;
  // Pointers into the list, one per entry added to out.times. A false return can leave out.times
  // partly filled, so callers pass a local object and drop it.
  std::vector<const char*> starts;
  for (auto element : points) {
    od::value v;
    if (element.get(v)) return false;
    // Only the start is known here; where a point ends follows from the start of the next one, in
    // the second loop.
    const char* start = v.raw_json_token().data();
    od::object point;
    std::string_view stamp;
    if (v.get_object().get(point) || point.find_field_unordered("timestamp").get_string().get(stamp)) return false;
    int64_t t = 0;
    if (!base::parseRfc3339Nanos(stamp, t)) return false;
    starts.push_back(start);
    out.times.push_back(t);
  }
  // A point runs up to the next one's start (or the list's "]"), less the
  // comma and blanks between them.
  const char* close = list.data() + list.rfind(']');
  auto isGap = [](char c) { return c == ',' || c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  for (size_t i = 0; i < starts.size(); ++i) {
    const char* end = i + 1 < starts.size() ? starts[i + 1] : close;
    while (end > starts[i] && isGap(end[-1])) --end;
    // Each point is stored with a comma of its own, the last one too. Any run of points is then
    // one block of bytes that can be joined to another run without looking inside.
    out.text.append(starts[i], end);
    out.text += ',';
    // Offset just past the point's comma: two points of 40 bytes give 41 and 82.
    out.ends.push_back(static_cast<uint32_t>(out.text.size()));
  }
  // ends holds 32-bit offsets, so a list with more than 2147483647 bytes of text is refused.
  return out.text.size() <= UINT32_MAX / 2;
}

// A bit field's values: one {"name", "values"} object per element.
bool splitBitField(od::parser& outer, od::parser& inner, std::string_view values, std::vector<Points>& out) {
  // Two parsers, because an on-demand parser works on one document at a time and the outer one is
  // still walking the elements while the inner one reads each point list.
  od::document doc;
  od::array elements;
  if (outer.iterate(values.data(), values.size(), values.size() + kPagePadding).get(doc) ||
      doc.get_array().get(elements))
    return false;
  for (auto element : elements) {
    od::object o;
    std::string_view name, list;
    if (element.get_object().get(o) || o.find_field_unordered("name").get_string().get(name)) return false;
    od::array points;
    // raw_json gives a view into the page's own text, so the inner parser has the same padding
    // behind it.
    if (o.find_field_unordered("values").get_array().get(points) || points.raw_json().get(list)) return false;
    Points p;
    // Kept as JSON text, with quotes and escapes, so that render can write it as it stands. It is
    // also a copy; the view from get_string points into the parser's buffer.
    p.elementName = nlohmann::json(std::string(name)).dump();
    if (!splitPoints(inner, list, p)) return false;
    out.push_back(std::move(p));
  }
  return true;
}

// Appends from's points [first, last) to `to`.
void appendRun(Points& to, const Points& from, size_t first, size_t last) {
  // Copies the text as one block and moves the offsets along. With from.ends 41, 82, 123 and
  // points [1, 3), begin is 41; if `to` holds 10 bytes, shift is -31 and the new ends are 51 and
  // 92. The shift is signed for this reason.
  if (first >= last) return;
  const uint32_t begin = first == 0 ? 0 : from.ends[first - 1];
  const auto shift = static_cast<int64_t>(to.text.size()) - begin;
  to.text.append(from.text, begin, from.ends[last - 1] - begin);
  to.times.insert(to.times.end(), from.times.begin() + first, from.times.begin() + last);
  for (size_t i = first; i < last; ++i) to.ends.push_back(static_cast<uint32_t>(from.ends[i] + shift));
}

bool split(od::parser& outer, od::parser& inner, const queryResponseData& piece, Series& into) {
  if (piece.Values.empty()) return false;  // a full fetch fails on it; let it
  if (into.bitField) {
    std::vector<Points> lists;
    if (!splitBitField(outer, inner, piece.Values, lists)) return false;
    if (into.lists.empty()) {
      into.lists = std::move(lists);
      return true;
    }
    // A continued bit-field series: its elements in the same order.
    if (lists.size() != into.lists.size()) return false;
    // Elements are paired by position and checked by name. A mismatch may leave some lists already
    // extended, which does no harm because attribute then gives up the whole result.
    for (size_t e = 0; e < lists.size(); ++e) {
      Points& to = into.lists[e];
      if (lists[e].elementName != to.elementName) return false;
      appendRun(to, lists[e], 0, lists[e].times.size());
    }
    return true;
  }
  // A plain series has exactly one list, even when it has no points, so that list counts can be
  // compared and paired later.
  if (into.lists.empty()) into.lists.emplace_back();
  Points& to = into.lists.front();
  Points more;
  if (!splitPoints(outer, piece.Values, more)) return false;
  appendRun(to, more, 0, more.times.size());
  return true;
}

// ---- Which sub-query a series answers -----------------------------------

bool answers(const kivoApiGetDataSubQuery& q, const queryResponseMetadata& m) {
  // A sub-query without a run accepts the channel's series from any run; one with a run accepts
  // only that run. A calculated channel is recognized by its key, which comes back as the channel
  // ID.
  if (q.Channel)
    return m.Channel.ChannelId == q.Channel->ChannelId && (!q.Channel->RunId || m.Run.RunId == *q.Channel->RunId);
  return q.CalculatedChannel && m.Channel.ChannelId == q.CalculatedChannel->ChannelKey;
}

// Whether one series could answer both sub-queries: then the answer cannot
// be told apart, and nothing is kept.
bool overlap(const kivoApiGetDataSubQuery& a, const kivoApiGetDataSubQuery& b) {
  // Needs one of the two members to be set in each sub-query. One channel over runs r1 and r2 does
  // not overlap; over r1 and over no given run it does, as does a calculated key equal to a
  // channel's ID.
  auto idOf = [](const kivoApiGetDataSubQuery& q) -> const std::string& {
    return q.Channel ? q.Channel->ChannelId : q.CalculatedChannel->ChannelKey;
  };
  if (idOf(a) != idOf(b)) return false;
  if (a.Channel && b.Channel && a.Channel->RunId && b.Channel->RunId) return *a.Channel->RunId == *b.Channel->RunId;
  return true;
}

// The flags count as well: an ID that attribute cleared must not equal one that came back empty.
bool sameMetadata(const Series& a, const Series& b) {
  return a.metadata == b.metadata && a.keyedId == b.keyedId && a.keyedName == b.keyedName;
}

// The fetched series per sub-query, page pieces of one series joined; nullopt
// when they do not come in sub-query order or cannot be split.
std::optional<std::vector<std::vector<Series>>> attribute(std::span<const kivoApiGetDataSubQuery> subQueries,
                                                          const DataFetch& fetched) {
  std::vector<std::vector<Series>> out(subQueries.size());
  od::parser outer, inner;
  // Only moves forward, relying on the fetch's fixed order. Pieces for sub-queries 0, 0, 2 leave
  // an empty list for 1; a piece for 0 after that finds no match and gives nullopt.
  size_t k = 0;
  for (const queryResponseData& piece : fetched.data) {
    while (k < subQueries.size() && !answers(subQueries[k], piece.Metadata)) ++k;
    if (k == subQueries.size()) return std::nullopt;
    Series series;
    series.metadata = piece.Metadata;
    series.bitField = piece.Metadata.Type && piece.Metadata.Type->type == ChannelDataType::BitField;
    // The key is taken out of the metadata, so that the same calculation under another key can use
    // the entry; the flags record where toFetch has to put the caller's key back. This must come
    // before the metadata is compared.
    if (const auto& calc = subQueries[k].CalculatedChannel) {
      auto& channel = series.metadata.Channel;
      if ((series.keyedId = channel.ChannelId == calc->ChannelKey)) channel.ChannelId.clear();
      if ((series.keyedName = channel.Name == calc->ChannelKey)) channel.Name.clear();
    }
    auto& list = out[k];
    // Equal metadata directly after each other means one series continued on a further page. If it
    // equals an earlier series that is not the last, as in A, B, A, the pieces cannot be joined
    // with certainty.
    if (list.empty() || !sameMetadata(list.back(), series)) {
      for (const Series& s : list)
        if (sameMetadata(s, series)) return std::nullopt;
      list.push_back(std::move(series));
    }
    if (!split(outer, inner, piece, list.back())) return std::nullopt;
  }
  return out;
}

// Compares layout, not points, because fetchData pairs series and lists by index. A run that first
// appears in the tail, or a tail without any series, differs from what was kept and leads to a
// full fetch.
bool sameSeries(const std::vector<Series>& a, const std::vector<Series>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameMetadata(a[i], b[i]) || a[i].lists.size() != b[i].lists.size()) return false;
    for (size_t l = 0; l < a[i].lists.size(); ++l)
      if (a[i].lists[l].elementName != b[i].lists[l].elementName) return false;
  }
  return true;
}

// ---- Splicing and rendering ----------------------------------------------

// head's points, then kept's points in [keepFrom, keepTo), then tail's.
Points splice(const Points* head, const Points& kept, const Points& tail, int64_t keepFrom, int64_t keepTo) {
  Points out;
  out.elementName = kept.elementName;
  // At most all three: one allocation, not a doubling per run.
  const size_t heads = head ? head->times.size() : 0;
  out.text.reserve((head ? head->text.size() : 0) + kept.text.size() + tail.text.size());
  out.times.reserve(heads + kept.times.size() + tail.times.size());
  out.ends.reserve(heads + kept.times.size() + tail.times.size());
  if (head) appendRun(out, *head, 0, head->times.size());
  size_t first = 0, last = 0;
  // Collects neighbouring points into runs, each copied as one block. For times 10, 20, 30, 40 and
  // the span [20, 40), points 1 and 2 form the run [1, 3). Each point is tested by itself, so the
  // kept times need not be sorted.
  for (size_t i = 0; i < kept.times.size(); ++i) {
    if (kept.times[i] < keepFrom || kept.times[i] >= keepTo) continue;
    if (first == last || i != last) {  // a new run
      appendRun(out, kept, first, last);
      first = i;
    }
    last = i + 1;
  }
  // The loop writes a run only when the next one begins, so the last is still open here; with no
  // matching point it is empty and adds nothing.
  appendRun(out, kept, first, last);
  appendRun(out, tail, 0, tail.times.size());
  return out;
}

// The bytes render() writes for `p` and for `s`.
size_t renderedSize(const Points& p) { return p.text.empty() ? 2 : p.text.size() + 1; }
size_t renderedSize(const Series& s) {
  if (!s.bitField) return s.lists.empty() ? 2 : renderedSize(s.lists.front());
  // Has to follow render: brackets, commas between elements, and 19 bytes of fixed text per
  // element. One element named "a" without points takes 2 + 0 + 19 + 3 + 2 = 26 bytes. The result
  // only sizes a reservation, so a wrong count would cost memory or an allocation, not
  // correctness.
  size_t n = 2 + (s.lists.empty() ? 0 : s.lists.size() - 1);
  for (const Points& p : s.lists) n += 19 + p.elementName.size() + renderedSize(p);  // {"name":,"values":}
  return n;
}

void renderList(const Points& p, std::string& out) {
  out += '[';
  if (!p.text.empty()) out.append(p.text, 0, p.text.size() - 1);  // less the last comma
  out += ']';
}

void render(const Series& s, std::string& out) {
  if (!s.bitField) {
    if (s.lists.empty()) {
      out += "[]";
    } else {
      renderList(s.lists.front(), out);
    }
    return;
  }
  out += '[';
  for (size_t e = 0; e < s.lists.size(); ++e) {
    if (e) out += ',';
    out += "{\"name\":";
    out += s.lists[e].elementName;
    out += ",\"values\":";
    renderList(s.lists[e], out);
    out += '}';
  }
  out += ']';
}

// The series of every entry, in sub-query order, as a fetch result.
DataFetch toFetch(std::span<const kivoApiGetDataSubQuery> subQueries,
                  std::span<const std::shared_ptr<const Entry>> entries) {
  std::string page;
  size_t size = kPagePadding;
  for (const auto& e : entries)
    for (const Series& s : e->series) size += renderedSize(s);
  page.reserve(size);
  // Offsets rather than views, since the page is still being written and is then moved into the
  // result.
  std::vector<std::pair<size_t, size_t>> spans;
  for (const auto& e : entries)
    for (const Series& s : e->series) {
      const size_t at = page.size();
      render(s, page);
      spans.emplace_back(at, page.size() - at);
    }
  // Whoever decodes Values reads past their end, as splitPoints does, so the last series needs the
  // same padding as a fetched page.
  page.append(kPagePadding, ' ');
  DataFetch out;
  out.pages.push_back(std::move(page));
  const std::string& text = out.pages.back();
  size_t i = 0;
  for (size_t k = 0; k < entries.size(); ++k)
    for (const Series& s : entries[k]->series) {
      const auto [at, size] = spans[i++];
      queryResponseData& d =
          out.data.emplace_back(queryResponseData{s.metadata, std::string_view(text).substr(at, size)});
      // Puts back the key of the present request, which may differ from the one the entry was
      // fetched under.
      if (s.keyedId) d.Metadata.Channel.ChannelId = subQueries[k].CalculatedChannel->ChannelKey;
      if (s.keyedName) d.Metadata.Channel.Name = subQueries[k].CalculatedChannel->ChannelKey;
    }
  return out;
}

// Everything that defines the answer, less a calculated channel's key.
std::string keyOf(const kivoApiGetDataSubQuery& q, int64_t sampleMs) {
  // The time range is left out on purpose: it changes with each refresh, and fetchData compares it
  // with the entry's from and to instead.
  auto j = toJson(q);
  if (q.CalculatedChannel) j["calculatedChannel"].erase("channelKey");
  return j.dump() + " " + std::to_string(sampleMs);
}

}  // namespace

size_t sizeOf(const KeptSeries& e) {
  size_t n = sizeof(Entry);
  for (const Series& s : e.series) {
    // An estimate for the cache's byte limit. A point costs its text plus 12 bytes, eight for its
    // time and four for its end offset.
    n += sizeof(Series) + s.metadata.Channel.ChannelId.size() + s.metadata.Channel.Name.size() +
         s.metadata.Asset.Name.size() + s.metadata.Run.Name.size() + 64 * (s.metadata.Channel.EnumTypes.size() + 2);
    for (const Points& p : s.lists) n += sizeof(Points) + p.text.size() + 12 * p.times.size();
  }
  return n;
}

RecentSeriesCache::RecentSeriesCache(IncrementalSettings settings, Clock now)
    : settings_(settings), now_(now ? std::move(now) : Clock(systemNow)) {}

namespace {

// Set up once, on first use; the language makes that initialization thread-safe.
const CacheMetrics& recentSeriesMetrics() {
  static const CacheMetrics metrics = CacheMetrics::named("recent_series");
  return metrics;
}

}  // namespace

// An expired entry is dropped on sight and counts as a miss. A hit does not move the slot, so
// order_ stays in order of storing. The shared pointer keeps the entry alive for the caller even
// if it is evicted meanwhile.
std::shared_ptr<const Entry> RecentSeriesCache::find(const std::string& key) {
  const int64_t t = now();
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it != index_.end() && it->second->expires <= t) {
    dropLocked(it->second);
    it = index_.end();
  }
  countIn(it == index_.end() ? recentSeriesMetrics().misses : recentSeriesMetrics().hits);
  return it == index_.end() ? nullptr : it->second->entry;
}

void RecentSeriesCache::store(const std::string& key, std::shared_ptr<const Entry> entry) {
  const int64_t t = now();
  const size_t size = sizeOf(*entry) + key.size();
  std::lock_guard lock(mu_);
  // The old entry goes before the size check, so that a replacement too large to keep does not
  // leave outdated points behind.
  if (auto it = index_.find(key); it != index_.end()) dropLocked(it->second);
  if (size > settings_.maxBytes) return;
  countIn(recentSeriesMetrics().loads);
  order_.push_front(Slot{key, std::move(entry), size, t + kEntryLifetimeNanos});
  index_[key] = order_.begin();
  // Added before evicting, so the loop sees the new total: with a limit of 100 and two entries of
  // 40, storing 30 gives 110 and drops the oldest, leaving 70. The new slot itself stays, as it
  // fits alone.
  bytes_ += size;
  // Least recently stored first; that is also the order in which they expire.
  while (!order_.empty() && (bytes_ > settings_.maxBytes || order_.back().expires <= t)) dropLocked(--order_.end());
}

// The caller holds mu_. The index is cleared first because the key is read from the slot that the
// last line destroys.
void RecentSeriesCache::dropLocked(std::list<Slot>::iterator it) {
  bytes_ -= it->bytes;
  index_.erase(it->key);
  order_.erase(it);
}

void RecentSeriesCache::purge() {
  std::lock_guard lock(mu_);
  order_.clear();
  index_.clear();
  bytes_ = 0;
}

size_t RecentSeriesCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

// Any error from a fetch is returned as it is and stores nothing; the full fetch is a fallback for
// pieces that do not match, not a retry.
base::Result<DataFetch> fetchData(const ServiceCall& call, RecentSeriesCache& recent, const DataRequest& request) {
  const IncrementalSettings& settings = recent.settings();
  const auto subQueries = request.subQueries;
  const grafana::TimeRange& range = request.range;
  const int64_t sampleMs = request.sampleMs;
  auto full = [&] { return runDataQueries(call, request); };
  // The same sub-queries over part of the range.
  auto over = [&](int64_t from, int64_t to) {
    // Bucket width and limits are carried over, and each part is a fetch of its own, so the page
    // and byte limits apply to it separately.
    DataRequest part = request;
    part.range = {from, to};
    return runDataQueries(call, part);
  };
  // Only a range that ends about now is refreshed again and again.
  const int64_t now = recent.now();
  if (!settings.enabled || subQueries.empty() || range.toNanos < now - settings.overlapNanos ||
      range.toNanos > now + settings.overlapNanos || range.fromNanos > range.toNanos)
    return full();
  for (size_t i = 0; i < subQueries.size(); ++i)
    for (size_t j = i + 1; j < subQueries.size(); ++j)
      if (overlap(subQueries[i], subQueries[j])) return full();

  // keys, kept and subQueries share one index throughout.
  std::vector<std::string> keys;
  std::vector<std::shared_ptr<const Entry>> kept;
  for (const auto& q : subQueries) {
    keys.push_back(keyOf(q, sampleMs));
    kept.push_back(recent.find(keys.back()));
  }
  // The caller gets the fetched result itself. Splitting only reads it and copies the points, so
  // when it fails, nothing is stored but the answer is still good.
  auto fetchAndKeep = [&]() -> base::Result<DataFetch> {
    auto fetched = full();
    if (!fetched) return fetched;
    if (auto split = attribute(subQueries, *fetched)) {
      for (size_t k = 0; k < keys.size(); ++k)
        recent.store(keys[k],
                     std::make_shared<const Entry>(Entry{range.fromNanos, range.toNanos, std::move((*split)[k])}));
    }
    return fetched;
  };

  // All kept from one earlier fetch that this range continues.
  const Entry* last = kept.front().get();
  // The first entry may be null, and then so is last; the loop starts with that same entry and
  // returns on !e before last is read.
  for (const auto& e : kept)
    if (!e || e->from != last->from || e->to != last->to) return fetchAndKeep();
  if (range.fromNanos < last->from || range.toNanos < last->to) return fetchAndKeep();

  const int64_t step = sampleMs * 1'000'000;
  // The last overlapNanos before the earlier end are fetched again, so points that arrived late
  // within that span are picked up.
  int64_t tailFrom = std::max(last->to - settings.overlapNanos, range.fromNanos);
  int64_t headTo = range.fromNanos;  // the first instant past the partial first bucket
  // Buckets are taken to start at multiples of step, and one cut by a range end must not be
  // reused. With 10 s buckets, a range from 12:00:03, an earlier end of 12:10:07 and 60 s overlap,
  // the tail starts at 12:09:00 instead of 12:09:07, and headTo is 12:00:10.
  if (step > 0) {
    tailFrom = floorTo(tailFrom, step);
    if (floorTo(range.fromNanos, step) != range.fromNanos) headTo = floorTo(range.fromNanos, step) + step;
  }
  // No whole kept bucket lies between the two parts, or flooring has moved the tail before the
  // range. Without buckets this cannot happen, as tailFrom is at least the range's start.
  if (tailFrom < headTo) return fetchAndKeep();

  auto tail = over(tailFrom, range.toNanos);
  if (!tail) return tail;
  std::optional<DataFetch> head;
  if (headTo > range.fromNanos) {
    // Both ends of a range are included, so the head stops one nanosecond before headTo; otherwise
    // a point at that instant could come back twice.
    auto h = over(range.fromNanos, headTo - 1);
    if (!h) return h;
    head = std::move(*h);
  }
  auto tailSeries = attribute(subQueries, *tail);
  auto headSeries = head ? attribute(subQueries, *head) : std::nullopt;
  // headSeries is empty both when there is no head and when its split failed; only the second
  // calls for a full fetch.
  if (!tailSeries || (head && !headSeries)) return fetchAndKeep();
  for (size_t k = 0; k < kept.size(); ++k)
    if (!sameSeries(kept[k]->series, (*tailSeries)[k]) || (head && !sameSeries(kept[k]->series, (*headSeries)[k])))
      return fetchAndKeep();

  std::vector<std::shared_ptr<const Entry>> fresh;
  for (size_t k = 0; k < kept.size(); ++k) {
    // The entry takes over the new range, so points before its start are dropped and a sliding
    // window does not grow. All entries get the same from and to, which the next refresh requires.
    Entry e{range.fromNanos, range.toNanos, {}};
    for (size_t i = 0; i < kept[k]->series.size(); ++i) {
      const Series& old = kept[k]->series[i];
      Series s{old.metadata, old.keyedId, old.keyedName, old.bitField, {}};
      for (size_t l = 0; l < old.lists.size(); ++l) {
        // The indexes are valid for head and tail because sameSeries has confirmed equal counts.
        const Points* h = head ? &(*headSeries)[k][i].lists[l] : nullptr;
        s.lists.push_back(splice(h, old.lists[l], (*tailSeries)[k][i].lists[l], headTo, tailFrom));
      }
      e.series.push_back(std::move(s));
    }
    fresh.push_back(std::make_shared<const Entry>(std::move(e)));
    // fresh keeps its own reference, so the answer is complete even if the cache declines or
    // evicts the entry at once.
    recent.store(keys[k], fresh.back());
  }
  return toFetch(subQueries, fresh);
}

}  // namespace kivo
