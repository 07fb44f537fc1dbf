#include "base/url.h"

#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "base/go_text.h"

namespace base {
namespace {

struct ParseCase {
  std::string input;
  std::string scheme, opaque, username, password, host, path, rawQuery, fragment;
};

TEST(UrlTest, ParsesReferences) {
  const ParseCase cases[] = {
      {"https://user:p%40ss@kivo.example.com:8443/base/a%20b?x=1&y=%2F#frag%21", "https", "", "user", "p@ss",
       "kivo.example.com:8443", "/base/a b", "x=1&y=%2F", "frag!"},
      {"http://[::1]:80/", "http", "", "", "", "[::1]:80", "/", "", ""},
      {"HTTP://Host/", "http", "", "", "", "Host", "/", "", ""},
      {"", "", "", "", "", "", "", "", ""},
      {"kivo.example.com/api", "", "", "", "", "", "kivo.example.com/api", "", ""},
      {"/relative?q", "", "", "", "", "", "/relative", "q", ""},
      // Without "//" after the scheme the rest is opaque, as in Go.
      {"localhost:8080", "localhost", "8080", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->user ? u->user->username : "", c.username);
    EXPECT_EQ(u->user && u->user->password ? *u->user->password : "", c.password);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.rawQuery);
    EXPECT_EQ(u->fragment, c.fragment);
  }
}

TEST(UrlTest, RejectsWhatGoRejects) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
      {"http://x/#%", R"(parse "http://x/#%": invalid URL escape "%")"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://x\n", R"(parse "http://x\n": net/url: invalid control character in URL)"},
      {"http://a\"b@h/", R"(parse "http://a\"b@h/": net/url: invalid userinfo)"},
  };
  for (const auto& [input, text] : cases) {
    auto u = Url::parse(input);
    ASSERT_FALSE(u) << input;
    EXPECT_EQ(u.error().text(), text);
  }
}

TEST(UrlTest, RendersWhatItParsed) {
  for (std::string text : {"https://user:pw@h.example:8443/a/b?x=1#f", "http://[::1]:80/", "/a/b?q", "", "mailto:x@y",
                           "http://h?", "https://h/api/v1/channels:search?a=b"}) {
    auto u = Url::parse(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(u->toString(), text);
  }
}

TEST(UrlTest, RendersReplacedParts) {
  auto u = Url::parse("https://user:secret@kivo.example.com/prefix?old=1");
  ASSERT_TRUE(u);
  u->path = "/api/v1/channels:search";
  u->rawQuery = "a=b";
  EXPECT_EQ(u->toString(), "https://user:secret@kivo.example.com/api/v1/channels:search?a=b");
  EXPECT_EQ(u->redacted(), "https://user:xxxxx@kivo.example.com/api/v1/channels:search?a=b");
  u->path = "/a b?c%d";
  u->rawQuery.clear();
  EXPECT_EQ(u->toString(), "https://user:secret@kivo.example.com/a%20b%3Fc%25d");
}

// A path must never render as something that reads back with a host or a
// scheme: the configured URL's path is kept when requests are built, and a
// host taken from it would receive the API key.
TEST(UrlTest, PathStaysAPath) {
  auto parsed = Url::parse("http:/%2Fevil.example/p");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->host, "");
  EXPECT_EQ(parsed->path, "//evil.example/p");

  auto url = [](std::string scheme, std::string host, std::string path, bool omitHost = false) {
    Url u;
    u.scheme = std::move(scheme);
    u.host = std::move(host);
    u.path = std::move(path);
    u.omitHost = omitHost;
    return u;
  };
  const std::pair<Url, std::string> cases[] = {
      {*parsed, "http:/%2Fevil.example/p"},
      {url("http", "", "///evil.example/p", true), "http:/%2F/evil.example/p"},
      {url("", "", "//evil.example/p"), "/%2Fevil.example/p"},
      {url("", "", "a:b/c:d"), "a%3Ab/c:d"},  // "a" would read as a scheme
      {url("", "", "/a:b"), "/a:b"},
      {url("http", "", "//evil.example/p"), "http:////evil.example/p"},  // empty authority written
      {url("http", "", "evil.example/p"), "http:///evil.example/p"},
      {url("http", "h", "p"), "http://h/p"},
  };
  for (const auto& [u, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(u.toString(), text);
    auto back = Url::parse(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->host, u.host);
    EXPECT_EQ(back->scheme, u.scheme);
  }
  Url withUser = url("http", "", "evil.example");
  withUser.user = UrlUserinfo{"u", std::nullopt};
  EXPECT_EQ(withUser.toString(), "http://u@/evil.example");
}

// parse -> toString -> parse gives the same parts, over texts built from the
// pieces where the rules of each part meet (fixed seed: a failure repeats).
TEST(UrlTest, RenderedTextParsesToTheSameParts) {
  static const char* const kPieces[] = {
      "http", "HTTPS",  "a",   "b1", "x.y",      "+",     "-",   ":",   ":80", "/",   "//",  "///", "?",
      "??",   "#",      "@",   "[",  "]",        "[::1]", "%2F", "%2f", "%3A", "%25", "%40", "%3F", "%23",
      "%20",  "%C3%A9", "%zz", "%",  "\xc3\xa9", "\xff",  " ",   "*",   ".",   "..",  "./",  "!",   "'",
      "=",    "&",      ";",   ",",  "$",        "~",     "%00", "%0A", "\t",  "\"",  "{"};
  std::mt19937 rng(20240501);
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1), length(0, 10);
  int parsed = 0;
  for (int n = 0; n < 100'000; ++n) {
    std::string text;
    for (size_t k = length(rng); k > 0; --k) text += kPieces[piece(rng)];
    auto u = Url::parse(text);
    if (!u) continue;
    ++parsed;
    const std::string rendered = u->toString();
    auto back = Url::parse(rendered);
    ASSERT_TRUE(back) << quote(text) << " rendered " << quote(rendered) << ": " << back.error().text();
    ASSERT_TRUE(*back == *u) << quote(text) << " rendered " << quote(rendered) << " reads back as "
                             << quote(back->toString());
    ASSERT_EQ(back->redacted(), u->redacted());
  }
  EXPECT_GT(parsed, 10'000);  // the pieces must reach past the parser's errors
}

TEST(UrlTest, EncodesQueryLikeGo) {
  EXPECT_EQ(encodeQuery({}), "");
  EXPECT_EQ(encodeQuery({{"page_size", {"1000"}}, {"filter", {"name == 'Pump 1' && x"}}}),
            "filter=name+%3D%3D+%27Pump+1%27+%26%26+x&page_size=1000");
  // Byte order of keys (upper case first), values in list order, empty lists vanish.
  EXPECT_EQ(encodeQuery({{"b", {"2", "1"}}, {"B", {""}}, {"a", {}}}), "B=&b=2&b=1");
  EXPECT_EQ(queryEscape("a-_.~ü/?:@&=+$,;#%!*'()[]"),
            "a-_.~%C3%BC%2F%3F%3A%40%26%3D%2B%24%2C%3B%23%25%21%2A%27%28%29%5B%5D");
}

TEST(ParseQuery, ReadsAsGoDoes) {
  struct Case {
    std::string query;
    base::UrlValues want;
    std::string error;  // empty: success
  } cases[] = {
      {"", {}, ""},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, ""},
      {"a&=x&&a=", {{"a", {"", ""}}, {"", {"x"}}}, ""},
      {"a=1=2", {{"a", {"1=2"}}}, ""},
      {"a+b=c+d%20e%2B%2c", {{"a b", {"c d e+,"}}}, ""},
      {"?a=%3F", {{"?a", {"?"}}}, ""},
      {"a=%zz", {}, R"(invalid URL escape "%zz")"},
      {"%4=1", {}, R"(invalid URL escape "%4")"},
      {"a=%", {}, R"(invalid URL escape "%")"},
      {"a=%zz&b=%yy", {}, R"(invalid URL escape "%zz")"},
      {"a=1;b=2", {}, "invalid semicolon separator in query"},
      // A semicolon's error replaces an escape's, never the other way round.
      {"a=%zz&b;c", {}, "invalid semicolon separator in query"},
      {"b;c&a=%zz", {}, "invalid semicolon separator in query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = parseQuery(c.query);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace base
