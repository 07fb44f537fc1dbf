// The service's read endpoints other than data: the caller's identity, assets,
// runs, channels (by filter and by search) and annotations, each answering one
// page in dataset order (annotations by start time) with "nextPageToken" when
// more records match.
#pragma once

#include "dataset.h"
#include "reply.h"

namespace kivo::sim {

Reply getMe();                                             // GET /api/v1/me
Reply listAssets(const Dataset& d, const Params& p);       // GET /api/v1/assets
Reply listRuns(const Dataset& d, const Params& p);         // GET /api/v2/runs
Reply listChannels(const Dataset& d, const Params& p);     // GET /api/v3/channels
Reply searchChannels(const Dataset& d, const Params& p);   // GET /api/v1/channels:search
Reply listAnnotations(const Dataset& d, const Params& p);  // GET /api/v1/annotations

}  // namespace kivo::sim
