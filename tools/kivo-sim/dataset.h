// The simulated service's records: assets, runs, channels (with enum tables,
// bit-field elements and the signal that generates their points) and
// annotations, plus lookups by ID. A dataset is built once at start, either
// generated from a size and a seed or read from a file, and never changes
// afterwards, so request threads share it without locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "expected.h"
#include "sim_time.h"

namespace kivo::sim {

enum class DataType { Double, Float, Int32, Int64, Uint32, Uint64, Bool, String, Enum, BitField };

inline constexpr DataType kAllDataTypes[] = {DataType::Double, DataType::Float,   DataType::Int32, DataType::Int64,
                                             DataType::Uint32, DataType::Uint64,  DataType::Bool,  DataType::String,
                                             DataType::Enum,   DataType::BitField};

std::string_view dataTypeName(DataType t);  // "CHANNEL_DATA_TYPE_DOUBLE", ...
std::optional<DataType> dataTypeFromName(std::string_view name);
bool isNumeric(DataType t);  // usable in a calculated channel's expression

struct EnumType {
  std::string name;
  std::uint32_t key = 0;
};

struct BitFieldElement {
  std::string name;
  std::int32_t index = 0;
  std::uint32_t bitCount = 1;
};

// How a channel's points come about; see signals.h for the formulas.
struct Signal {
  std::int64_t periodMs = 1000;  // one point every period, aligned to the Unix epoch
  std::int64_t cycleMs = 600'000;
  double amplitude = 1;
  double offset = 0;
  double noise = 0;
  std::uint64_t base = 0;  // counters start here (two's complement for INT_64)
  std::int64_t step = 1;
  std::uint64_t seed = 0;
  bool specials = false;  // now and then NaN or an infinity
};

struct Asset {
  std::string assetId;
  std::string name;
};

struct Run {
  std::string runId;
  std::string name;
  std::string clientKey;
  std::string assetId;
  Nanos start = 0;
  std::optional<Nanos> stop;  // absent while the run goes on
};

struct Channel {
  std::string channelId;
  std::string name;
  std::string assetId;
  std::string description;
  std::string unit;
  DataType dataType = DataType::Double;
  std::vector<EnumType> enumTypes;
  std::vector<BitFieldElement> bitFieldElements;
  Signal signal;
};

struct Annotation {
  std::string annotationId;
  std::string name;
  std::string description;
  Nanos start = 0;
  std::optional<Nanos> end;
  Nanos created = 0;
  Nanos modified = 0;
  std::string runId;
  std::string organizationId;
  std::string annotationType;
  std::vector<std::string> tags;
  std::string state;
  bool pending = false;
  std::vector<std::string> assetIds;
  bool isArchived = false;
};

class Dataset {
 public:
  std::vector<Asset> assets;
  std::vector<Run> runs;
  std::vector<Channel> channels;
  std::vector<Annotation> annotations;  // ordered by start time

  // Call after filling the vectors: checks references and unique IDs.
  Expected<void> index();

  const Asset* asset(std::string_view id) const { return find(assets, assetIndex_, id); }
  const Run* run(std::string_view id) const { return find(runs, runIndex_, id); }
  const Channel* channel(std::string_view id) const { return find(channels, channelIndex_, id); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>>;

  template <typename T>
  static const T* find(const std::vector<T>& v, const Index& index, std::string_view id) {
    auto it = index.find(id);
    return it == index.end() ? nullptr : &v[it->second];
  }

  Index assetIndex_;
  Index runIndex_;
  Index channelIndex_;
};

enum class DatasetSize { Small, Large };

// Deterministic for a given size, seed and epoch. The epoch anchors runs and
// annotations; points exist at every instant regardless.
Dataset generateDataset(DatasetSize size, std::uint64_t seed, Nanos epoch);

inline constexpr std::string_view kDefaultEpoch = "2024-01-01T00:00:00Z";

}  // namespace kivo::sim
