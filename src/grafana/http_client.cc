#include "grafana/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/go_text.h"
#include "base/url.h"

namespace grafana {

namespace {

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

// Go's url.Error operation text: the method with only its first letter upper-case.
std::string opText(std::string_view method) {
  std::string op(method);
  for (size_t i = 0; i < op.size(); ++i)
    op[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(op[i]))
                                     : std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// No control characters but the tab: anything else could split the header.
bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Transfer {
  HttpResponse response;
  bool headersDone = false;  // the final response's header block has ended
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->response.body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // End of a header block; informational (1xx) blocks are followed by more.
    t->headersDone = t->response.status >= 200;
  } else if (line.starts_with("HTTP/")) {
    t->headersDone = false;
    // A new response (after a redirect or a 100 Continue) starts over.
    t->response.headers.clear();
    t->response.body.clear();
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    int code = 0;
    size_t i = 0;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) code = code * 10 + (rest[i++] - '0');
    std::string_view reason = i < rest.size() ? rest.substr(i + 1) : std::string_view{};
    t->response.status = code;
    t->response.statusText = fmt::format("{} {}", code, reason.empty() ? statusReason(code) : std::string(reason));
    if (reason.empty() && statusReason(code).empty()) t->response.statusText = fmt::format("{} ", code);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }

  ~Impl() {
    if (share) curl_share_cleanup(share);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

base::Result<std::shared_ptr<HttpClient>> HttpClient::create(const HttpClientOptions& options) {
  globalInit();
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->share = curl_share_init();
  if (!impl->share) return base::fail("error creating http client: out of memory");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  // Connection reuse and DNS answers are shared by all transfers of a datasource.
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

base::Result<HttpResponse> HttpClient::send(const base::Context& ctx, const HttpRequest& req) const {
  const HttpClientOptions& o = impl_->options;
  // Go's url.Error: the operation and the URL, with any password hidden.
  auto parsed = base::Url::parse(req.url);
  const std::string op = fmt::format("{} \"{}\"", opText(req.method), parsed ? parsed->redacted() : req.url);
  auto failText = [&](std::string_view what) { return base::Error::other(fmt::format("{}: {}", op, what)); };
  if (auto err = ctx.err()) return base::fail(err->wrap(op));

  // Go's client accepts only absolute http and https URLs.
  auto schemeEnd = req.url.find("://");
  std::string scheme = schemeEnd == std::string::npos ? "" : req.url.substr(0, schemeEnd);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return base::fail(failText(fmt::format("unsupported protocol scheme \"{}\"", scheme)));
  if (schemeEnd + 3 >= req.url.size() || req.url[schemeEnd + 3] == '/')
    return base::fail(failText("http: no Host in request URL"));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return base::fail(failText("out of memory"));
  CURL* e = easy.get();
  Transfer transfer;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, o.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(o.maxRedirects));
  if (o.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  if (o.dialTimeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.dialTimeout.count()));
  if (o.keepAlive.count() > 0) {
    long secs = std::max<long>(1, static_cast<long>(o.keepAlive.count() / 1000));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (o.idleConnTimeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max<long>(1, static_cast<long>(o.idleConnTimeout.count() / 1000)));
  if (o.tlsSkipVerify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_blob ca{const_cast<char*>(o.caCertPem.data()), o.caCertPem.size(), CURL_BLOB_NOCOPY};
  curl_blob cert{const_cast<char*>(o.clientCertPem.data()), o.clientCertPem.size(), CURL_BLOB_NOCOPY};
  curl_blob key{const_cast<char*>(o.clientKeyPem.data()), o.clientKeyPem.size(), CURL_BLOB_NOCOPY};
  if (!o.caCertPem.empty()) curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
  if (!o.clientCertPem.empty() && !o.clientKeyPem.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
  }
  if (o.forceTls13) curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));

  // Method and body. A body-less request gets no Content-Length of ours.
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

  // Headers: the request's own, then basic auth where no Authorization is set,
  // then the configured custom headers, which replace same-named ones.
  std::vector<std::pair<std::string, std::string>> headers;
  auto setHeader = [&](const std::string& name, const std::string& value) {
    std::erase_if(headers, [&](auto& h) { return iequals(h.first, name); });
    headers.emplace_back(name, value);
  };
  for (const auto& [k, v] : req.headers) setHeader(k, v);
  bool hasAuth = std::any_of(headers.begin(), headers.end(), [](auto& h) { return iequals(h.first, "Authorization"); });
  if (o.basicAuth && !hasAuth) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(e, CURLOPT_USERNAME, o.basicAuth->first.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, o.basicAuth->second.c_str());
  }
  for (const auto& [k, v] : o.headers) setHeader(k, v);
  for (const auto& [k, v] : headers)
    // Refused as Go's transport refuses it; the text never shows the value.
    if (!validHeaderValue(v) || !validHeaderValue(k))
      return base::fail(failText(fmt::format("net/http: invalid header field value for {}", base::quote(k))));
  std::unique_ptr<curl_slist, SlistDeleter> slist;
  auto add = [&](const std::string& line) { slist.reset(curl_slist_append(slist.release(), line.c_str())); };
  for (const auto& [k, v] : headers) add(v.empty() ? k + ";" : k + ": " + v);
  // Only what the caller means to send: no Accept, no form label on a body,
  // no 100-continue round trip.
  auto has = [&](std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](auto& h) { return iequals(h.first, name); });
  };
  if (!has("Accept")) add("Accept:");
  if (!has("Content-Type")) add("Content-Type:");
  if (!has("Expect")) add("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, slist.get());

  CURLM* m = multi.get();
  curl_multi_add_handle(m, e);
  auto registration = ctx.onCancel([m] { curl_multi_wakeup(m); });

  CURLcode result = CURLE_OK;
  bool finished = false;
  std::optional<base::Error> ctxErr;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(m, e);
      return base::fail(failText(curl_multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if ((ctxErr = ctx.err())) break;
    int waitMs = 1000;
    if (auto dl = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - base::Clock::now()).count() + 1;
      waitMs = static_cast<int>(std::clamp<int64_t>(left, 0, waitMs));
    }
    curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
  }
  curl_multi_remove_handle(m, e);

  std::optional<base::Error> err = ctxErr ? ctxErr->wrap(op) : std::optional<base::Error>();
  if (!err && result != CURLE_OK) {
    std::string what = errbuf[0] ? errbuf : curl_easy_strerror(result);
    if (result == CURLE_OPERATION_TIMEDOUT)
      what += transfer.headersDone ? " (Client.Timeout or context cancellation while reading body)"
                                   : " (Client.Timeout exceeded while awaiting headers)";
    err = failText(what);
  }
  if (!err) return std::move(transfer.response);
  if (!transfer.headersDone) return base::fail(*err);
  transfer.response.bodyError = std::move(err);
  return std::move(transfer.response);
}

}  // namespace grafana
