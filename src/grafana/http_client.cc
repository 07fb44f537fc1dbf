#include "grafana/http_client.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include "base/go_text.h"
#include "base/url.h"
#include "grafana/http_headers.h"

namespace grafana {

namespace {

// libcurl assembles the request line and headers in a 1 MiB buffer that also
// carries a small body, and reports a larger head as "Out of memory". Half of
// it is far beyond what servers accept and keeps clear of that limit.
constexpr size_t kMaxRequestHead = 512 * 1024;

// Linux refuses TCP keep-alive times above this many seconds.
constexpr long kMaxKeepAliveSecs = 32767;

constexpr const char* kNoTrustedRoots =
    "no trusted CA certificates found on this host: install the system's CA certificates (the ca-certificates "
    "package) or set the CA certificate in the datasource's TLS settings (With CA Cert)";

// libcurl wants one global initialisation before any thread uses it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string statusReason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Errors of one request as Go's url.Error writes them: the operation (the
// method with only its first letter upper-case) and the URL, password hidden.
class RequestErrors {
 public:
  explicit RequestErrors(const HttpRequest& req) {
    std::string method = req.method;
    for (size_t i = 0; i < method.size(); ++i)
      method[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                           : std::tolower(static_cast<unsigned char>(method[i])));
    auto url = base::Url::parse(req.url);
    op_ = fmt::format("{} \"{}\"", method, base::clipText(url ? url->redacted() : req.url));
  }
  base::Error fail(std::string_view what) const { return base::Error::other(fmt::format("{}: {}", op_, what)); }
  base::Error wrap(const base::Error& err) const { return err.wrap(op_); }

 private:
  std::string op_;
};

// Go's client accepts only absolute http and https URLs.
std::optional<std::string> urlProblem(std::string_view url) {
  size_t schemeEnd = url.find("://");
  std::string scheme(schemeEnd == std::string_view::npos ? std::string_view{} : url.substr(0, schemeEnd));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return fmt::format("unsupported protocol scheme \"{}\"", scheme);
  if (schemeEnd + 3 >= url.size() || url[schemeEnd + 3] == '/') return "http: no Host in request URL";
  return std::nullopt;
}

// --- The request head ---

struct RequestHead {
  std::vector<Header> headers;
  bool basicAuth = false;  // libcurl writes the Authorization header from the configured user
};

// The headers to send: the request's own, then the configured ones, which
// replace same-named ones; configured basic auth only where the request
// brings no Authorization of its own.
base::Result<RequestHead> requestHead(const HttpRequest& req, const HttpClientOptions& o, const RequestErrors& errors) {
  RequestHead head{mergeHeaders(req.headers, o.headers), o.basicAuth && !hasHeader(req.headers, "Authorization")};
  size_t size = req.method.size() + req.url.size();  // the request line
  for (const auto& [name, value] : head.headers) {
    // Refused as Go's transport refuses it; the text never shows the value.
    if (!validHeaderText(name) || !validHeaderText(value))
      return base::fail(errors.fail(fmt::format("net/http: invalid header field value for {}", base::quote(name))));
    size += name.size() + value.size() + 4;
  }
  // "Authorization: Basic " and base64 of "user:password".
  if (head.basicAuth) size += 23 + (o.basicAuth->first.size() + o.basicAuth->second.size() + 3) / 3 * 4;
  if (size > kMaxRequestHead)
    return base::fail(errors.fail(fmt::format("request header too large (over {} bytes)", kMaxRequestHead)));
  return head;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderLines = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl's copy of the header lines. Empty entries ("Accept:") switch off
// what libcurl would add by itself: only what the caller means to send, no
// form label on a body, no 100-continue round trip. Nullopt when out of memory.
std::optional<HeaderLines> headerLines(std::span<const Header> headers) {
  HeaderLines lines;
  // Appending at the tail: curl_slist_append walks the list it is given.
  curl_slist* tail = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(tail, line.c_str());
    if (!l) return false;
    if (!lines) lines.reset(l);
    tail = tail ? tail->next : l;
    return true;
  };
  for (const auto& [name, value] : headers)
    if (!add(value.empty() ? name + ";" : name + ": " + value)) return std::nullopt;
  for (const char* name : {"Accept", "Content-Type", "Expect"})
    if (!hasHeader(headers, name) && !add(std::string(name) + ":")) return std::nullopt;
  return lines;
}

// --- Reading the response ---

// What a transfer has received; libcurl's callbacks fill it in.
struct Transfer {
  Transfer(const HttpClientOptions& o, const HttpRequest& req, CURL* easy)
      : maxBody(o.maxBodyBytes),
        discardBody(req.discardBody),
        followsRedirects(o.maxRedirects > 0),
        bodySlack(req.bodySlack),
        easy(easy) {}

  const size_t maxBody;
  const bool discardBody;
  const bool followsRedirects;
  const size_t bodySlack;
  CURL* const easy;

  HttpResponse response;
  bool headersDone = false;  // the final response's header block has ended
  // The socket of a new connection, when one was opened for it (none: a
  // pooled connection, or not yet), and when its TCP connect was first seen
  // done.
  curl_socket_t newSocket = CURL_SOCKET_BAD;
  std::optional<std::chrono::steady_clock::time_point> tcpConnectedAt;
  // Why the callbacks ended the transfer, when they did.
  enum class Stop { No, BodyDiscarded, BodyTooLarge } stopped = Stop::No;
};

// "HTTP/1.1 404 Not Found": the code, and the reason phrase the server sent
// or, when it sent none, the standard one.
void readStatusLine(std::string_view line, HttpResponse& r) {
  auto sp = line.find(' ');
  std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
  int code = 0;
  size_t i = 0;
  while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) code = code * 10 + (rest[i++] - '0');
  std::string_view reason = i < rest.size() ? rest.substr(i + 1) : std::string_view{};
  r.status = code;
  r.statusText = fmt::format("{} {}", code, reason.empty() ? statusReason(code) : std::string(reason));
}

// The blank line after a header block; false stops the transfer. An
// informational (1xx) block is followed by more, and so is a redirect that
// libcurl follows; after the final block a caller that ignores the body has
// all it asked for.
bool endOfHeaders(Transfer& t) {
  t.headersDone = t.response.status >= 200;
  bool followed = t.followsRedirects && t.response.status / 100 == 3 && hasHeader(t.response.headers, "Location");
  if (!t.headersDone || followed || !t.discardBody) return true;
  t.stopped = Transfer::Stop::BodyDiscarded;
  return false;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return endOfHeaders(t) ? size * n : 0;
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 100 Continue) starts over.
    t.headersDone = false;
    t.response.headers.clear();
    t.response.body.clear();
    readStatusLine(line, t.response);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    t.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// Marks a transfer that opened a connection of its own.
int onNewSocket(void* user, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    auto& t = *static_cast<Transfer*>(user);
    t.newSocket = socket;
    t.tcpConnectedAt.reset();
  }
  return CURL_SOCKOPT_OK;
}

// Returning less than it was given makes libcurl stop the transfer.
constexpr size_t kMaxBodyReserve = size_t{64} << 20;

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t.discardBody) {
    t.stopped = Transfer::Stop::BodyDiscarded;
    return 0;
  }
  if (len > t.maxBody - t.response.body.size()) {
    t.stopped = Transfer::Stop::BodyTooLarge;
    return 0;
  }
  if (t.response.body.empty()) {
    // The announced length at once, not grown by doubling: a page kept for
    // its query's frame would hold up to half of its buffer unused. What a
    // server announces is believed up to kMaxBodyReserve only.
    curl_off_t announced = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    const size_t expected = announced > 0 ? static_cast<size_t>(announced) : len;
    t.response.body.reserve(std::min({std::max(expected, len), t.maxBody, kMaxBodyReserve}) + t.bodySlack);
  }
  t.response.body.append(data, len);
  return len;
}

// --- libcurl options ---

void setTarget(CURL* e, const std::string& url, CURLSH* share, Transfer& transfer, char* errbuf) {
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &onNewSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &transfer);
  // A proxy's answer to CONNECT is not the response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
}

// libcurl's connect time-out runs until the TLS handshake is done, where Go
// gives the dial and the handshake a time-out each: it gets their sum, and
// runTransfer bounds the handshake on its own.
void setConnectionOptions(CURL* e, const HttpClientOptions& o, bool tls) {
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, o.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(o.maxRedirects));
  if (o.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  if (o.dialTimeout.count() > 0) {
    auto connect = o.dialTimeout + (tls ? o.tlsHandshakeTimeout : std::chrono::milliseconds(0));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  }
  if (o.keepAlive.count() > 0) {
    long secs = std::clamp<long>(static_cast<long>(o.keepAlive.count() / 1000), 1, kMaxKeepAliveSecs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (o.idleConnTimeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max<long>(1, static_cast<long>(o.idleConnTimeout.count() / 1000)));
}

// The roots that verify servers: the settings' CA replaces the host's, as in
// Grafana's SDK.
const std::string& trustedPem(const HttpClientOptions& o) {
  return o.caCertPem.empty() ? o.systemRoots->pem() : o.caCertPem;
}

// An https proxy is verified and shown the client certificate as the server
// is, as Go's transport does with its one TLS configuration. libcurl copies
// the blob descriptions; the PEM texts themselves stay in the client's
// options, which outlive every transfer.
void setTlsOptions(CURL* e, const HttpClientOptions& o) {
  auto blob = [](const std::string& pem) {
    return curl_blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
  };
  // Never the paths compiled into libcurl, which the host may not have or
  // may fill with other roots than Go would trust.
  for (CURLoption path : {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH})
    curl_easy_setopt(e, path, nullptr);
  if (const std::string& pem = trustedPem(o); !pem.empty()) {
    curl_blob ca = blob(pem);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &ca);
  }
  if (o.tlsSkipVerify) {
    for (CURLoption verify :
         {CURLOPT_SSL_VERIFYPEER, CURLOPT_SSL_VERIFYHOST, CURLOPT_PROXY_SSL_VERIFYPEER, CURLOPT_PROXY_SSL_VERIFYHOST})
      curl_easy_setopt(e, verify, 0L);
  }
  if (!o.clientCertPem.empty() && !o.clientKeyPem.empty()) {
    curl_blob cert = blob(o.clientCertPem), key = blob(o.clientKeyPem);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_PROXY_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_PROXY_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_PROXY_SSLKEYTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_PROXY_SSLKEY_BLOB, &key);
  }
  if (o.forceTls13) {
    long tls13 = static_cast<long>(CURL_SSLVERSION_TLSv1_3) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, tls13);
    curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, tls13);
  }
}

// Go names the proxy's scheme, libcurl needs the port: its default for a
// proxy is 1080, Go's that of the scheme. Go's socks5 hands the proxy host
// names unresolved, which is libcurl's socks5h.
std::string curlProxyUrl(const base::Url& proxy) {
  auto [host, port] = splitHostPort(proxy.host);
  std::string scheme = proxy.scheme == "socks5" ? "socks5h" : proxy.scheme;
  if (port.empty()) port = scheme == "https" ? "443" : scheme.starts_with("socks5") ? "1080" : "80";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("{}://{}:{}", scheme, host, port);
}

// The proxy is set on every transfer, "" for none, so that libcurl's own
// reading of the environment, whose rules differ from Go's, never applies.
// Headers of ours go to the server only, never into the CONNECT request,
// and a plain-http request is tunnelled too: the proxy never reads the
// request, whose headers may carry credentials.
void setProxy(CURL* e, const std::optional<base::Url>& proxy) {
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  if (!proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    return;
  }
  curl_easy_setopt(e, CURLOPT_PROXY, curlProxyUrl(*proxy).c_str());
  curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (proxy->user) {
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy->user->username.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy->user->password.value_or("").c_str());
  }
}

// A body-less request gets no Content-Length of ours.
void setMethodAndBody(CURL* e, const HttpRequest& req) {
  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    }
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

void setBasicAuth(CURL* e, const std::pair<std::string, std::string>& userPassword) {
  curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(e, CURLOPT_USERNAME, userPassword.first.c_str());
  curl_easy_setopt(e, CURLOPT_PASSWORD, userPassword.second.c_str());
}

// --- Running the transfer ---

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

struct Completion {
  CURLcode result = CURLE_OK;
  std::optional<base::Error> ctxErr;  // the context ended first
  bool handshakeTimedOut = false;
};

// Whether libcurl reports the transfer done; its result goes to `result`.
bool takeDone(CURLM* m, CURLcode& result) {
  bool done = false;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      result = msg->data.result;
      done = true;
    }
  }
  return done;
}

// Cancellation wakes the poll; a deadline does not, so no wait outlasts it.
int pollTimeoutMs(const base::Context& ctx, int waitMs) {
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - base::Clock::now()).count() + 1;
    waitMs = static_cast<int>(std::clamp<int64_t>(left, 0, waitMs));
  }
  return waitMs;
}

// How long the TLS handshake of a new connection has taken so far: nullopt
// when none is under way (a pooled connection, or done), 0 before the TCP
// connect is done. libcurl reports the connect time only once the handshake
// is done too, so the socket opened for the transfer is asked itself.
std::optional<std::chrono::milliseconds> handshakeTime(CURL* e, Transfer& t) {
  curl_off_t handshaken = 0;
  curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  if (handshaken != 0) return std::nullopt;
  if (t.newSocket == CURL_SOCKET_BAD) {
    // No socket of its own: a pooled connection once the request is out,
    // else one still being resolved.
    long sent = 0;
    curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &sent);
    return sent == 0 ? std::optional(std::chrono::milliseconds(0)) : std::nullopt;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!t.tcpConnectedAt) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (getpeername(t.newSocket, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return std::chrono::milliseconds(0);
    t.tcpConnectedAt = now;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - *t.tcpConnectedAt);
}

// Runs the transfer on its own multi handle until libcurl finishes it or the
// context ends. A TLS handshake that outlasts `handshakeTimeout` (0: none)
// ends it as Go's transport would. Errors: the multi interface's own failures.
base::Result<Completion> runTransfer(const base::Context& ctx, CURLM* m, CURL* e, Transfer& t,
                                     std::chrono::milliseconds handshakeTimeout) {
  curl_multi_add_handle(m, e);
  auto registration = ctx.onCancel([m] { curl_multi_wakeup(m); });
  Completion c;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      curl_multi_remove_handle(m, e);
      return base::fail(curl_multi_strerror(mc));
    }
    if (takeDone(m, c.result) || (c.ctxErr = ctx.err())) break;
    int waitMs = 1000;
    if (handshakeTimeout.count() > 0 && t.response.status == 0) {
      if (auto spent = handshakeTime(e, t)) {
        if (*spent >= handshakeTimeout) {
          c.handshakeTimedOut = true;
          break;
        }
        // Not connected yet (0): the handshake may start any moment.
        auto left = spent->count() == 0 ? std::min<int64_t>(50, handshakeTimeout.count())
                                        : (handshakeTimeout - *spent).count() + 1;
        waitMs = static_cast<int>(std::min<int64_t>(waitMs, left));
      }
    }
    curl_multi_poll(m, nullptr, 0, pollTimeoutMs(ctx, waitMs), nullptr);
  }
  curl_multi_remove_handle(m, e);
  return c;
}

// The text of a failed transfer, in Go's words where Go has them.
std::string failureText(CURL* e, CURLcode result, const char* errbuf, const Transfer& t) {
  long requestBytes = 0;
  curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &requestBytes);
  // libcurl's limit on one received header line surfaces as "Out of memory";
  // its limit on a whole block has a text of its own.
  if (result == CURLE_OUT_OF_MEMORY && requestBytes > 0 && !t.headersDone) return "response header too large";
  std::string what = errbuf[0] ? errbuf : curl_easy_strerror(result);
  if (result == CURLE_OPERATION_TIMEDOUT)
    what += t.headersDone ? " (Client.Timeout or context cancellation while reading body)"
                          : " (Client.Timeout exceeded while awaiting headers)";
  return what;
}

// The response, or the error that ended the transfer before its final
// headers; a failure after them travels with the response as its bodyError.
base::Result<HttpResponse> outcome(CURL* e, Transfer& t, const Completion& c, const char* errbuf,
                                   const RequestErrors& errors) {
  std::optional<base::Error> err;
  if (t.stopped == Transfer::Stop::BodyDiscarded) {
    // Stopped on purpose: nothing went wrong.
  } else if (c.ctxErr) {
    err = errors.wrap(*c.ctxErr);
  } else if (c.handshakeTimedOut) {
    err = errors.fail("net/http: TLS handshake timeout");
  } else if (t.stopped == Transfer::Stop::BodyTooLarge) {
    err = errors.fail(fmt::format("response body larger than {} bytes", t.maxBody));
  } else if (c.result != CURLE_OK) {
    err = errors.fail(failureText(e, c.result, errbuf, t));
  }
  if (!err) return std::move(t.response);
  if (!t.headersDone) return base::fail(std::move(*err));
  t.response.bodyError = std::move(err);
  return std::move(t.response);
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  // maxConnsPerHost: transfers under way per scheme and host. Each transfer
  // holds one connection of its own (HTTP/1.1), so bounding the transfers
  // bounds the connections, as Go's transport blocks a dial at the limit.
  std::mutex slotsMu;
  std::condition_variable slotFreed;
  std::map<std::string, int64_t> busy;

  // Waits for a free connection to `host`; the context's error if it ends first.
  std::optional<base::Error> acquire(const base::Context& ctx, const std::string& host) {
    auto registration = ctx.onCancel([this] {
      std::lock_guard lock(slotsMu);
      slotFreed.notify_all();
    });
    std::unique_lock lock(slotsMu);
    for (;;) {
      if (auto err = ctx.err()) return err;
      if (busy[host] < options.maxConnsPerHost) break;
      // A deadline wakes no one: look again at least every 100 ms.
      slotFreed.wait_for(lock, std::chrono::milliseconds(100));
    }
    ++busy[host];
    return std::nullopt;
  }
  void release(const std::string& host) {
    std::lock_guard lock(slotsMu);
    if (--busy[host] == 0) busy.erase(host);
    slotFreed.notify_all();
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }

  // Multi handles kept between transfers with the connection each one's
  // cache holds open, so that the next request skips the connect (and the
  // handshake). A transfer has one to itself: libcurl's connection cache
  // shared across threads is not safe (it corrupted the heap under 100
  // concurrent panels).
  static constexpr size_t kMaxIdle = 4;
  std::mutex idleMu;
  std::vector<std::unique_ptr<CURLM, MultiDeleter>> idle;

  std::unique_ptr<CURLM, MultiDeleter> takeMulti() {
    {
      std::lock_guard lock(idleMu);
      if (!idle.empty()) {
        auto m = std::move(idle.back());
        idle.pop_back();
        return m;
      }
    }
    std::unique_ptr<CURLM, MultiDeleter> m(curl_multi_init());
    if (m) curl_multi_setopt(m.get(), CURLMOPT_MAXCONNECTS, 1L);
    return m;
  }
  // Only after a transfer that ended well: a failed one's connection is not
  // worth keeping.
  void keepMulti(std::unique_ptr<CURLM, MultiDeleter> m) {
    std::lock_guard lock(idleMu);
    if (idle.size() >= kMaxIdle) return;  // closed outside the lock
    idle.push_back(std::move(m));
  }

  ~Impl() {
    idle.clear();  // their connections use the share's TLS sessions
    if (share) curl_share_cleanup(share);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

base::Result<std::shared_ptr<HttpClient>> HttpClient::create(const HttpClientOptions& options) {
  globalInit();
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (!impl->options.systemRoots) impl->options.systemRoots = systemRoots();
  if (!impl->options.proxy) impl->options.proxy = ProxyConfig::process();
  impl->share = curl_share_init();
  if (!impl->share) return base::fail("error creating http client: out of memory");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  // DNS answers and TLS sessions (for quick resumed handshakes) are shared by
  // all transfers of a datasource; connections stay in their multi handles
  // (Impl::idle).
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

base::Result<HttpResponse> HttpClient::send(const base::Context& ctx, const HttpRequest& req) const {
  const HttpClientOptions& o = impl_->options;
  const RequestErrors errors(req);
  if (auto err = ctx.err()) return base::fail(errors.wrap(*err));
  if (auto problem = urlProblem(req.url)) return base::fail(errors.fail(*problem));
  auto target = base::Url::parse(req.url);
  if (!target) return base::fail(errors.fail(target.error().text()));
  auto proxy = o.proxy->proxyFor(*target);
  if (!proxy) return base::fail(errors.fail(proxy.error().text()));
  bool tls = target->scheme == "https" || (*proxy && (*proxy)->scheme == "https");
  if (tls && !o.tlsSkipVerify && trustedPem(o).empty()) return base::fail(errors.fail(kNoTrustedRoots));
  auto head = requestHead(req, o, errors);
  if (!head) return base::fail(head.error());

  // serverName is the name the server's certificate is checked against (and
  // the SNI), as Go's tls.Config.ServerName: libcurl checks the URL's host,
  // so the URL names serverName and CONNECT_TO sends it to the real host,
  // whose name stays in the Host header.
  const bool https = target->scheme == "https";
  std::string curlUrl = req.url;
  curl_slist connectTo{nullptr, nullptr};
  std::string connectToLine;
  if (https && !o.serverName.empty() && !hasHeader(head->headers, "Host")) {
    auto [host, port] = splitHostPort(target->host);
    if (port.empty()) port = "443";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    base::Url named = *target;
    named.host = o.serverName + ":" + port;
    curlUrl = named.toString();
    connectToLine = fmt::format("{}:{}:{}:{}", o.serverName, port, host, port);
    connectTo.data = connectToLine.data();
    head->headers.emplace_back("Host", target->host);
  }

  auto lines = headerLines(head->headers);
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  auto multi = impl_->takeMulti();
  if (!lines || !easy || !multi) return base::fail(errors.fail("out of memory"));
  CURL* e = easy.get();
  Transfer transfer(o, req, e);
  char errbuf[CURL_ERROR_SIZE] = {0};
  setTarget(e, curlUrl, impl_->share, transfer, errbuf);
  if (connectTo.data) curl_easy_setopt(e, CURLOPT_CONNECT_TO, &connectTo);
  setConnectionOptions(e, o, tls);
  setTlsOptions(e, o);
  setProxy(e, *proxy);
  setMethodAndBody(e, req);
  if (head->basicAuth) setBasicAuth(e, *o.basicAuth);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, lines->get());

  const std::string slot = target->scheme + "://" + target->host;
  if (o.maxConnsPerHost > 0) {
    if (auto err = impl_->acquire(ctx, slot)) return base::fail(errors.wrap(*err));
  }
  auto done = runTransfer(ctx, multi.get(), e, transfer, https ? o.tlsHandshakeTimeout : std::chrono::milliseconds(0));
  if (o.maxConnsPerHost > 0) impl_->release(slot);
  if (!done) return base::fail(errors.fail(done.error().text()));
  auto result = outcome(e, transfer, *done, errbuf, errors);
  if (result && done->result == CURLE_OK && !done->ctxErr && !done->handshakeTimedOut)
    impl_->keepMulti(std::move(multi));
  return result;
}

}  // namespace grafana
