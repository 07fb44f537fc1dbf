// kivo-sim: the simulated Kivo service. Prints its base URL as the first line
// on stdout, serves (on 127.0.0.1 unless --host says otherwise, over HTTPS
// with --tls-cert and --tls-key) until SIGTERM or SIGINT, then exits 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dataset_json.h"
#include "sim_server.h"

namespace {

using namespace kivo::sim;

constexpr const char* kUsage = R"(usage: kivo-sim --api-key KEY [options]
  --port PORT              port to listen on (default 0: any free port)
  --host ADDRESS           address to listen on (default 127.0.0.1); the control
                           API under /_sim/ needs no key, so keep it on a local one
  --tls-cert FILE          serve HTTPS with this PEM certificate (chain); needs --tls-key
  --tls-key FILE           the certificate's PEM private key
  --api-key KEY            the key clients must send as "Authorization: Bearer KEY"
  --dataset small|large|FILE
                           generated dataset, or one read from a JSON file as
                           written by --dump-dataset (default small)
  --seed N                 seed of the generated dataset (default 1)
  --epoch TIME|today       anchor of runs and annotations (default 2024-01-01T00:00:00Z;
                           today: midnight UTC, days back so the newest runs start today)
  --fault 'METHOD PATH=KIND[:ARG]'
                           fault switch, repeatable (see README.md)
  --threads N              HTTP worker threads (default 32)
  --compress               compress answers when the client accepts it
  --request-log N          requests kept for GET /_sim/requests (default 10000)
  --dump-dataset           print the dataset as JSON and exit
)";

// Returns the exit status for a wrong command line, so callers can write "return usage(...)". It
// is 2, while failures to load the dataset or to bind give 1. The text goes to stderr because
// stdout is kept for the base URL.
int usage(const std::string& message) {
  std::cerr << "kivo-sim: " << message << "\n" << kUsage;
  return 2;
}

// Accepts a decimal number only if it takes up the whole string: "12x" fails because parsing stops
// at the x. The empty string needs its own test, as strtoll stops at its end without an error.
// errno is cleared first because strtoll sets it on overflow but never resets it. `out` is
// overwritten even on failure.
bool integer(const std::string& s, long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(s.c_str(), &end, 10);
  return !s.empty() && *end == '\0' && errno == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string apiKey, datasetArg = "small", epochArg(kDefaultEpoch), host = "127.0.0.1", tlsCert, tlsKey;
  long long port = 0, seed = 1, threads = 32, logLimit = 10000;
  bool compress = false, dump = false;
  std::vector<std::string> faults;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument whatever it looks like, even one starting with "--", and moves the
    // loop index past it. It fails only at the end of the command line.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    auto number = [&](long long& out) {
      std::string v;
      return value(v) && integer(v, out);
    };
    std::string text;
    if (arg == "--port") {
      if (!number(port) || port < 0 || port > 65535) return usage("--port needs a port number");
    } else if (arg == "--host") {
      if (!value(host) || host.empty()) return usage("--host needs an address");
    } else if (arg == "--tls-cert") {
      if (!value(tlsCert) || tlsCert.empty()) return usage("--tls-cert needs a file");
    } else if (arg == "--tls-key") {
      if (!value(tlsKey) || tlsKey.empty()) return usage("--tls-key needs a file");
    } else if (arg == "--api-key") {
      if (!value(apiKey)) return usage("--api-key needs a value");
    } else if (arg == "--dataset") {
      if (!value(datasetArg)) return usage("--dataset needs a value");
    } else if (arg == "--seed") {
      if (!number(seed)) return usage("--seed needs an integer");
    } else if (arg == "--epoch") {
      // Kept as text for now; it is parsed only when a dataset is generated, not when one is read
      // from a file.
      if (!value(epochArg)) return usage("--epoch needs a time");
    } else if (arg == "--fault") {
      if (!value(text)) return usage("--fault needs a value");
      faults.push_back(text);
    } else if (arg == "--threads") {
      if (!number(threads) || threads < 1) return usage("--threads needs a positive integer");
    } else if (arg == "--request-log") {
      if (!number(logLimit) || logLimit < 0) return usage("--request-log needs a count");
    } else if (arg == "--compress") {
      compress = true;
    } else if (arg == "--dump-dataset") {
      dump = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      return usage("unknown argument " + arg);
    }
  }
  // A dump serves nothing, so it needs no key.
  if (apiKey.empty() && !dump) return usage("--api-key is required");
  // True when exactly one of the two is given; both or neither pass.
  if (tlsCert.empty() != tlsKey.empty()) return usage("--tls-cert and --tls-key go together");

  Dataset dataset;
  // These two words are taken before any file name, so a file called "small" has to be given as
  // "./small".
  if (datasetArg == "small" || datasetArg == "large") {
    const DatasetSize size = datasetArg == "small" ? DatasetSize::Small : DatasetSize::Large;
    Nanos epoch;
    if (epochArg == "today") {
      const Nanos now = static_cast<Nanos>(std::time(nullptr)) * kNanosPerSecond;
      const Nanos day = 86400 * kNanosPerSecond;
      // Rounds down to midnight UTC, then goes back two days for the small dataset and three for
      // the large one. At 15:00 on May 10 the small one is anchored at 00:00 on May 8.
      epoch = floorDiv(now, day) * day - (size == DatasetSize::Small ? 2 : 3) * day;
    } else if (auto t = parseRfc3339(epochArg)) {
      epoch = *t;
    } else {
      return usage("--epoch needs an RFC 3339 time or 'today'");
    }
    // A negative seed is allowed and wraps around: -1 becomes the largest 64-bit value.
    dataset = generateDataset(size, static_cast<std::uint64_t>(seed), epoch);
  } else {
    std::ifstream in(datasetArg, std::ios::binary);
    if (!in) {
      std::cerr << "kivo-sim: cannot read " << datasetArg << "\n";
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto loaded = loadDataset(text.str());
    if (!loaded) {
      std::cerr << "kivo-sim: " << loaded.error() << "\n";
      return 1;
    }
    dataset = std::move(*loaded);
  }
  if (dump) {
    std::cout << dumpDataset(dataset) << "\n";
    return 0;
  }

  // Signals go to the waiting thread below only; worker threads inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Has to come before any thread is started. From here on both signals stay pending instead of
  // ending the process, so one that arrives during startup is picked up once the waiter runs.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the client has closed then fails with an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  // Counted now because the dataset is moved into the server next.
  const std::size_t counts[] = {dataset.assets.size(), dataset.runs.size(), dataset.channels.size(),
                                dataset.annotations.size()};
  SimServer server(std::move(dataset),
                   ServerOptions{apiKey, static_cast<int>(port), static_cast<std::size_t>(threads), compress,
                                 static_cast<std::size_t>(logLimit), host, tlsCert, tlsKey});
  // Faults are set before the server is bound, so they already apply to the first request. A
  // malformed one counts as a usage error.
  for (const std::string& text : faults) {
    if (auto ok = server.faults().addText(text); !ok) return usage(ok.error());
  }
  // Comes before the URL is printed, since with port 0 the port is not known until the server is
  // bound.
  if (auto bound = server.bind(); !bound) {
    std::cerr << "kivo-sim: " << bound.error() << "\n";
    return 1;
  }
  std::cout << server.baseUrl() << std::endl;  // first line, flushed: scripts wait for it
  std::cerr << fmt::format("kivo-sim: serving {} assets, {} runs, {} channels, {} annotations at {}\n", counts[0],
                           counts[1], counts[2], counts[3], server.baseUrl());

  std::atomic<bool> done{false};
  std::thread waiter([&] {
    // Wakes every 100 ms to look at `done`. With an unlimited wait, the join below would hang if
    // run() returned without a signal.
    const timespec tick{0, 100'000'000};
    while (!done) {
      if (sigtimedwait(&signals, nullptr, &tick) > 0) {
        server.stop();
        return;
      }
    }
  });
  server.run();
  done = true;
  // The thread uses `server`, `signals` and `done` by reference, so it must end before they go out
  // of scope. Destroying an unjoined std::thread would also terminate the process.
  waiter.join();
  std::cerr << "kivo-sim: stopped\n";
  return 0;
}
