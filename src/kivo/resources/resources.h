// The query editor's resources: the handlers behind the datasource's
// resource routes.
//
// Listing ("assets", "runs", "channels") passes the call's query string on
// to the matching list endpoint, reads one page and answers with the
// records; a malformed query string, a failed request or an undecodable page
// fails the handler with that error and sends nothing. The other three
// always send exactly one answer, their failures as a status with a plain
// text body, and return the sender's result.
//
// Every handler sends at most one answer, without headers. They keep no
// state of their own and may run on many threads at once, beside panel
// queries that share the same caches.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "grafana/backend.h"
#include "grafana/http_client.h"
#include "kivo/lookup/lookup_caches.h"

namespace kivo {

// The three listings answer one page of the service's records; its size is
// the call's first "limit" when that is an integer of at least 1, else 200.

// {"assets": [...]} with "assetId" and "name".
base::Status callResourceAssets(const base::Context& ctx, const grafana::HttpClient& client,
                                const grafana::CallResourceRequest& req, grafana::CallResourceResponseSender& sender);

// {"runs": [...]} with "runId", "name", "clientKey", "startTime", "stopTime".
base::Status callResourceRuns(const base::Context& ctx, const grafana::HttpClient& client,
                              const grafana::CallResourceRequest& req, grafana::CallResourceResponseSender& sender);

// {"channels": [...]} with "channelId", "name", "assetId", "assetName",
// "description", "unit", "dataType". A non-empty "channelNames" (comma
// separated) goes out as "searchTerm", a pattern matching any of the names
// literally.
base::Status callResourceChannels(const base::Context& ctx, const grafana::HttpClient& client,
                                  const grafana::CallResourceRequest& req, grafana::CallResourceResponseSender& sender);

// POST only (else 404 with no body): the body's query, of any version,
// written back in the current version; 400 when it does not convert.
base::Status callResourceMigrateQuery(const grafana::CallResourceRequest& req,
                                      grafana::CallResourceResponseSender& sender);

// Empties all nine caches, whatever the method, and answers "{}". Loads in
// flight still store their results when they end.
base::Status callPurgeCache(LookupCaches& caches, grafana::CallResourceResponseSender& sender);

// Plans the body's query as a panel would, without fetching data, and
// answers the asset, run and channel IDs it touches and the calculated
// channels it defines; 400 with the failing step's text otherwise.
base::Status resolveQueryToKivoMetadata(const base::Context& ctx, const grafana::HttpClient& client,
                                        LookupCaches& caches, const grafana::CallResourceRequest& req,
                                        grafana::CallResourceResponseSender& sender);

}  // namespace kivo
