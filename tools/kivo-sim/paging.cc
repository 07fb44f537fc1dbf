/*
 * Turns paging parameters into an offset and a size, and offsets into tokens and back. readPage
 * hashes the endpoint's scope and the other parameters into a fingerprint, which a token must
 * match before its offset is used. The caller passes the same fingerprint to encodePageToken for
 * the next page.
 */
#include "paging.h"

#include <charconv>

#include <fmt/format.h>

#include "signals.h"

namespace kivo::sim {
namespace {

// Masks the numbers so that the token doesn't read as an offset.
constexpr std::uint64_t kMask = 0x5bd1e9955bd1e995ULL;

bool hex(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// Three fields of 16 hex digits make the 48 characters that decodePageToken demands. XOR with the
// same masks undoes itself there.
std::string encodePageToken(std::uint64_t fingerprint, std::uint64_t a, std::uint64_t b) {
  return fmt::format("{:016x}{:016x}{:016x}", fingerprint, a ^ (fingerprint * kMask), b ^ (fingerprint + kMask));
}

Expected<std::pair<std::uint64_t, std::uint64_t>> decodePageToken(std::string_view token, std::uint64_t fingerprint) {
  std::uint64_t fp, a, b;
  if (token.size() != 48 || !hex(token.substr(0, 16), fp) || !hex(token.substr(16, 16), a) ||
      !hex(token.substr(32, 16), b) || fp != fingerprint) {
    return fail("invalid page token");
  }
  return std::pair{a ^ (fingerprint * kMask), b ^ (fingerprint + kMask)};
}

Expected<Page> readPage(const Params& params, std::string_view scope) {
  Page page;
  std::uint64_t fp = fnv1a(scope);
  for (const auto& [key, value] : params) {
    // Left out because the token differs on each page, and so that the page size may change
    // midway.
    if (key == "page_size" || key == "page_token") continue;
    fp = fnv1a(value, fnv1a("=", fnv1a(key, fnv1a("&", fp))));
  }
  page.fingerprint = fp;

  const std::string_view size = param(params, "page_size");
  if (!size.empty()) {
    long long n = 0;
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
    if (ec != std::errc() || end != size.data() + size.size() || n < 0) {
      return fail(fmt::format("invalid page_size '{}'", size));
    }
    // Zero keeps the default of 100; 20000 is cut to 10000.
    if (n > 0) page.size = std::min<std::size_t>(static_cast<std::size_t>(n), kMaxPageSize);
  }
  const std::string_view token = param(params, "page_token");
  if (!token.empty()) {
    auto decoded = decodePageToken(token, fp);
    if (!decoded) return fail(decoded.error());
    page.offset = decoded->first;
  }
  return page;
}

}  // namespace kivo::sim
