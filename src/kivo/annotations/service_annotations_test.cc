/*
 * Runs annotation queries over HTTP against a fake service and checks both sides: the requests
 * sent and the response that comes back. AnnotationService joins the two: its query() points a
 * client at its own server, which numbers the requests from 0, records their parameters and
 * answers with the page the test supplies for that number. The tests steer the listing through the
 * page tokens. Failures and cancellations mostly strike the second request, when one page has
 * already been read and must not show in the answer.
 */
#include "kivo/annotations/service_annotations.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "grafana/log.h"
#include "kivo/annotations/annotations_test_support.h"
#include "tests/support/fake_service.h"
#include "tests/support/matchers.h"
#include "tests/support/plugin_context.h"

namespace kivo {
namespace {

using grafana::FieldType;
using nlohmann::json;
using testsupport::fieldNames;
using testsupport::instants;
using testsupport::TextIs;
using testsupport::texts;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMay1 = 1714521600 * kSecond;  // 2024-05-01T00:00:00Z
constexpr int64_t kDay = 86400 * kSecond;
constexpr grafana::TimeRange kRange{kMay1, kMay1 + kDay};

const std::vector<std::string> kFixedFields = {"time", "timeEnd",      "title",          "text",
                                               "tags", "annotationId", "annotationType", "state"};

// An empty endTime leaves the key out, which reads as no end time. Both times go in as given, so a
// test can pass one that does not parse.
json annotation(std::string id, std::string startTime, std::string endTime = "") {
  json a = {{"annotationId", std::move(id)}, {"name", "n"}, {"startTime", std::move(startTime)}};
  if (!endTime.empty()) a["endTime"] = std::move(endTime);
  return a;
}

// An empty token ends the list; any other makes the client ask for another page, up to its cap.
std::string page(std::vector<json> annotations, std::string token = "") {
  return json{{"annotations", std::move(annotations)}, {"nextPageToken", std::move(token)}}.dump();
}

// Answers request i with pageFor(i), or with a status and body when the
// page text starts with a status code and a blank ("500 boom"); records the
// decoded query parameters of every request.
class AnnotationService {
 public:
  using PageFor = std::function<std::string(int)>;
  // before runs once a request is recorded and before its answer is made, so a test can cancel or
  // stall a request that has certainly arrived.
  explicit AnnotationService(PageFor pageFor, std::function<void(int)> before = {})
      : pageFor_(std::move(pageFor)), before_(std::move(before)) {}

  std::vector<std::map<std::string, std::string>> params() const {
    std::lock_guard lock(mu_);
    return params_;
  }
  size_t requests() const { return params().size(); }
  const testsupport::FakeService& service() const { return service_; }

  grafana::DataResponse query(std::string filter = "", const base::Context& ctx = base::Context(),
                              grafana::TimeRange range = kRange) const {
    auto client = testsupport::newClient();
    queryModel model;
    model.AnnotationType = "annotationsQuery";
    model.AnnotationFilter = std::move(filter);
    grafana::DataQuery query;
    query.refId = "A";
    query.timeRange = range;
    return queryKivoAnnotations({ctx, *client, testsupport::pluginContextFor(service_.url())}, query, model);
  }

 private:
  // The lock covers only the recording: before_ may block, as in the deadline test, and params()
  // must not have to wait for it.
  void serve(const httplib::Request& req, httplib::Response& res, int i) {
    {
      std::lock_guard lock(mu_);
      auto& p = params_.emplace_back();
      for (const auto& [k, v] : req.params) p[k] = v;
    }
    if (before_) before_(i);
    std::string body = pageFor_(i);
    // "500 boom" gives status 500 and the body "boom". A JSON page starts with a brace, fails the
    // digit test and is sent whole.
    if (!body.empty() && body[0] >= '1' && body[0] <= '5' && body[3] == ' ') {
      res.status = std::stoi(body.substr(0, 3));
      body = body.substr(4);
    }
    res.set_content(body, "application/json");
  }

  // The handler uses the members from here on, so they must also outlive service_; destruction in
  // reverse order takes service_ down first.
  PageFor pageFor_;
  std::function<void(int)> before_;
  mutable std::mutex mu_;
  std::vector<std::map<std::string, std::string>> params_;
  testsupport::FakeService service_{[this](const httplib::Request& req, httplib::Response& res, int i) {
    serve(req, res, i);
  }};  // last: it serves as soon as it exists
};

TEST(ServiceAnnotations, OneRowPerAnnotationAcrossPages) {
  // n1 fills every column and n2 leaves the optional ones out. One annotation with a run and
  // assets is enough for the last two columns to appear, with empty texts in n2's row.
  json withRun = {{"annotationId", "n1"},
                  {"name", "Pressure alarm"},
                  {"description", "above \"high\""},
                  {"startTime", "2024-05-01T10:00:00Z"},
                  {"endTime", "2024-05-01T10:15:00.25+02:00"},
                  {"runId", "r1"},
                  {"annotationType", "ANNOTATION_TYPE_DATA_REVIEW"},
                  {"tags", {"a", "b"}},
                  {"state", "ANNOTATION_STATE_OPEN"},
                  {"assetIds", {"x1", "x2"}},
                  {"pending", true}};
  json runless = {{"annotationId", "n2"}, {"name", "Outage"}, {"startTime", "2024-05-01T12:00:00.000000001Z"}};
  AnnotationService service([&](int i) { return i == 0 ? page({withRun}, "p1") : page({runless}); });

  auto response = service.query();
  ASSERT_EQ(response.error, "");
  EXPECT_EQ(response.status, 0);
  ASSERT_EQ(response.frames.size(), 1u);
  const grafana::Frame& frame = response.frames[0];
  EXPECT_EQ(frame.name, "annotations");
  EXPECT_FALSE(frame.meta);
  auto names = kFixedFields;
  names.insert(names.end(), {"runId", "assetIds"});
  ASSERT_EQ(fieldNames(frame), names);
  for (const auto& f : frame.fields) {
    // The prefix matches exactly time and timeEnd. Only timeEnd may be null; other missing values
    // are empty texts.
    EXPECT_EQ(f.type(), f.name().starts_with("time") ? FieldType::Time : FieldType::String) << f.name();
    EXPECT_EQ(f.nullable(), f.name() == "timeEnd") << f.name();
    EXPECT_TRUE(f.labels().empty()) << f.name();
  }
  // The second start is one nanosecond past noon, which shows that no digit is lost on the way.
  EXPECT_EQ(instants(frame.fields[0]),
            (std::vector<std::optional<int64_t>>{kMay1 + 10 * 3600 * kSecond, kMay1 + 12 * 3600 * kSecond + 1}));
  // 10:15:00.25 at offset +02:00 is 08:15:00.25 UTC, hence 8 hours, 15 minutes and a quarter
  // second. It lies before the start time, and the frame carries it all the same.
  EXPECT_EQ(instants(frame.fields[1]),
            (std::vector<std::optional<int64_t>>{kMay1 + 8 * 3600 * kSecond + 15 * 60 * kSecond + kSecond / 4,
                                                 std::nullopt}));
  EXPECT_EQ(texts(frame.fields[2]), (std::vector<std::string>{"Pressure alarm", "Outage"}));
  EXPECT_EQ(texts(frame.fields[3]), (std::vector<std::string>{"above \"high\"", ""}));
  EXPECT_EQ(texts(frame.fields[4]), (std::vector<std::string>{"a, b", ""}));
  EXPECT_EQ(texts(frame.fields[5]), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(texts(frame.fields[6]), (std::vector<std::string>{"ANNOTATION_TYPE_DATA_REVIEW", ""}));
  EXPECT_EQ(texts(frame.fields[7]), (std::vector<std::string>{"ANNOTATION_STATE_OPEN", ""}));
  EXPECT_EQ(texts(frame.fields[8]), (std::vector<std::string>{"r1", ""}));
  EXPECT_EQ(texts(frame.fields[9]), (std::vector<std::string>{"x1, x2", ""}));

  const std::string filter =
      "start_time >= timestamp('2024-05-01T00:00:00Z') && start_time <= timestamp('2024-05-02T00:00:00Z')";
  // The first request has no page_token at all, rather than an empty one, and the second repeats
  // the filter and page size beside its token. Comparing whole maps also rules out further
  // parameters.
  EXPECT_EQ(service.params(), (std::vector<std::map<std::string, std::string>>{
                                  {{"filter", filter}, {"page_size", "1000"}},
                                  {{"filter", filter}, {"page_size", "1000"}, {"page_token", "p1"}}}));
}

// The filter text sent, and the frame of a range without annotations: the
// eight fixed fields only.
TEST(ServiceAnnotations, FilterTextAndAnEmptyRange) {
  struct Case {
    grafana::TimeRange range;
    std::string annotationFilter;
    std::string filter;
  };
  // Fractions are written without trailing zeros: half a second is .5, and 123456789 nanoseconds
  // are .123456789. That range ends before it starts, and its bounds are still sent as given.
  const Case cases[] = {
      {kRange, "",
       "start_time >= timestamp('2024-05-01T00:00:00Z') && start_time <= timestamp('2024-05-02T00:00:00Z')"},
      {{kMay1 + kSecond / 2, kMay1 + 123456789},
       "state == 'open'",
       "start_time >= timestamp('2024-05-01T00:00:00.5Z') && start_time <= timestamp('2024-05-01T00:00:00.123456789Z')"
       " && state == 'open'"},
      // Appended as written, so && binds the range to the first term only.
      {kRange, "tag == 'a' || tag == 'b'",
       "start_time >= timestamp('2024-05-01T00:00:00Z') && start_time <= timestamp('2024-05-02T00:00:00Z')"
       " && tag == 'a' || tag == 'b'"},
  };
  for (const auto& c : cases) {
    AnnotationService service([](int) { return page({}); });
    auto response = service.query(c.annotationFilter, base::Context(), c.range);
    ASSERT_EQ(response.error, "") << c.filter;
    ASSERT_EQ(service.requests(), 1u);
    EXPECT_EQ(service.params()[0].at("filter"), c.filter);
    ASSERT_EQ(response.frames.size(), 1u);
    EXPECT_EQ(fieldNames(response.frames[0]), kFixedFields);
    EXPECT_EQ(response.frames[0].fields[0].size(), 0u);
  }
}

// Ten pages at most; when the cap, not the service, ends the list, the user
// is told, on the frame and in the log.
TEST(ServiceAnnotations, PageCapIsReportedNotSilent) {
  struct Case {
    std::string name;
    int lastPage;  // the first page without a token
    size_t rows;
    bool notice;
  };
  // With one annotation to a page, rows and requests are the same number. The first two cases both
  // read pages 0 to 9 and differ only in whether page 9 carries a token, which alone decides the
  // notice.
  const Case cases[] = {
      {"cut by the cap", 100, 10, true},
      {"ends on the tenth page", 9, 10, false},
      {"ends on the third page", 2, 3, false},
  };
  for (const auto& c : cases) {
    AnnotationService service([&](int i) {
      return page({annotation(fmt::format("n{}", i), "2024-05-01T10:00:00Z")},
                  i == c.lastPage ? "" : fmt::format("t{}", i));
    });
    // The capture has to exist before the query runs, or it would miss the warning.
    grafana::ScopedLogCapture logs;
    auto response = service.query();
    ASSERT_EQ(response.error, "") << c.name;
    EXPECT_EQ(service.requests(), c.rows) << c.name;
    ASSERT_EQ(response.frames.size(), 1u);
    const grafana::Frame& frame = response.frames[0];
    EXPECT_EQ(frame.fields[0].size(), c.rows) << c.name;
    EXPECT_EQ(texts(frame.fields[5]).back(), fmt::format("n{}", c.rows - 1)) << c.name;

    std::vector<std::string> warnings;
    for (const auto& r : logs.records())
      if (r.level == grafana::LogLevel::Warn) warnings.push_back(r.message);
    if (!c.notice) {
      EXPECT_FALSE(frame.meta) << c.name;
      EXPECT_TRUE(warnings.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(frame.meta);
    ASSERT_EQ(frame.meta->notices.size(), 1u);
    EXPECT_EQ(frame.meta->notices[0].severity, grafana::NoticeSeverity::Warning);
    // 10000 is the page size times the page cap, 1000 times 10. The fake's pages hold one
    // annotation each, so it is not the row count here.
    EXPECT_THAT(frame.meta->notices[0].text, testing::StartsWith("Only the first 10000 annotations are shown"));
    EXPECT_EQ(warnings, std::vector<std::string>{frame.meta->notices[0].text});
  }
}

// A failure anywhere answers 400 with its stage's text and no frame: nothing
// of the pages read before a failing one.
TEST(ServiceAnnotations, FailuresAnswer400WithoutAFrame) {
  // The token forces a second request, so a good annotation has been read by the time a case
  // fails.
  const std::string good = page({annotation("n0", "2024-05-01T10:00:00Z")}, "t0");
  struct Case {
    std::string secondPage;
    std::string error;
  };
  // The first two cases fail while the frame is built, the others while the list is read, and the
  // prefix of the error tells which. n2 has a valid start time, so that only its end time can be
  // at fault.
  const Case cases[] = {
      {page({annotation("n1", "2024-05-01 10:00")}),
       "error generating Kivo annotations frame: error parsing start_time for annotation n1: parsing time "
       "\"2024-05-01 10:00\"..."},
      {page({annotation("n2", "2024-05-01T10:00:00Z", "soon")}),
       "error generating Kivo annotations frame: error parsing end_time for annotation n2: parsing time \"soon\"..."},
      {"500 boom", "error listing Kivo annotations: API error (status 500): boom"},
      {R"({"annotations":[{"annotationId":"n3"})", "error listing Kivo annotations: json unmarshal: ..."},
      {R"({"annotations":[{"tags":"a"}]})",
       "error listing Kivo annotations: json unmarshal: cannot unmarshal string into field "
       "listKivoAnnotationsResponse.annotations.tags of type []string"},
  };
  for (const auto& c : cases) {
    AnnotationService service([&](int i) { return i == 0 ? good : c.secondPage; });
    auto response = service.query();
    EXPECT_THAT(response.error, TextIs(c.error)) << c.secondPage;
    EXPECT_EQ(response.status, 400) << c.secondPage;
    EXPECT_TRUE(response.frames.empty()) << c.secondPage;
    // Two requests exactly: a failed page, the 500 included, is neither asked for again nor
    // followed by another.
    EXPECT_EQ(service.requests(), 2u) << c.secondPage;
  }
}

// Only the host's cancellation is 499; an expired deadline is a failure
// like any other.
TEST(ServiceAnnotations, CancellationIs499AndADeadline400) {
  // This page carries a token whenever it is sent, so the listing would run on to the page cap if
  // nothing stopped it.
  const std::string first = page({annotation("n0", "2024-05-01T10:00:00Z")}, "t0");
  {
    auto [ctx, cancel] = base::Context::withCancel(base::Context());
    AnnotationService service([&](int) { return first; },
                              [&, cancel = cancel](int i) {
                                if (i == 1) cancel();  // while the second page is on the wire
                              });
    auto response = service.query("", ctx);
    EXPECT_EQ(response.error, "request cancelled");
    EXPECT_EQ(response.status, 499);
    EXPECT_TRUE(response.frames.empty());
  }
  {
    auto [ctx, cancel] = base::Context::withCancel(base::Context());
    // Cancelled before the query starts, so no request may reach the service.
    cancel();
    AnnotationService service([&](int) { return first; });
    auto response = service.query("", ctx);
    EXPECT_EQ(response.status, 499);
    EXPECT_EQ(service.requests(), 0u);
  }
  {
    // The second answer is held back, so the deadline is what ends the listing. The first page has
    // to arrive within the 200 ms for the deadline to fall on the second.
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), std::chrono::milliseconds(200));
    // The lambda is an argument of service's own constructor, so it reaches the object through
    // self, which is set before the query sends its first request.
    AnnotationService* self = nullptr;
    AnnotationService service([&](int) { return first; },
                              [&](int i) {
                                if (i == 1) self->service().holdUntilReleased();
                              });
    self = &service;
    auto response = service.query("", ctx);
    // Called only once the answer is in, so it cannot turn the expired deadline into a
    // cancellation.
    cancel();
    EXPECT_THAT(response.error, TextIs("error listing Kivo annotations: error querying backend: ..."));
    EXPECT_THAT(response.error, testing::HasSubstr("deadline"));
    EXPECT_EQ(response.status, 400);
    EXPECT_TRUE(response.frames.empty());
  }
}

}  // namespace
}  // namespace kivo
