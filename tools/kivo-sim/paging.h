// Paging of the list endpoints: "page_size" (default 100, at most 10000) and
// an opaque "page_token". A token carries the offset of the next record and a
// fingerprint of the request's other parameters, so a token replayed with a
// different filter or search is refused rather than silently misapplied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "expected.h"
#include "reply.h"

namespace kivo::sim {

inline constexpr std::size_t kDefaultPageSize = 100;
inline constexpr std::size_t kMaxPageSize = 10000;

struct Page {
  std::size_t offset = 0;
  std::size_t size = kDefaultPageSize;
  std::uint64_t fingerprint = 0;
};

// `scope` tells endpoints apart (their path).
Expected<Page> readPage(const Params& params, std::string_view scope);

std::string encodePageToken(std::uint64_t fingerprint, std::uint64_t a, std::uint64_t b = 0);
// Returns {a, b}; fails for foreign or malformed tokens.
Expected<std::pair<std::uint64_t, std::uint64_t>> decodePageToken(std::string_view token, std::uint64_t fingerprint);

}  // namespace kivo::sim
