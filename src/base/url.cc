/*
 * Parses URL references into decoded parts, renders them back, and encodes and decodes query
 * strings. Parsing peels the text from the outside in: fragment, scheme, query, then authority and
 * path, with each piece percent-decoded only after it has been split off, so an escaped delimiter
 * stays data. Rendering re-encodes the parts with one shared table of which bytes each part must
 * escape, and adds escapes where a path would otherwise read as a host or scheme. The query is the
 * exception: it is stored and written in encoded form. Nothing is shared between calls.
 */
#include "base/url.h"

#include <algorithm>
#include <optional>

#include "base/go_text.h"

namespace base {

namespace {

// Which part of a URL a text belongs to; each has its own alphabet.
enum class Part { Path, Host, UserPassword, QueryComponent, Fragment };

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a digit that isHex has accepted; anything else yields a meaningless number.
unsigned char unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Go's shouldEscape: RFC 3986 with the same leniencies as net/url.
bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  // These stay literal in a host, among them the brackets and colons of "[::1]:80". unescape
  // relies on the same list to reject other ASCII characters in a host.
  if (part == Part::Host) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"': return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (part) {
        case Part::Path: return c == '?';
        case Part::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::QueryComponent: return true;
        case Part::Fragment: return false;
        // For a host, "/", "?" and "@" arrive here and go on to the final return, so they are
        // escaped.
        default: break;
      }
  }
  if (part == Part::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  // Whatever was not listed is escaped, including "%" itself and the bytes of non-ASCII text.
  // Escaping "%" is what lets a decoded "%41" survive as "%2541" instead of turning into "A".
  return true;
}

std::string escape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && part == Part::QueryComponent) {
      out += '+';
    } else if (shouldEscape(c, part)) {
      out += '%';
      // High half first, then low: "?" is 0x3F and becomes "%3F".
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      // Two characters must follow the "%", so "%4" at the end of the text fails here before
      // anything past it is read.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
        return fail("invalid URL escape " + quote(s.substr(i, 3)));
      // In a host only %25 (the zone separator) and escapes of non-ASCII bytes may appear.
      if (part == Part::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return fail("invalid URL escape " + quote(s.substr(i, 3)));
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 3;
      continue;
    }
    // Raw non-ASCII bytes are let through in a host, though escape would write them as %XX.
    if (part == Part::Host && c < 0x80 && shouldEscape(c, part))
      return fail("invalid character " + quote(s.substr(i, 1)) + " in host name");
    // "+" means a blank only in a query; in a path or password it stays a plus sign.
    out += (c == '+' && part == Part::QueryComponent) ? ' ' : static_cast<char>(c);
    ++i;
  }
  return out;
}

// Splits "scheme:rest"; a text that does not start with a scheme is all rest.
Status getScheme(std::string_view raw, std::string_view& scheme, std::string_view& rest) {
  scheme = {};
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    return {};
  }
  return {};
}

// ":digits", ":" or "".
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // Colons inside the brackets belong to the address, so the port is looked for only after the
    // last "]": "[::1]:80" leaves ":80".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return fail("invalid port " + quote(colonPort) + " after host");
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // The port is only checked here, not removed: the returned host keeps it.
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return fail("invalid port " + quote(colonPort) + " after host");
  }
  return unescape(host, Part::Host);
}

// "%" is accepted here because unescape checks the escapes afterwards, and "@" because the caller
// splits at the last one.
bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    if (isAlnum(c)) return true;
    return std::string_view("-._:~!$&'()*+,;=%@").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

Status parseAuthority(std::string_view authority, Url& url) {
  // Splitting at the last "@" gives "a@b@c" the user text "a@b" and the host "c".
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return fail(std::move(host.error()));
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return fail("net/url: invalid userinfo");
  // The first colon ends the user name, so "u:p:q" has the password "p:q". The split comes before
  // decoding, which keeps a "%3A" inside the name.
  size_t colon = userinfo.find(':');
  auto username = unescape(userinfo.substr(0, colon), Part::UserPassword);
  if (!username) return fail(std::move(username.error()));
  UrlUserinfo user{std::move(*username), std::nullopt};
  // A colon with nothing after it sets an empty password, distinct from no password: "u:@h" and
  // "u@h" each render as they came.
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Part::UserPassword);
    if (!password) return fail(std::move(password.error()));
    user.password = std::move(*password);
  }
  url.user = std::move(user);
  return {};
}

// Everything but the fragment.
Result<Url> parseReference(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return fail("net/url: invalid control character in URL");
  Url url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  std::string_view scheme, rest;
  if (auto st = getScheme(raw, scheme, rest); !st) return fail(std::move(st.error()));
  url.scheme = scheme;
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  // The query is already gone, so a "/" or ":" inside it cannot affect the choices below.
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = rest;
      return url;
    }
    // "a:b" would read as a scheme: such a relative path must be written "./a:b".
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return fail("first path segment in URL cannot contain colon");
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = parseAuthority(authority, url); !st) return fail(std::move(st.error()));
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omitHost = true;
  }
  auto path = unescape(rest, Part::Path);
  if (!path) return fail(std::move(path.error()));
  url.path = std::move(*path);
  return url;
}

std::string render(const Url& u, bool redact) {
  std::string out;
  if (!u.scheme.empty()) out.append(u.scheme).append(":");
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    bool authority = false;
    // omitHost counts only while there is neither host nor user, so a host assigned after parsing
    // "file:/p" is still written.
    if ((!u.scheme.empty() || !u.host.empty() || u.user) && !(u.omitHost && u.host.empty() && !u.user)) {
      // A scheme with no host, user or path renders as "http:" without slashes.
      authority = !u.host.empty() || !u.path.empty() || u.user;
      if (authority) out += "//";
      if (u.user) {
        out += escape(u.user->username, Part::UserPassword);
        if (u.user->password) out.append(":").append(redact ? "xxxxx" : escape(*u.user->password, Part::UserPassword));
        out += '@';
      }
      out += escape(u.host, Part::Host);
    }
    std::string path = escape(u.path, Part::Path);
    // The path must not run into the authority: "http://" + "evil/p".
    if (authority && !path.empty() && path[0] != '/') out += '/';
    if (!authority && path.starts_with("//")) {
      // Without an authority, a path "//evil/p" would read back as host
      // "evil". "/%2F" decodes to the same path (Go keeps such an encoding
      // from the parsed text).
      path.replace(1, 1, "%2F");
    } else if (out.empty()) {
      // A colon in the first segment of a relative path would read as a
      // scheme; "%3A" decodes to the same path ("./" would change it).
      size_t end = std::min(path.find('/'), path.size());
      // Only colons before the first "/" are replaced, and end moves by two because "%3A" is two
      // characters longer than ":". "a:b/c:d" becomes "a%3Ab/c:d"; find returning npos also ends
      // the loop.
      for (size_t i = path.find(':'); i < end; i = path.find(':', i)) {
        path.replace(i, 1, "%3A");
        end += 2;
      }
    }
    out += path;
  }
  // rawQuery is copied unchanged, so whoever sets it must have encoded it, for instance with
  // encodeQuery.
  if (u.forceQuery || !u.rawQuery.empty()) out.append("?").append(u.rawQuery);
  if (!u.fragment.empty()) out.append("#").append(escape(u.fragment, Part::Fragment));
  return out;
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  // The first "#" ends the reference. Errors before that point quote only the reference, while a
  // bad fragment quotes the whole text.
  size_t hash = text.find('#');
  std::string_view ref = text.substr(0, hash);
  auto url = parseReference(ref);
  if (!url) return fail("parse " + quote(ref) + ": " + url.error().text());
  if (hash == std::string_view::npos) return url;
  auto fragment = unescape(text.substr(hash + 1), Part::Fragment);
  if (!fragment) return fail("parse " + quote(text) + ": " + fragment.error().text());
  url->fragment = std::move(*fragment);
  return url;
}

std::string Url::toString() const { return render(*this, false); }

std::string Url::redacted() const { return render(*this, true); }

std::string queryEscape(std::string_view s) { return escape(s, Part::QueryComponent); }

std::string encodeQuery(const UrlValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = queryEscape(key);
    for (const auto& v : list) {
      // Once a pair is written out holds at least "=", so a non-empty out means a separator is
      // due. A key with an empty list adds nothing.
      if (!out.empty()) out += '&';
      out.append(k).append("=").append(queryEscape(v));
    }
  }
  return out;
}

Result<UrlValues> parseQuery(std::string_view query) {
  UrlValues values;
  std::optional<Error> err;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      // Overwrites any earlier error, whereas an escape error is stored only if none is set. A
      // semicolon error thus wins wherever it stands: both "a=%zz&b;c" and "b;c&a=%zz" report it.
      err = Error::other("invalid semicolon separator in query");
      continue;
    }
    // Skips the gaps in "a=1&&b=2".
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Decoding after the split keeps "%26" and "%3D" as data. "k" alone gets an empty value, and
    // "=v" an empty key.
    auto key = unescape(pair.substr(0, eq), Part::QueryComponent);
    auto value =
        unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), Part::QueryComponent);
    if (!key || !value) {
      if (!err) err = key ? value.error() : key.error();
      continue;
    }
    values[std::move(*key)].push_back(std::move(*value));
  }
  // One bad pair fails the whole query; the good pairs gathered so far are dropped.
  if (err) return fail(std::move(*err));
  return values;
}

}  // namespace base
