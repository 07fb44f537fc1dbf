// List requests: one page, or a bounded run of pages, of a list endpoint.
//
// Every list endpoint answers one page of records plus a "nextPageToken"
// that is empty (or absent) on the last page. handleRequest fetches one
// page and decodes it with the caller's parseResponse; handlePaginatedRequest
// follows the tokens for at most maxPages pages. Both are generic over the
// item record, and both return every error unchanged, except that a page
// that cannot be decoded is marked as the service's failure.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "grafana/backend.h"
#include "kivo/api/request.h"
#include "kivo/records/page.h"

namespace kivo {

template <class T>
base::Result<Page<T>> handleRequest(const ServiceCall& call, std::string_view method, std::string_view path,
                                    const Params* params, const Body* body, ParseResponse<T> parseResponse) {
  auto bytes = executeRequest(call, method, path, params, body);
  if (!bytes) return base::fail(std::move(bytes.error()));
  auto page = parseResponse(*bytes);
  if (!page) return base::fail(std::move(page.error()).downstream());
  return page;
}

// A list request: GET `path` with `params`, `pageSize` records a page, at
// most `maxPages` pages.
struct ListRequest {
  std::string_view path;
  Params params;
  int64_t pageSize = 0;
  int maxPages = 1;
};

// Sets "page_size" and, after each page with a token, "page_token" (both
// replace earlier values). Stops at the first page without a token or after
// maxPages pages, silently even if more exist. A context done before a
// page, or any failing page, fails the whole call and drops what was
// gathered.
template <class T>
base::Result<std::vector<T>> handlePaginatedRequest(const ServiceCall& call, ListRequest request,
                                                    ParseResponse<T> parseResponse) {
  Params& params = request.params;
  params["page_size"] = {std::to_string(request.pageSize)};
  std::vector<T> result;
  for (int page = 0; page < request.maxPages; ++page) {
    if (auto err = call.ctx.err()) return base::fail(*err);
    auto r = handleRequest(call, "GET", request.path, &params, nullptr, parseResponse);
    if (!r) return base::fail(std::move(r.error()));
    if (result.empty()) {
      result = std::move(r->items);
    } else {
      result.insert(result.end(), std::make_move_iterator(r->items.begin()), std::make_move_iterator(r->items.end()));
    }
    if (r->nextPageToken.empty()) break;
    params["page_token"] = {std::move(r->nextPageToken)};
  }
  return result;
}

}  // namespace kivo
