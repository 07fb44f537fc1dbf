/*
 * Generates the simulator's assets, runs, channels and annotations from a seed, and builds the
 * lookup from ids to positions. All random values come from one Rng in sequence, so adding or
 * removing a draw changes what is drawn after it. generateDataset names the assets first, then
 * fills in runs and channels asset by asset, then derives annotations from the finished runs.
 * Dataset::index comes last, once the vectors are complete; it also checks ids and references and
 * sorts the annotations by start.
 */
#include "dataset.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

namespace kivo::sim {
namespace {

// Must follow the order of the DataType enumerators: dataTypeName uses the value as an index, and
// dataTypeFromName turns a position back into a value.
constexpr std::array<std::string_view, 10> kDataTypeNames{
    "CHANNEL_DATA_TYPE_DOUBLE",  "CHANNEL_DATA_TYPE_FLOAT",    "CHANNEL_DATA_TYPE_INT_32", "CHANNEL_DATA_TYPE_INT_64",
    "CHANNEL_DATA_TYPE_UINT_32", "CHANNEL_DATA_TYPE_UINT_64",  "CHANNEL_DATA_TYPE_BOOL",   "CHANNEL_DATA_TYPE_STRING",
    "CHANNEL_DATA_TYPE_ENUM",    "CHANNEL_DATA_TYPE_BIT_FIELD"};

// SplitMix64: a counter advanced by a constant, whose value next() scrambles. Any seed will do, 0
// included.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // n must not be 0; the result lies in [0, n).
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // The top 53 bits of a draw, scaled by 2^-53, make a fraction in [0, 1) that a double holds
  // exactly. A fraction of 0.5 turns uniform(0.8, 1.2) into about 1.0.
  double uniform(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // RFC 4122 version 4 text form.
  std::string uuid() {
    std::uint64_t a = next(), b = next();
    // Sets the version digit 4 at the start of the third group and, in b, the variant bits 10, so
    // that the fourth group starts with 8, 9, a or b.
    a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
    b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff, b >> 48,
                       b & 0xffffffffffffULL);
  }

 private:
  std::uint64_t state_;
};

// One channel of every asset; per-asset variation comes from the generator.
struct ChannelTemplate {
  std::string_view name;
  DataType type;
  std::string_view unit;
  std::string_view description;
  std::int64_t periodMs;
  std::int64_t cycleMs;
  double amplitude;
  double offset;
  double noise;
};

// Each asset gets one channel per row, in this order. The endpoint tests look channels up by these
// names and count points by these periods.
constexpr ChannelTemplate kChannels[] = {
    {"motor.temperature", DataType::Double, "degC", "Motor winding temperature", 1000, 3'600'000, 15, 60, 0.4},
    {"motor.speed", DataType::Float, "rpm", "Shaft speed", 1000, 600'000, 300, 1500, 4},
    {"pump.pressure", DataType::Double, "bar", "Discharge pressure", 1000, 900'000, 2, 6, 0.05},
    {"pump.flow", DataType::Double, "l/min", "Volumetric flow", 1000, 1'200'000, 40, 120, 1},
    {"vibration", DataType::Float, "mm/s", "Bearing vibration velocity", 100, 10'000, 1.5, 2, 0.3},
    {"position", DataType::Int32, "mm", "Actuator position", 1000, 300'000, 1000, 0, 0},
    {"cycle_count", DataType::Uint32, "", "", 10'000, 0, 0, 0, 0},
    {"odometer", DataType::Int64, "um", "Travelled distance", 1000, 0, 0, 0, 0},
    {"packet_count", DataType::Uint64, "", "Packets received", 1000, 0, 0, 0, 0},
    {"valve.open", DataType::Bool, "", "Inlet valve open", 5000, 120'000, 1, 0, 0},
    {"operator.note", DataType::String, "", "Operator log line", 60'000, 0, 0, 0, 0},
    {"mode", DataType::Enum, "", "Operating mode", 10'000, 0, 0, 0, 0},
    {"status", DataType::BitField, "", "Status word", 1000, 0, 0, 0, 0},
    {"sensor.glitch", DataType::Double, "V", "Flaky sensor with dropouts", 1000, 60'000, 1, 5, 0.1},
};

// Indexed with r % 4 in generateDataset, so the number of entries and that 4 must change together.
constexpr std::string_view kRunKinds[] = {"calibration", "endurance", "acceptance", "field-test"};
constexpr std::string_view kAssetKinds[] = {"pump", "compressor", "turbine", "mixer", "press", "fan"};

constexpr Nanos kMinute = 60 * kNanosPerSecond;
constexpr Nanos kHour = 60 * kMinute;
constexpr Nanos kDay = 24 * kHour;

// Draws the id, two scale factors and the seed for each type, and one more value for Uint32, Int64
// and Uint64. Factors are drawn even where the template has 0.
Channel makeChannel(Rng& rng, const Asset& asset, std::size_t assetIndex, const ChannelTemplate& t) {
  Channel c;
  c.channelId = rng.uuid();
  c.name = t.name;
  c.assetId = asset.assetId;
  c.description = t.description;
  c.unit = t.unit;
  c.dataType = t.type;
  Signal& s = c.signal;
  s.periodMs = t.periodMs;
  s.cycleMs = t.cycleMs;
  // Varies the amplitude by up to 20% and the offset by up to 10%: motor.temperature gets an
  // amplitude of 12 to 18 around 54 to 66.
  s.amplitude = t.amplitude * rng.uniform(0.8, 1.2);
  s.offset = t.offset * rng.uniform(0.9, 1.1);
  s.noise = t.noise;
  s.seed = rng.next();
  switch (t.type) {
    case DataType::Uint32: s.base = 1000 + rng.below(100'000); break;
    case DataType::Int64:  // beyond 2^53, so that doubles would lose digits
      s.base = (std::uint64_t{1} << 53) + rng.below(1'000'000);
      s.step = 7;
      break;
    case DataType::Uint64:  // beyond the signed range
      s.base = (std::uint64_t{1} << 63) + rng.below(1'000'000);
      s.step = 3;
      break;
    case DataType::Enum:
      c.enumTypes = {{"OFF", 0}, {"IDLE", 1}, {"RUNNING", 2}, {"FAULT", 3}};
      // Assets at odd positions have a fifth value, so channels of the same name can differ in
      // their enumTypes.
      if (assetIndex % 2 == 1) c.enumTypes.push_back({"MAINTENANCE", 4});
      break;
    case DataType::BitField:
      // Name, index and bit count. level takes 4 bits from index 2, and pump_state follows at 8,
      // not 6, which leaves a gap.
      c.bitFieldElements = {{"ready", 0, 1}, {"fault", 1, 1}, {"level", 2, 4}, {"pump_state", 8, 2}};
      break;
    default: break;
  }
  // Tied to the name, so renaming the template row would switch the special values off.
  s.specials = t.name == "sensor.glitch";
  return c;
}

}  // namespace

std::string_view dataTypeName(DataType t) { return kDataTypeNames[static_cast<std::size_t>(t)]; }

std::optional<DataType> dataTypeFromName(std::string_view name) {
  for (std::size_t i = 0; i < kDataTypeNames.size(); ++i) {
    if (kDataTypeNames[i] == name) return static_cast<DataType>(i);
  }
  return std::nullopt;
}

// Bool and Enum count as numeric too.
bool isNumeric(DataType t) { return t != DataType::String && t != DataType::BitField; }

// Starts from empty maps, so it can be called again, and must be after elements are added, removed
// or moved, because the maps hold positions. It stops at the first problem, leaving later entries
// unindexed and the annotations unsorted.
Expected<void> Dataset::index() {
  assetIndex_.clear();
  runIndex_.clear();
  channelIndex_.clear();
  // Assets go first, so that their ids are known when the loops below check references with
  // asset().
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (!assetIndex_.emplace(assets[i].assetId, i).second) {
      return fail(fmt::format("duplicate asset id '{}'", assets[i].assetId));
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (!runIndex_.emplace(runs[i].runId, i).second) {
      return fail(fmt::format("duplicate run id '{}'", runs[i].runId));
    }
    if (!asset(runs[i].assetId)) {
      return fail(fmt::format("run '{}' names unknown asset '{}'", runs[i].runId, runs[i].assetId));
    }
  }
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const Channel& c = channels[i];
    if (!channelIndex_.emplace(c.channelId, i).second) {
      return fail(fmt::format("duplicate channel id '{}'", c.channelId));
    }
    if (!asset(c.assetId)) {
      return fail(fmt::format("channel '{}' names unknown asset '{}'", c.channelId, c.assetId));
    }
    // Times are divided by the period to find a point's index, so it can't be 0.
    if (c.signal.periodMs <= 0) {
      return fail(fmt::format("channel '{}' has a period below 1 ms", c.channelId));
    }
  }
  // Stable, so annotations with the same start keep the order in which they were added.
  std::stable_sort(annotations.begin(), annotations.end(),
                   [](const Annotation& a, const Annotation& b) { return a.start < b.start; });
  return {};
}

// Small gives 3 assets with 3 runs and 14 channels each, otherwise 300 assets with 4 runs and 20
// channels each.
Dataset generateDataset(DatasetSize size, std::uint64_t seed, Nanos epoch) {
  const bool small = size == DatasetSize::Small;
  const std::size_t assetCount = small ? 3 : 300;
  const std::size_t runsPerAsset = small ? 3 : 4;
  const std::size_t extraSensors = small ? 0 : 6;

  Rng rng(seed);
  Dataset d;
  const std::string organizationId = rng.uuid();
  std::map<std::string_view, int> perKind;
  for (std::size_t a = 0; a < assetCount; ++a) {
    // Fixed kinds, one per small asset, give the names pump-001, pump-002 and compressor-001
    // whatever the seed.
    static constexpr std::string_view kSmallKinds[] = {"pump", "pump", "compressor"};
    const std::string_view kind = small ? kSmallKinds[a] : kAssetKinds[rng.below(std::size(kAssetKinds))];
    d.assets.push_back({rng.uuid(), fmt::format("{}-{:03}", kind, ++perKind[kind])});
  }

  for (std::size_t a = 0; a < assetCount; ++a) {
    const Asset& asset = d.assets[a];
    for (std::size_t r = 0; r < runsPerAsset; ++r) {
      Run run;
      run.runId = rng.uuid();
      // Runs 0 to 3 get the suffix 01; a fifth would become calibration-02. Names repeat between
      // assets, so clientKey puts the asset's name in front.
      run.name = fmt::format("{}-{:02}", kRunKinds[r % 4], r / 4 + 1);
      run.clientKey = fmt::format("{}-{}", asset.name, run.name);
      run.assetId = asset.assetId;
      // Start offsets within the day reach at most 6 h 29 min plus milliseconds. With the longest
      // duration of 11 h 59 min a run ends before 18:30 of its day, so runs of one asset don't
      // overlap.
      run.start = epoch + static_cast<Nanos>(r) * kDay + static_cast<Nanos>(a % 12) * 30 * kMinute +
                  static_cast<Nanos>(rng.below(60)) * kMinute + static_cast<Nanos>(rng.below(1000)) * kNanosPerMilli;
      if (r + 1 < runsPerAsset) {  // the newest run of every asset is still going on
        run.stop = run.start + 4 * kHour + static_cast<Nanos>(rng.below(8 * 60)) * kMinute;
      }
      d.runs.push_back(std::move(run));
    }
    for (const ChannelTemplate& t : kChannels) d.channels.push_back(makeChannel(rng, asset, a, t));
    for (std::size_t k = 1; k <= extraSensors; ++k) {
      const std::string name = fmt::format("sensor.{:02}", k);
      // t.name is a view of the local string above, valid only within this pass of the loop.
      ChannelTemplate t{name, DataType::Double, "V", "Auxiliary sensor", 1000, 300'000, 2, 10, 0.2};
      d.channels.push_back(makeChannel(rng, asset, a, t));
    }
  }

  auto annotate = [&](std::string name, std::string description, Nanos start, std::optional<Nanos> end,
                      std::string runId, std::vector<std::string> assetIds, std::string type,
                      std::vector<std::string> tags, std::string state) {
    Annotation n;
    n.annotationId = rng.uuid();
    n.name = std::move(name);
    n.description = std::move(description);
    n.start = start;
    n.end = end;
    // The creation and modification times follow from the start, so they need no draws.
    n.created = start + kHour;
    n.modified = n.created + 10 * kMinute;
    n.runId = std::move(runId);
    n.organizationId = organizationId;
    n.annotationType = std::move(type);
    n.tags = std::move(tags);
    n.state = std::move(state);
    n.assetIds = std::move(assetIds);
    d.annotations.push_back(std::move(n));
  };
  for (const Run& run : d.runs) {
    // Searches the vector because index() hasn't run yet. A match is certain, as each run took its
    // assetId from one of these assets.
    const Asset& asset =
        *std::find_if(d.assets.begin(), d.assets.end(), [&](const Asset& x) { return x.assetId == run.assetId; });
    // A run still going on counts as 6 hours long. The length is thus at least 240 minutes, which
    // keeps the argument of below() for the alarm above 0.
    const Nanos length = run.stop ? *run.stop - run.start : 6 * kHour;
    annotate("Run started", fmt::format("{} started on {}", run.name, asset.name), run.start, run.start + 15 * kMinute,
             run.runId, {run.assetId}, "ANNOTATION_TYPE_PHASE", {"phase", "startup"}, "ANNOTATION_STATE_RESOLVED");
    annotate("Pressure alarm", "Discharge pressure above the \"high\" limit",
             run.start + static_cast<Nanos>(rng.below(static_cast<std::uint64_t>(length / kMinute))) * kMinute,
             std::nullopt, run.runId, {run.assetId}, "ANNOTATION_TYPE_DATA_REVIEW", {"alarm", "pressure"},
             rng.below(2) ? "ANNOTATION_STATE_OPEN" : "ANNOTATION_STATE_FLAGGED");
    if (rng.below(2)) {
      annotate("Operator note", "Filter changed", run.start + length / 2, std::nullopt, run.runId, {run.assetId},
               "ANNOTATION_TYPE_DATA_REVIEW", {}, "ANNOTATION_STATE_RESOLVED");
    }
  }
  for (std::size_t day = 0; day < runsPerAsset; ++day) {
    std::vector<std::string> ids;
    // Takes every second asset from position `day` on, three at most. With 3 assets, day 0 covers
    // assets 0 and 2, day 1 asset 1 and day 2 asset 2.
    for (std::size_t a = day; a < assetCount && ids.size() < 3; a += 2) ids.push_back(d.assets[a].assetId);
    annotate("Maintenance window", "Planned maintenance", epoch + static_cast<Nanos>(day) * kDay + 2 * kHour,
             epoch + static_cast<Nanos>(day) * kDay + 3 * kHour, "", std::move(ids), "ANNOTATION_TYPE_PHASE",
             {"maintenance"}, "ANNOTATION_STATE_RESOLVED");
  }
  // Has no run, assets, tags or end, so the data includes an annotation with all of these empty.
  annotate("Network outage", "Site network down", epoch + 30 * kMinute, std::nullopt, "", {},
           "ANNOTATION_TYPE_DATA_REVIEW", {}, "ANNOTATION_STATE_OPEN");

  auto indexed = d.index();
  (void)indexed;  // generated data is consistent by construction
  return d;
}

}  // namespace kivo::sim
