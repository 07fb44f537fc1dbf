// URLs as the service client needs them, compatible with Go's net/url.
//
// parse() reads a URI reference (absolute, relative or empty) into its parts
// with Go's rules and error texts; the fields can then be replaced and
// toString() renders the URL again, percent-encoding each part only where
// its alphabet requires. What toString() renders from parsed parts parses
// back to the same parts: a path never turns into a host or a scheme.
// encodeQuery() is Go's url.Values.Encode. Plain values; no shared state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Query parameters: keys in ascending byte order, each with its values in order.
using UrlValues = std::map<std::string, std::vector<std::string>>;

struct UrlUserinfo {
  std::string username;
  std::optional<std::string> password;
  friend bool operator==(const UrlUserinfo&, const UrlUserinfo&) = default;
};

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" style; the path is then unused
  std::optional<UrlUserinfo> user;
  std::string host;         // host or host:port, decoded
  std::string path;         // decoded
  std::string rawQuery;     // encoded, without "?"
  bool forceQuery = false;  // render "?" even with an empty query
  std::string fragment;     // decoded
  bool omitHost = false;    // "scheme:/path": no "//" on render

  // Errors read like Go's: parse "http://[::1": missing ']' in host.
  static Result<Url> parse(std::string_view text);

  // A path that could read as an authority ("//evil/p" without a host) or
  // a scheme ("a:b" without one) gets its second slash or those colons
  // percent-encoded; a relative path after an authority gets a leading "/".
  std::string toString() const;
  // toString() with any password replaced by "xxxxx", for error texts.
  std::string redacted() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// Go's url.QueryEscape: blank to "+", all but [A-Za-z0-9-_.~] as %XX.
std::string queryEscape(std::string_view s);

// Go's url.Values.Encode: "k=v&k=v2&z=..." in key order, values in list order.
std::string encodeQuery(const UrlValues& values);

// Go's url.ParseQuery: pairs split at "&" and at the first "=", "+" is a
// blank, escapes decoded, repeated keys kept in order. A pair holding ";"
// fails with "invalid semicolon separator in query", a bad escape with
// `invalid URL escape "%zz"`; the last semicolon error wins over the first
// escape error.
Result<UrlValues> parseQuery(std::string_view query);

}  // namespace base
