/*
 * Tests the simulator over real sockets. The fixture builds a small dataset, starts a SimServer in
 * process on a free port and talks to it through an httplib client, so each fixture test has a
 * server of its own. Faults and the request log are reached through the /_sim/ control paths, not
 * through the C++ object. The last test spawns the built binary instead, reads its URL from a pipe
 * and stops it with a signal.
 */
#include <csignal>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim_server.h"

namespace kivo::sim {
namespace {

using nlohmann::json;

const httplib::Headers kAuth{{"Authorization", "Bearer test-key-42"}};

class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The options are positional: key, port 0 for a free one, 4 threads, no compression, a log of
    // 100 entries. Reordering the fields of ServerOptions would change their meaning here.
    server_ = std::make_unique<SimServer>(generateDataset(DatasetSize::Small, 1, *parseRfc3339("2024-01-01T00:00:00Z")),
                                          ServerOptions{"test-key-42", 0, 4, false, 100});
    // start() returns once the server is listening, so the client can connect at once without
    // retries.
    auto port = server_->start();
    ASSERT_TRUE(port.has_value()) << port.error();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
    client_->set_url_encode(false);  // send queries exactly as written, like the plugin's client
  }

  // Sends no Authorization header, because control paths are answered before the key check. A
  // method other than POST or DELETE goes out as GET, and the body is used for POST only.
  httplib::Result control(const std::string& method, const std::string& path, const std::string& body = "") {
    if (method == "POST") return client_->Post(path, body, "application/json");
    if (method == "DELETE") return client_->Delete(path);
    return client_->Get(path);
  }

  // Declared before client_, so it is destroyed after it: the client's connection closes before
  // the server stops and joins its thread.
  std::unique_ptr<SimServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ServerTest, ChecksTheApiKeyOnEveryEndpoint) {
  auto me = client_->Get("/api/v1/me", kAuth);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  EXPECT_TRUE(json::parse(me->body).contains("userId"));

  // Three ways to fail: no header, a wrong key, and the right key without the "Bearer " scheme.
  for (const httplib::Headers& h : {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer wrong"}},
                                    httplib::Headers{{"Authorization", "test-key-42"}}}) {
    // The unknown path must give 401 as well, since the key is checked before the route; only a
    // caller with the key gets to see the 404 below.
    for (const char* path : {"/api/v1/me", "/api/v1/assets", "/api/v1/nowhere"}) {
      auto r = client_->Get(path, h);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401) << path;
      EXPECT_TRUE(json::parse(r->body).contains("message"));
      EXPECT_EQ(r->body.find("test-key-42"), std::string::npos);
    }
  }
  EXPECT_EQ(client_->Get("/api/v1/nowhere", kAuth)->status, 404);
  // The path exists under GET, so another method gives 405, not 404.
  EXPECT_EQ(client_->Post("/api/v1/me", kAuth, "", "application/json")->status, 405);
}

TEST_F(ServerTest, FaultSwitchesMakeEndpointsMisbehave) {
  // Each call sends a new request, which matters below where faults count the requests they match.
  auto assets = [&] { return client_->Get("/api/v1/assets", kAuth); };
  // Clears the table first, so that one fault at a time is in force. A failing ASSERT here leaves
  // only the lambda, not the test.
  auto set = [&](const std::string& text) {
    ASSERT_EQ(control("DELETE", "/_sim/faults")->status, 200);
    auto r = control("POST", "/_sim/faults", json{{"fault", text}}.dump());
    ASSERT_EQ(r->status, 200) << r->body;
  };

  set("GET /api/v1/assets=status:503:down");
  EXPECT_EQ(assets()->status, 503);
  EXPECT_EQ(assets()->body, "down");
  EXPECT_EQ(client_->Get("/api/v2/runs", kAuth)->status, 200);  // other endpoints are untouched

  set("GET /api/v1/assets=message:quota exceeded");
  EXPECT_EQ(json::parse(assets()->body).at("message"), "quota exceeded");
  // The message is added to the normal reply: the three assets are still there.
  EXPECT_EQ(json::parse(assets()->body).at("assets").size(), 3u);

  set("GET /api/v1/assets=malformed");
  EXPECT_FALSE(json::accept(assets()->body));

  set("GET /api/v1/assets=truncate:10");
  EXPECT_EQ(assets()->status, 200);
  EXPECT_EQ(assets()->body.size(), 10u);

  set("GET /api/v1/assets=close");
  EXPECT_FALSE(assets());  // the body stops halfway and the connection drops

  // JSON form; the second matching request only.
  ASSERT_EQ(control("DELETE", "/_sim/faults")->status, 200);
  ASSERT_EQ(
      control(
          "POST", "/_sim/faults",
          R"({"method":"GET","path":"/api/v1/assets","status":500,"body":"{\"message\":\"boom\"}","after":1,"times":1})")
          ->status,
      200);
  // "after" 1 lets the first match through, "times" 1 spends the fault on the second, and the
  // third is normal again: 200, 500, 200.
  EXPECT_EQ(assets()->status, 200);
  EXPECT_EQ(assets()->status, 500);
  EXPECT_EQ(assets()->status, 200);

  EXPECT_EQ(control("POST", "/_sim/faults", json{{"fault", "GET /x=explode"}}.dump())->status, 400);
  ASSERT_EQ(control("DELETE", "/_sim/faults")->status, 200);
  EXPECT_EQ(assets()->status, 200);
}

TEST_F(ServerTest, LogsWhatTheClientSent) {
  ASSERT_EQ(control("DELETE", "/_sim/requests")->status, 200);
  httplib::Headers h = kAuth;
  h.emplace("User-Agent", "kivo-grafana-datasource/1.0.0 Grafana/10.4.1 (linux; amd64)");
  auto runs = client_->Get("/api/v2/runs?filter=name+%3D%3D+%27a%27&page_size=5", h);
  ASSERT_EQ(runs->status, 200) << runs->body;
  // The data endpoint refuses this body, yet the request is still logged, because the entry is
  // added before the handler runs.
  ASSERT_EQ(client_->Post("/api/v2/internal/data", h, "{\"queries\":[]}", "application/json")->status, 400);

  const json log = json::parse(control("GET", "/_sim/requests?path=/api/v2/runs")->body).at("requests");
  ASSERT_EQ(log.size(), 1u);
  const json& r = log[0];
  EXPECT_EQ(r.at("method"), "GET");
  EXPECT_EQ(r.at("query"), "filter=name+%3D%3D+%27a%27&page_size=5");
  // The raw query above keeps its escapes, while the parameters are decoded: "+" becomes a blank,
  // %3D%3D becomes "==" and %27 a quote. Each name maps to a list of values.
  EXPECT_EQ(r.at("params"), (json{{"filter", {"name == 'a'"}}, {"page_size", {"5"}}}));
  EXPECT_EQ(r.at("headers").at("User-Agent"), "kivo-grafana-datasource/1.0.0 Grafana/10.4.1 (linux; amd64)");
  EXPECT_FALSE(r.at("headers").contains("Authorization"));
  EXPECT_TRUE(r.at("authorized"));
  EXPECT_EQ(r.dump().find("test-key-42"), std::string::npos);

  const json all = json::parse(control("GET", "/_sim/requests")->body).at("requests");
  // Exactly two, because the control requests themselves are not logged. The order is by arrival,
  // so the POST is second.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].at("body"), "{\"queries\":[]}");
}

// The binary as scripts use it: first stdout line is the URL; SIGTERM ends it cleanly.
TEST(SimBinaryTest, StartsServesAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the write end of the pipe; the read end is of use to the parent
  // alone.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string binary = KIVO_SIM_BINARY;
  std::vector<std::string> args{binary, "--port", "0", "--api-key", "binary-key"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged until the spawn;
  // the list must end with a null pointer.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its copy of the write end, or the read below would wait forever if
  // the child exited without printing a line.
  close(out[1]);

  std::string line;
  // Reading byte by byte stops right at the newline, and also at end of file, where the check on
  // the line then fails.
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;

  httplib::Client client(line);
  auto me = client.Get("/api/v1/me", {{"Authorization", "Bearer binary-key"}});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  // Reaps the child and fetches its status. WIFEXITED tells a normal exit from death by the
  // signal, which is what an unhandled SIGTERM would show.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kivo::sim
