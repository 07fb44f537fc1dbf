// kivo-sim-throughput: how many points per second the data endpoint serves.
// Starts an in-process kivo-sim on the large dataset (or uses --url), then
// has several client threads post data queries of ten channels each, following
// every page, for a fixed time. Counts points by their "timestamp" members.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "sim_server.h"

namespace {

using namespace kivo::sim;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Shared by the client threads, so the counters are atomic and need no lock. A request here is one
// page answered with status 200; anything else goes to failures and adds no points or bytes.
struct Totals {
  std::atomic<std::int64_t> requests{0}, points{0}, bytes{0}, failures{0};
};

// Scans the raw text instead of parsing the JSON, which keeps the client's own cost low while it
// measures the server. The step of 11 is the length of the key with its two quotes, so each search
// resumes just past the last match.
std::size_t countPoints(std::string_view body) {
  std::size_t n = 0;
  for (std::size_t at = body.find("\"timestamp\""); at != std::string_view::npos;
       at = body.find("\"timestamp\"", at + 11)) {
    ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, key = "throughput-key";
  long long rangeS = 600;
  int clients = 4, seconds = 5, serverThreads = 32;
  long long sampleMs = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--url")
      url = v;
    else if (a == "--api-key")
      key = v;
    else if (a == "--clients")
      clients = std::atoi(v.c_str());
    else if (a == "--seconds")
      seconds = std::atoi(v.c_str());
    else if (a == "--server-threads")
      serverThreads = std::atoi(v.c_str());
    else if (a == "--range-s")
      rangeS = std::atoll(v.c_str());
    else if (a == "--sample-ms")
      sampleMs = std::atoll(v.c_str());
    else {
      std::cerr << "usage: kivo-sim-throughput [--url URL --api-key KEY] [--clients N] [--seconds S]\n"
                   "       [--server-threads N] [--range-s SECONDS] [--sample-ms MS]\n";
      return 2;
    }
  }

  // Stays null when --url is given, and the report then shows 0 server threads. Declared at this
  // level so that an in-process server outlives the client threads.
  std::unique_ptr<SimServer> server;
  if (url.empty()) {
    server = std::make_unique<SimServer>(generateDataset(DatasetSize::Large, 1, *parseRfc3339(kDefaultEpoch)),
                                         ServerOptions{key, 0, static_cast<std::size_t>(serverThreads), false, 0});
    auto port = server->start();
    if (!port) {
      std::cerr << port.error() << "\n";
      return 1;
    }
    url = server->baseUrl();
  }
  const httplib::Headers auth{{"Authorization", "Bearer " + key}};

  httplib::Client lister(url);
  auto listed = lister.Get("/api/v3/channels?page_size=1400", auth);
  if (!listed || listed->status != 200) {
    std::cerr << "cannot list channels\n";
    return 1;
  }
  std::vector<std::string> ids;
  const json channels = json::parse(listed->body);
  for (const json& c : channels.at("channels")) ids.push_back(c.at("channelId"));
  // The workers pick channels modulo ids.size(), so an empty list would divide by zero.
  if (ids.empty()) {
    std::cerr << "no channels to query\n";
    return 1;
  }

  const Nanos from = *parseRfc3339("2024-01-02T00:00:00Z");
  const auto start = Clock::now();
  // Tested only between page chains. A chain begun before the deadline is followed to its end, so
  // a run can last longer than the requested seconds.
  const auto deadline = start + std::chrono::seconds(seconds);
  Totals totals;
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    // t is copied because the loop changes it while threads start; the rest is captured by
    // reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      httplib::Client client(url);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);  // as libcurl does; else Nagle holds back the POST body
      client.set_read_timeout(60);
      // Spreads the clients over the channels: threads 0, 1 and 2 begin at 0, 10 and 20. Each
      // chain moves on by ten and wraps, so with 25 ids a chain starting at 20 takes 20 to 24,
      // then 0 to 4.
      std::size_t next = static_cast<std::size_t>(t) * 10;
      while (Clock::now() < deadline) {
        json queries = json::array();
        for (int q = 0; q < 10; ++q) queries.push_back({{"channel", {{"channelId", ids[next++ % ids.size()]}}}});
        json body = {{"queries", queries},
                     {"startTime", formatRfc3339(from)},
                     {"endTime", formatRfc3339(from + rangeS * kNanosPerSecond)},
                     {"sampleMs", sampleMs},
                     {"pageSize", 10000}};
        while (true) {
          auto r = client.Post("/api/v2/internal/data", auth, body.dump(), "application/json");
          // A failure drops the rest of this chain but not the thread, which goes on with the next
          // ten channels.
          if (!r || r->status != 200) {
            ++totals.failures;
            break;
          }
          ++totals.requests;
          totals.points += static_cast<std::int64_t>(countPoints(r->body));
          totals.bytes += static_cast<std::int64_t>(r->body.size());
          // Searches from the end and skips the 17 characters of the matched text to reach the
          // token. A missing key, or fewer than 48 characters left, ends the chain; otherwise the
          // same query is posted again with the token added.
          const auto token = r->body.rfind("\"nextPageToken\":\"");
          const std::string next = token == std::string::npos ? "" : r->body.substr(token + 17, 48);
          if (next.size() != 48) break;
          body["pageToken"] = next;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Taken after the joins, so the rates divide by the time really spent, including chains that ran
  // past the deadline.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << fmt::format(
      "clients {} server threads {} range {} s sampleMs {}: {:.0f} requests/s, {:.2f} M points/s, {:.0f} MB/s, "
      "{:.1f} points/request, {} failures\n",
      clients, server ? serverThreads : 0, rangeS, sampleMs, totals.requests / elapsed, totals.points / elapsed / 1e6,
      totals.bytes / elapsed / 1e6, totals.requests ? double(totals.points) / double(totals.requests) : 0.0,
      totals.failures.load());
  return 0;
}
