/*
 * Builds the wide frame in a fixed sequence: Grouping sorts the series into keys, KeyPoints
 * decodes each key's points, mergeTimeAxis joins their instants, and the values are then spread
 * over the shared rows, named, ordered and given metadata. groups, points and axis.rows share one
 * index, so entry k of each belongs to the same key until the built fields are sorted. Groups and
 * decoded reads refer to the caller's series by pointer, so those must stay in place during the
 * call. The precision check comes last, since it reads the finished fields and adds to the frame's
 * notices.
 */
#include "kivo/frames/data_frame.h"

#include <algorithm>
#include <compare>
#include <map>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "base/go_text.h"
#include "grafana/log.h"
#include "kivo/frames/series_values.h"
#include "kivo/frames/time_axis.h"
#include "kivo/records/data_types.h"

namespace kivo {

namespace {

// A null Type matches nothing, so such a series takes the plain path in Grouping and makes
// generateDataFrame fail if it is the first of its key.
bool isType(const queryResponseMetadata& m, ChannelDataType type) { return m.Type && m.Type->type == type; }

// What sets one field apart from another.
struct FrameKey {
  std::string channelIdentifier;
  std::string dataType;  // only when grouping by channel name; never for enum and bit-field keys
  std::string runId;     // empty when runs are combined
  std::string bitFieldElementName;
  bool isEnumString = false;
  bool isEnumCombined = false;
  // Compares member by member, which gives std::map its order. A member added to the struct takes
  // part in the grouping at once.
  auto operator<=>(const FrameKey&) const = default;
};

// The pointers refer into the span given to generateDataFrame and own nothing. The metadata speaks
// for the whole group: its data type, name and labels are taken from there.
struct KeyGroup {
  FrameKey key;
  const queryResponseMetadata* metadata;  // of the key's first series
  std::vector<const queryResponseData*> series;
};

std::string_view shortTypeName(const queryResponseMetadata& m) {
  return m.Type ? m.Type->shortName : std::string_view();
}

EnumMode enumModeOf(const FrameKey& key) {
  // The combined flag is tested first. Keys of other types have both flags false and come out as
  // Numeric.
  if (key.isEnumCombined) return EnumMode::Combined;
  return key.isEnumString ? EnumMode::Label : EnumMode::Numeric;
}

// Step 1: series into keys, in fetched order; the warnings of channels that
// changed their data type.
class Grouping {
 public:
  Grouping(bool combineRuns, bool groupByChannelName, std::string_view enumDisplay)
      : combineRuns_(combineRuns), groupByChannelName_(groupByChannelName), enumDisplay_(enumDisplay) {}

  void add(const queryResponseData& series) {
    const auto& m = series.Metadata;
    FrameKey key;
    key.channelIdentifier = groupByChannelName_ ? m.Channel.Name : m.Channel.ChannelId;
    if (!combineRuns_) key.runId = m.Run.RunId;
    if (isType(m, ChannelDataType::Enum)) {
      // "string" and "value" make only the field they keep: a field made and
      // dropped later would leave its instants on the axis as empty rows,
      // and take along another type's series on the same channel.
      if (enumDisplay_ == "combined") {
        key.isEnumCombined = true;
        append(key, series);
      } else {
        // The two tests are independent: a text other than the three named ones passes both, so
        // the series joins two keys, the label key first.
        if (enumDisplay_ != "value") {
          key.isEnumString = true;
          append(key, series);
        }
        if (enumDisplay_ != "string") {
          key.isEnumString = false;
          append(key, series);
        }
      }
      return;
    }
    if (isType(m, ChannelDataType::BitField)) {
      // A channel without elements makes no key, and its series is never decoded. An element name
      // listed twice gives the same key and enters the series in that group twice; step 2 drops
      // the repeat before decoding.
      for (const auto& element : m.Channel.BitFieldElements) {
        key.bitFieldElementName = element.Name;
        append(key, series);
      }
      return;
    }
    // With the type in the key, a type change under one channel name opens a second field instead
    // of raising the warning below.
    if (groupByChannelName_) key.dataType = m.DataType;
    KeyGroup& group = append(key, series);
    // insert runs only on a mismatch and reports true once per identifier: types DOUBLE, FLOAT,
    // FLOAT on one channel give one warning. The set holds identifiers and not whole keys, so a
    // channel that changes type in two runs is also named once.
    if (group.metadata->DataType != m.DataType && warned_.insert(key.channelIdentifier).second)
      warnings.push_back(fmt::format("Channel {} returned inconsistent data types ({} vs {})",
                                     base::quote(key.channelIdentifier), base::quote(group.metadata->DataType),
                                     base::quote(m.DataType)));
  }

  std::vector<KeyGroup> groups;
  std::vector<std::string> warnings;

 private:
  // The index stores positions because groups may move its elements as it grows. For the same
  // reason the returned reference holds only until the next append.
  KeyGroup& append(const FrameKey& key, const queryResponseData& series) {
    auto [it, added] = index_.try_emplace(key, groups.size());
    if (added) groups.push_back({key, &series.Metadata, {}});
    KeyGroup& group = groups[it->second];
    group.series.push_back(&series);
    return group;
  }

  const bool combineRuns_, groupByChannelName_;
  // A view, so the text passed to the constructor must outlive this object.
  const std::string_view enumDisplay_;
  std::map<FrameKey, size_t> index_;
  std::set<std::string, std::less<>> warned_;
};

// Step 4: the name and labels of a key's field.
grafana::Labels labelsOf(const KeyGroup& group, const calculatedChannelKey* calculated, bool combineRuns,
                         bool groupByChannelName) {
  const queryResponseMetadata& m = *group.metadata;
  grafana::Labels labels;
  if (calculated) {
    // A reference a to channel c7 named flow gives the labels a=flow and a_id=c7.
    for (const auto& ref : calculated->channelReferences) {
      labels[ref.ChannelReference] = ref.ChannelName;
      labels[ref.ChannelReference + "_id"] = ref.ChannelId;
    }
  }
  if (!combineRuns) {
    if (!m.Run.Name.empty()) labels["run"] = m.Run.Name;
    if (!m.Run.RunId.empty()) labels["run_id"] = m.Run.RunId;
  }
  // Only grouping by name can join channels of several assets in one key. A single differing
  // AssetId then removes the asset labels and channel_id, because the first series' values would
  // not hold for the others.
  bool multiAsset = false;
  if (groupByChannelName)
    for (const auto* s : group.series) multiAsset = multiAsset || s->Metadata.Asset.AssetId != m.Asset.AssetId;
  if (!multiAsset) {
    if (!m.Asset.Name.empty()) labels["asset"] = m.Asset.Name;
    if (!m.Asset.AssetId.empty()) labels["asset_id"] = m.Asset.AssetId;
  }
  if (!group.key.bitFieldElementName.empty()) labels["bitfield_element"] = group.key.bitFieldElementName;
  if (!calculated && !multiAsset) labels["channel_id"] = m.Channel.ChannelId;
  labels["data_type"] = shortTypeName(m);
  return labels;
}

// Serves as a sort key: {asset: A1, run: R1} becomes "asset=A1, run=R1".
std::string labelText(const grafana::Labels& labels) {
  std::string text;
  for (const auto& [k, v] : labels) {
    if (!text.empty()) text += ", ";
    text += k;
    text += '=';
    text += v;
  }
  return text;
}

// Which field of an enum channel a field is, for the display filter.
enum class EnumPart : uint8_t { None, Labels, Keys };

}  // namespace

base::Result<grafana::Frame> generateDataFrame(std::span<const queryResponseData> series,
                                               const CalculatedChannelTable& calculatedChannels, bool combineRuns,
                                               bool groupByChannelName, std::string_view enumDisplay,
                                               const FrameLimits& limits) {
  Grouping grouping(combineRuns, groupByChannelName, enumDisplay);
  for (const auto& s : series) grouping.add(s);
  const auto& groups = grouping.groups;

  // Step 2: every key's points, each series read as the key's first one; a
  // bit-field series once for all of its element keys.
  std::vector<KeyPoints> points;
  // Needed for correctness and not just speed: bitFieldReads keeps addresses of elements in
  // points, and a reallocation during emplace_back would leave them dangling.
  points.reserve(groups.size());
  std::vector<std::pair<const queryResponseData*, KeyPoints*>> bitFieldReads;
  simdjson::ondemand::parser parser;
  int64_t pointCount = 0;
  // Adds each decoding to one running total and passes decode errors on. A total equal to the
  // limit is accepted: with maxPoints 2, three one-point series fail at the third, when the total
  // reaches 3.
  auto count = [&](base::Result<size_t> added) -> base::Status {
    if (!added) return base::fail(std::move(added.error()));
    pointCount += static_cast<int64_t>(*added);
    if (pointCount <= limits.maxPoints) return {};
    return base::fail(base::Error::other(fmt::format("the service returned more than {} points for this query: "
                                                     "narrow the time range, or raise dataPointLimit in the "
                                                     "datasource settings",
                                                     limits.maxPoints))
                          .downstream());
  };
  for (const auto& group : groups) {
    const queryResponseMetadata& m = *group.metadata;
    // Has to precede the dereference of m.Type in the next statement.
    if (!m.Type) return base::fail(fmt::format("unknown data type: {}", m.DataType));
    KeyPoints& p = points.emplace_back(*m.Type, enumModeOf(group.key), group.key.bitFieldElementName);
    if (isType(m, ChannelDataType::BitField)) {
      for (const auto* s : group.series) bitFieldReads.emplace_back(s, &p);
      continue;
    }
    for (const auto* s : group.series)
      if (auto st = count(p.decode(parser, *s)); !st) return base::fail(std::move(st.error()));
  }
  // Series in fetched order (they are one span), each key's in its own.
  std::stable_sort(bitFieldReads.begin(), bitFieldReads.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<KeyPoints*> elements;
  // The header has no step: the inner loop moves i past the reads of one series, at least one each
  // time. Reads (s0, ready), (s0, fault), (s1, ready) therefore take two passes, the first with
  // two elements.
  for (size_t i = 0; i < bitFieldReads.size();) {
    const queryResponseData* s = bitFieldReads[i].first;
    elements.clear();
    for (; i < bitFieldReads.size() && bitFieldReads[i].first == s; ++i) elements.push_back(bitFieldReads[i].second);
    // Within one series, equal element names come from the same key, so sorting by name puts equal
    // pointers side by side, as std::unique requires.
    std::sort(elements.begin(), elements.end(),
              [](const KeyPoints* a, const KeyPoints* b) { return a->bitFieldElement() < b->bitFieldElement(); });
    elements.erase(std::unique(elements.begin(), elements.end()), elements.end());  // an element listed twice
    if (auto st = count(KeyPoints::decodeElements(parser, *s, elements)); !st) return base::fail(std::move(st.error()));
  }
  // Waits until here because bit-field keys receive their points only in the loop above.
  for (auto& p : points) p.normalize();

  // Step 3: one time axis for all.
  std::vector<std::span<const int64_t>> runs;
  runs.reserve(points.size());
  // These spans view the instants held by points, which must stay unchanged until the merge is
  // done.
  for (const auto& p : points) runs.emplace_back(p.times());
  TimeAxis axis = mergeTimeAxis(runs);
  const size_t rowCount = axis.times.size();
  // Multiplied as doubles so that a huge product cannot overflow an integer. The time column is
  // not counted, and reaching the limit exactly is allowed: 3 rows × 3 fields pass with maxCells 9
  // and fail with 8.
  if (const auto cells = static_cast<double>(rowCount) * static_cast<double>(groups.size());
      cells > static_cast<double>(limits.maxCells))
    return base::fail(fmt::format(
        "the wide frame would hold {} rows × {} value fields ({:.0f} cells), more than frameCellLimit ({}): a wide "
        "frame gives every series a cell at every instant of every other series, so series at different instants "
        "multiply; narrow the query (fewer channels or runs, a shorter time range), let the service downsample, or "
        "raise frameCellLimit in the datasource settings",
        rowCount, groups.size(), cells, limits.maxCells));

  // Step 4: the fields, cells written straight from the merge's row lists.
  struct Built {
    grafana::Field field;
    EnumPart enumPart;
    std::string order;  // label text, for sorting
  };
  std::vector<Built> built;
  built.reserve(groups.size());
  for (size_t k = 0; k < groups.size(); ++k) {
    const KeyGroup& group = groups[k];
    const auto* calculated = calculatedChannels.find(group.metadata->Channel.ChannelId);
    std::string name = calculated ? calculated->channelName : group.metadata->Channel.Name;
    EnumPart enumPart = EnumPart::None;
    if (isType(*group.metadata, ChannelDataType::Enum) && !group.key.isEnumCombined) {
      // For a channel "mode" the label field becomes "mode_string" and the key field "mode_value";
      // a combined field keeps "mode".
      enumPart = group.key.isEnumString ? EnumPart::Labels : EnumPart::Keys;
      name += enumPart == EnumPart::Labels ? "_string" : "_value";
    }
    grafana::Field values = points[k].takeValues();
    grafana::Field field(std::move(name), values.type(), true,
                         labelsOf(group, calculated, combineRuns, groupByChannelName));
    // The column first gets its full height, then the key's cells go to the rows listed for it;
    // the others stay null. Keys with instants 0, 1 and 1, 2 share three rows, the first filling
    // rows 0 and 1, the second rows 1 and 2.
    field.resize(rowCount);
    field.fillRows(std::move(values), axis.rows[k]);
    built.push_back({std::move(field), enumPart, {}});
  }

  // Step 5: "string" or "value" made one field per enum channel: it goes
  // under the channel's own name. Only the enum's own fields are touched: a
  // stored channel that happens to be called "<enum>_value" stays.
  if (enumDisplay == "string" || enumDisplay == "value") {
    const EnumPart keep = enumDisplay == "string" ? EnumPart::Labels : EnumPart::Keys;
    for (auto& b : built) {
      if (b.enumPart == EnumPart::None) continue;
      std::string name = b.field.name();
      // Step 4 added exactly this suffix to each field that gets here, so the subtraction cannot
      // go below zero: "mode_string" has 11 characters, less 7 leaves "mode".
      name.resize(name.size() - (keep == EnumPart::Labels ? 7 : 6));  // "_string", "_value"
      b.field.setName(std::move(name));
    }
  }

  // Step 6: by name, then by label text, as bytes.
  for (auto& b : built) b.order = labelText(b.field.labels());
  std::stable_sort(built.begin(), built.end(), [](const Built& a, const Built& b) {
    if (auto c = a.field.name().compare(b.field.name()); c != 0) return c < 0;
    return a.order < b.order;
  });

  grafana::Frame frame;
  frame.name = "response";
  grafana::Field time("time", grafana::FieldType::Time);
  time.reserve(rowCount);
  for (int64_t t : axis.times) time.append(t);
  frame.fields.reserve(built.size() + 1);
  // Time has to be field 0: toTimeSeriesMulti takes the first field as the instants.
  frame.fields.push_back(std::move(time));
  for (auto& b : built) frame.fields.push_back(std::move(b.field));

  // Step 7: metadata and warnings.
  grafana::FrameMeta meta;
  meta.type = "timeseries-wide";
  meta.typeVersion = {0, 1};
  for (auto& warning : grouping.warnings) {
    // Logged only here, after the last return that fails, and before the text is moved into the
    // notice.
    grafana::log::warn(warning);
    meta.notices.push_back({grafana::NoticeSeverity::Warning, std::move(warning)});
  }
  frame.meta = std::move(meta);

  // The metadata is already in place, so these notices land behind the data type warnings, in the
  // final field order.
  checkInt64PrecisionLoss(frame);
  return frame;
}

void checkInt64PrecisionLoss(grafana::Frame& frame) {
  constexpr int64_t kMaxSafe = 9007199254740991;  // 2^53 - 1
  for (const auto& field : frame.fields) {
    // One body for both integer types; the calls at the end of the loop pick T from the field
    // type, and other types are not scanned.
    auto scan = [&]<class T>(std::string_view typeName) {
      bool found = false, outside = false;
      T lo{}, hi{};
      for (size_t row = 0; row < field.size(); ++row) {
        if (field.isNull(row)) continue;
        const T v = field.get<T>(row);
        // The first non-null value seeds both bounds. They cover the whole field and not just the
        // offending values, so 1 and 9007199254740992 report min 1.
        if (!found) lo = hi = v;
        found = true;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        // Only signed values need the lower bound. The unsigned branch compares as uint64_t, so
        // 18446744073709551615 counts as large and not as -1.
        if constexpr (std::is_signed_v<T>)
          outside = outside || v > kMaxSafe || v < -kMaxSafe;
        else
          outside = outside || v > uint64_t(kMaxSafe);
      }
      // An empty or all-null field also leaves here, before the unset bounds could be printed.
      if (!outside) return;
      // The label is missing when a field joins several assets or its asset has no name; both are
      // reported as "unknown".
      auto asset = field.labels().find("asset");
      const std::string_view assetName =
          asset == field.labels().end() || asset->second.empty() ? std::string_view("unknown") : asset->second;
      std::string text = fmt::format(
          "Field '{}' (asset: {}) contains {} values outside JavaScript's safe integer range (min: {}, max: {}). "
          "Values may not be displayed correctly.",
          field.name(), assetName, typeName, lo, hi);
      grafana::log::warn(text);
      // A frame passed in directly may have no metadata yet.
      if (!frame.meta) frame.meta.emplace();
      frame.meta->notices.push_back({grafana::NoticeSeverity::Warning, std::move(text)});
    };
    if (field.type() == grafana::FieldType::Int64)
      scan.operator()<int64_t>("INT64");
    else if (field.type() == grafana::FieldType::UInt64)
      scan.operator()<uint64_t>("UINT64");
  }
}

}  // namespace kivo
