// The service's list records: Asset, Run, Channel, KivoAnnotation, and the
// list responses that carry one page of them.
//
// Fields are JSON strings (an annotation also has lists of strings and
// booleans); a missing key (or null) leaves a field empty and keys not
// listed are ignored, as Go's encoding/json does. A value of another type
// fails the page. parseResponse decodes one page for the list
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
#include "kivo/records/page.h"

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

// One of the service's own annotations: a marked time span.
struct KivoAnnotation {
  std::string AnnotationId;           // "annotationId"
  std::string Name;                   // "name"
  std::string Description;            // "description"
  std::string StartTime;              // "startTime", RFC 3339
  std::string EndTime;                // "endTime", RFC 3339 or empty
  std::string CreatedDate;            // "createdDate"
  std::string ModifiedDate;           // "modifiedDate"
  std::string RunId;                  // "runId"
  std::string OrganizationId;         // "organizationId"
  std::string AnnotationType;         // "annotationType"
  std::vector<std::string> Tags;      // "tags"
  std::string State;                  // "state"
  bool Pending = false;               // "pending"
  std::vector<std::string> AssetIds;  // "assetIds"
  bool IsArchived = false;            // "isArchived"
  bool operator==(const KivoAnnotation&) const = default;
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

struct listKivoAnnotationsResponse {
  std::vector<KivoAnnotation> Annotations;  // "annotations"
  std::string NextPageToken;                // "nextPageToken"
  static base::Result<Page<KivoAnnotation>> parseResponse(std::string& body);
};

}  // namespace kivo
