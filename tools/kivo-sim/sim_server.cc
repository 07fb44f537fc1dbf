/*
 * Wires an httplib server to the dataset, the fault table and the request log. The constructor
 * fills a route table and installs one catch-all handler, which sends /_sim/ paths to the control
 * code and takes other requests through logging, fault matching, the key check, routing and body
 * faults, in that order. Replies leave through a shared send step that can also cut the
 * connection. bind() must precede run(); start() does both on a thread, and two atomic flags let
 * stop() arrive at any moment.
 */
#include "sim_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "data_endpoint.h"
#include "dataset_json.h"
#include "list_endpoints.h"

namespace kivo::sim {
namespace {

// `points` is set by the data endpoint only, for the request log.
using Handler =
    std::function<Reply(const Dataset&, const httplib::Request&, const Params&, std::optional<std::int64_t>& points)>;

// The casts matter: std::tolower is undefined for negative char values.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Compares in time independent of where the texts differ.
bool sameSecret(std::string_view a, std::string_view b) {
  // A difference in length counts as a mismatch from the start; otherwise "abc" would equal
  // "abcd", as the loop covers only the shorter length. The loop gathers differing bits without
  // leaving early.
  unsigned diff = a.size() != b.size();
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Besides the credentials this drops the address and port entries, which httplib adds to the
// headers itself and the client never sent.
bool keepHeader(const std::string& name) {
  static constexpr std::string_view kDropped[] = {"Authorization", "Cookie",     "REMOTE_ADDR",
                                                  "REMOTE_PORT",   "LOCAL_ADDR", "LOCAL_PORT"};
  for (std::string_view d : kDropped) {
    if (sameIgnoringCase(name, d)) return false;
  }
  return true;
}

// Taken from the undecoded target and split at the first "?", so "/a?x=1?y" gives "x=1?y". Without
// a "?" the result is empty.
std::string rawQuery(const httplib::Request& req) {
  const std::size_t q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

Reply okJson(std::string body) { return {200, std::move(body)}; }

}  // namespace

// Keeps httplib out of the header. A certificate file selects the TLS server. The member order
// counts: http refers to the object that server owns, so server must be initialised first.
struct SimServer::Impl {
  explicit Impl(const ServerOptions& o)
      : server(o.tlsCertFile.empty()
                   ? std::make_unique<httplib::Server>()
                   : std::make_unique<httplib::SSLServer>(o.tlsCertFile.c_str(), o.tlsKeyFile.c_str())),
        http(*server) {}
  std::unique_ptr<httplib::Server> server;
  httplib::Server& http;
  std::map<std::string, Handler, std::less<>> routes;  // "METHOD PATH"
};

// options_ must stay declared before requests_ and impl_, which read it here after the argument
// has been moved away. The routes are filled here and only read later, so worker threads look them
// up without a lock.
SimServer::SimServer(Dataset dataset, ServerOptions options)
    : dataset_(std::move(dataset)),
      options_(std::move(options)),
      requests_(options_.requestLogLimit),
      impl_(std::make_unique<Impl>(options_)) {
  auto& routes = impl_->routes;
  using Request = httplib::Request;
  routes["GET /api/v1/me"] = [](const Dataset&, const Request&, const Params&, auto&) { return getMe(); };
  routes["GET /api/v1/assets"] = [](const Dataset& d, const Request&, const Params& p, auto&) {
    return listAssets(d, p);
  };
  routes["GET /api/v2/runs"] = [](const Dataset& d, const Request&, const Params& p, auto&) { return listRuns(d, p); };
  routes["GET /api/v3/channels"] = [](const Dataset& d, const Request&, const Params& p, auto&) {
    return listChannels(d, p);
  };
  routes["GET /api/v1/channels:search"] = [](const Dataset& d, const Request&, const Params& p, auto&) {
    return searchChannels(d, p);
  };
  routes["GET /api/v1/annotations"] = [](const Dataset& d, const Request&, const Params& p, auto&) {
    return listAnnotations(d, p);
  };
  // Sets points even when the query fails, to whatever count queryData left in n, which starts at
  // 0. The other routes leave points empty.
  routes["POST /api/v2/internal/data"] = [](const Dataset& d, const Request& r, const Params&,
                                            std::optional<std::int64_t>& points) {
    std::int64_t n = 0;
    Reply reply = queryData(d, r.body, &n);
    points = n;
    return reply;
  };

  // httplib decides from the content type whether to compress a reply, so the exact text matters
  // here, charset suffix included.
  const std::string jsonType = options_.compress ? "application/json" : "application/json; charset=utf-8";
  auto send = [jsonType](httplib::Response& res, Reply reply, std::optional<std::size_t> closeAt) {
    res.status = reply.status;
    // The type follows the first byte, so a fault body such as "down" goes out as plain text,
    // while JSON cut short still counts as JSON.
    const bool isJson = !reply.body.empty() && (reply.body.front() == '{' || reply.body.front() == '[');
    const std::string type = isJson ? jsonType : "text/plain; charset=utf-8";
    if (closeAt) {
      // Promise the whole body, send part of it, then drop the connection.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      // The provider runs after this lambda has returned, so the body lives in a shared pointer
      // that the provider holds by value.
      const std::size_t cut = *closeAt;
      // The promised length is at least 1, even for an empty body.
      res.set_content_provider(std::max<std::size_t>(body->size(), 1), type,
                               [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // With a body of 100 bytes and a cut at 50, the first call writes
                                 // 50 bytes; the next comes with offset 50 and returns false,
                                 // which makes httplib give up the connection short of the
                                 // promised length.
                                 if (offset >= cut) return false;
                                 sink.write(body->data() + offset, std::min(length, cut - offset));
                                 return true;
                               });
      return;
    }
    res.body = std::move(reply.body);
    res.set_header("Content-Type", type);
  };

  auto control = [this, send](const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    // Starts as a 404, so a path or method that no branch below takes ends up with it.
    Reply reply = errorReply(404, fmt::format("no control route for {} {}", req.method, path));
    auto faultList = [this] {
      nlohmann::json list = nlohmann::json::array();
      for (const Fault& f : faults_.list()) list.push_back(faultToJson(f));
      return okJson(nlohmann::json{{"faults", list}}.dump());
    };
    if (path == "/_sim/faults") {
      if (req.method == "GET") {
        reply = faultList();
      } else if (req.method == "DELETE") {
        // If just one of the two parameters is given, "*" stands in for the other; with neither,
        // the whole table is cleared.
        if (req.has_param("method") || req.has_param("path")) {
          faults_.clear(req.has_param("method") ? req.get_param_value("method") : "*",
                        req.has_param("path") ? req.get_param_value("path") : "*");
        } else {
          faults_.clear();
        }
        reply = faultList();
      } else if (req.method == "POST") {
        reply = faultList();
        try {
          const auto doc = nlohmann::json::parse(req.body);
          // Accepts one fault or an array of them. Each item is either the JSON form or an object
          // whose "fault" holds a text or a list of texts.
          const auto items = doc.is_array() ? doc : nlohmann::json::array({doc});
          // Items take effect as they are read: if the third is bad, the answer is 400 but the
          // first two stay in the table.
          for (const auto& item : items) {
            if (item.is_object() && item.contains("fault")) {
              const auto& text = item.at("fault");
              for (const auto& s : text.is_array() ? text : nlohmann::json::array({text})) {
                if (auto ok = faults_.addText(s.get<std::string>()); !ok) throw std::runtime_error(ok.error());
              }
              continue;
            }
            auto f = faultFromJson(item);
            if (!f) throw std::runtime_error(f.error());
            faults_.set(std::move(*f));
          }
          reply = faultList();
        } catch (const std::exception& e) {
          reply = errorReply(400, e.what());
        }
      }
    } else if (path == "/_sim/requests") {
      if (req.method == "GET") {
        reply = okJson(requests_.toJson(req.has_param("path") ? req.get_param_value("path") : ""));
      } else if (req.method == "DELETE") {
        requests_.clear();
        reply = okJson("{\"requests\":[]}");
      }
    } else if (path == "/_sim/dataset" && req.method == "GET") {
      reply = okJson(dumpDataset(dataset_));
    }
    // Control replies never carry a cut, and faults are not consulted for them, so a fault can
    // always be listed and removed.
    send(res, std::move(reply), std::nullopt);
  };

  // Runs on the pool's threads for several requests at once. Control paths branch off first and
  // are neither logged nor checked for a key.
  auto handle = [this, send, control](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/_sim/")) {
      control(req, res);
      return;
    }
    LoggedRequest entry;
    entry.method = req.method;
    entry.path = req.path;
    entry.query = rawQuery(req);
    // httplib leaves "+" undecoded; clients form-encode blanks as "+".
    auto params = parseQuery(entry.query);
    // A query that cannot be parsed is logged without parameters; its error is answered further
    // down, after the key check.
    if (params) entry.params = *params;
    for (const auto& [name, value] : req.headers) {
      if (keepHeader(name)) entry.headers.emplace_back(name, value);
    }
    const std::string auth = req.get_header_value("Authorization");
    // "Bearer " has 7 characters, so a size above 7 means at least one character of key. The
    // scheme may be in either case, but the key must match exactly.
    entry.authorized = auth.size() > 7 && sameIgnoringCase(std::string_view(auth).substr(0, 7), "Bearer ") &&
                       sameSecret(std::string_view(auth).substr(7), options_.apiKey);
    entry.body = req.body;
    // Copied out because the entry is moved into the log on the next line.
    const bool authorized = entry.authorized;
    // Logged before the delay and the reply, so a request shows up while it is still being served.
    // The sequence number lets answered() complete the entry later.
    const std::uint64_t seq = requests_.add(std::move(entry));

    auto hit = faults_.match(req.method, req.path);
    // Delays a 401 too, as this comes before the key check, and keeps one pool thread busy
    // meanwhile.
    if (hit && hit->latencyMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hit->latencyMs));

    Reply reply;
    std::optional<std::int64_t> points;
    const std::string key = req.method + " " + req.path;
    auto route = impl_->routes.find(key);
    // The order sets the precedence: a bad key beats a status fault, which beats an unreadable
    // query, which beats the route itself.
    if (!authorized) {
      reply = errorReply(401, "request unauthenticated: missing or invalid API key");
    } else if (hit && hit->status) {
      reply = {hit->status, hit->body};
    } else if (!params) {
      reply = errorReply(400, params.error());
    } else if (route != impl_->routes.end()) {
      reply = route->second(dataset_, req, *params, points);
    } else {
      bool otherMethod = false;
      for (const auto& [k, h] : impl_->routes) {
        // The exact key was not found, so an equal path here must belong to another method. The
        // text after the first blank is the path.
        otherMethod = otherMethod || std::string_view(k).substr(k.find(' ') + 1) == req.path;
      }
      reply = otherMethod ? errorReply(405, fmt::format("method {} not allowed on {}", req.method, req.path))
                          : errorReply(404, fmt::format("no route for {} {}", req.method, req.path));
    }
    std::optional<std::size_t> closeAt;
    // Works on the reply whichever branch made it, error replies included.
    if (hit) closeAt = applyBodyFault(hit->bodyFault, reply);
    // Must come before reply is moved into send. A cut at 50 in a body of 100 logs 50, and a cut
    // beyond the end logs 100.
    requests_.answered(seq, std::min(closeAt.value_or(reply.body.size()), reply.body.size()), points);
    send(res, std::move(reply), closeAt);
  };

  httplib::Server& http = impl_->http;
  const std::size_t threads = std::max<std::size_t>(1, options_.threads);
  // httplib takes ownership of the returned pool. There is at least one thread, or nothing would
  // be served.
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // httplib closes a connection after this many requests; a high count lets clients keep reusing
  // theirs.
  http.set_keep_alive_max_count(100000);
  // 64 MiB, or 67108864 bytes; httplib refuses larger bodies before the handler runs.
  http.set_payload_max_length(64u << 20);
  http.set_tcp_nodelay(true);
  // One pattern for every path, so that unknown ones also reach the handler and are logged and
  // answered with its own 404 or 405.
  http.Get(".*", handle);
  http.Post(".*", handle);
  http.Put(".*", handle);
  http.Patch(".*", handle);
  http.Delete(".*", handle);
  // Turns an exception from a handler into a JSON 500. One that does not derive from
  // std::exception keeps the plain text.
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = fmt::format("internal error: {}", e.what());
    } catch (...) {
    }
    Reply r = errorReply(500, what);
    res.status = 500;
    res.body = std::move(r.body);
    res.set_header("Content-Type", "application/json; charset=utf-8");
  });
}

// Only start() makes the thread joinable; a caller of run() has to stop it before destruction. The
// join must come before the members go, because the thread uses them.
SimServer::~SimServer() {
  if (thread_.joinable()) {
    stop();
    thread_.join();
  }
}

Expected<int> SimServer::bind() {
  if (options_.apiKey.empty()) return fail("an API key is required");
  // False when the TLS server could not load its certificate or key.
  if (!impl_->http.is_valid())
    return fail(fmt::format("cannot use TLS certificate {} with key {}", options_.tlsCertFile, options_.tlsKeyFile));
  const std::string& host = options_.host;
  // bind_to_any_port returns the chosen port, or a negative number on failure, hence the test for
  // above zero.
  const bool ok = options_.port == 0 ? (port_ = impl_->http.bind_to_any_port(host)) > 0
                                     : impl_->http.bind_to_port(host, port_ = options_.port);
  if (!ok) return fail(fmt::format("cannot listen on {}:{}", host, options_.port));
  return port_;
}

std::string SimServer::baseUrl() const {
  const std::string& host = options_.host;
  return fmt::format("{}://{}:{}", options_.tlsCertFile.empty() ? "http" : "https",
                     host.find(':') == std::string::npos ? host : "[" + host + "]", port_);
}

void SimServer::run() {
  // Set before stopping_ is read, while stop() sets stopping_ before reading running_. So at least
  // one side sees the other: either run() skips listening, or stop() waits until there is a
  // listener to stop.
  running_ = true;
  if (!stopping_) impl_->http.listen_after_bind();
  running_ = false;
}

void SimServer::stop() {
  stopping_ = true;
  // The server may be between bind() and listening; a stop then would be lost.
  while (running_ && !impl_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->http.stop();
}

Expected<int> SimServer::start() {
  auto port = bind();
  if (!port) return port;
  // The two waits below let the thread begin and then let httplib listen, so clients can connect
  // as soon as the port is returned. The second also ends if run() returns early.
  thread_ = std::thread([this] { run(); });
  while (!running_ && !stopping_) std::this_thread::yield();
  while (running_ && !impl_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

}  // namespace kivo::sim
