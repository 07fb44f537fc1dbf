// The service's list records: Asset, Run, Channel, and the list responses
// that carry one page of them.
//
// Every field is a JSON string; a missing key (or null) leaves it empty and
// keys not listed are ignored, as Go's encoding/json does. A value of
// another type fails the page. parseResponse decodes one page for the list
// requests ("json unmarshal: ..." on failure); a page of 1000 channels is on
// every panel's path, so it streams over the body without building a tree.
//
// As with Go, a body that is not valid JSON fails whole, wherever the damage
// is (checkJsonSyntax runs first), while invalid UTF-8 and lone surrogate
// escapes inside strings read as U+FFFD. All functions are safe for
// concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kivo/api/list.h"

namespace kivo {

struct Asset {
  std::string AssetId;  // "assetId"
  std::string Name;     // "name"
  bool operator==(const Asset&) const = default;
};

struct Run {
  std::string RunId;      // "runId"
  std::string Name;       // "name"
  std::string ClientKey;  // "clientKey": an alternative identifier
  std::string StartTime;  // "startTime", as the service sent it
  std::string StopTime;   // "stopTime", as the service sent it
  bool operator==(const Run&) const = default;
};

struct Channel {
  std::string ChannelId;    // "channelId"
  std::string Name;         // "name"
  std::string AssetId;      // "assetId"
  std::string AssetName;    // "assetName"
  std::string Description;  // "description"
  std::string Unit;         // "unit"
  std::string DataType;     // "dataType", such as "CHANNEL_DATA_TYPE_DOUBLE"
  bool operator==(const Channel&) const = default;
};

struct listAssetsQueryResponse {
  std::vector<Asset> Assets;  // "assets"
  std::string NextPageToken;  // "nextPageToken"
  static base::Result<Page<Asset>> parseResponse(std::string& body);
};

struct listRunsQueryResponse {
  std::vector<Run> Runs;      // "runs"
  std::string NextPageToken;  // "nextPageToken"
  static base::Result<Page<Run>> parseResponse(std::string& body);
};

struct listChannelsQueryResponse {
  std::vector<Channel> Channels;  // "channels"
  std::string NextPageToken;      // "nextPageToken"
  static base::Result<Page<Channel>> parseResponse(std::string& body);
};

}  // namespace kivo
