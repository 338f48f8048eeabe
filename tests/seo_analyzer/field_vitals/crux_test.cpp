// The Chrome UX Report query: answers mapped to outcomes, record reading, key encoding,
// and real requests against a fake API on 127.0.0.1 (body, key in the query only,
// transport failures without the key).
#include "seo_analyzer/field_vitals/crux.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "support/http_test_server.hpp"

namespace corvane::seo_analyzer::field_vitals {
namespace {

using nlohmann::json;

// Checks the path from an API answer to a CruxOutcome at three depths: status and body mapped
// directly, the helpers for records, dates, keys and bodies called with literal input, and a full
// fetch over loopback HTTP. describe flattens the outcome variant into one string, so the
// alternative and its text are compared in a single assertion. std::visit needs V to accept every
// alternative, so a new kind of outcome does not compile here until it gets a text. For Found the
// string carries the record's key alone, which is why metrics and dates are asserted in tests of
// their own.
std::string describe(const CruxOutcome& o) {
  struct V {
    std::string operator()(const crux::Found& f) const { return "Found " + f.record.key; }
    std::string operator()(const crux::NotFound&) const { return "NotFound"; }
    std::string operator()(const crux::RateLimited&) const { return "RateLimited"; }
    std::string operator()(const crux::Unauthorized& u) const { return "Unauthorized " + u.text; }
    std::string operator()(const crux::Failed& f) const { return "Failed " + f.text; }
  };
  return std::visit(V{}, o);
}

const CruxTarget kPage{Scope::url, "https://site.test/a"};

TEST(CruxQuery, AnswersToOutcomes) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* want;
  };
  // A known key-rejection reason outranks the status: 404 with SERVICE_DISABLED and 429 with
  // API_KEY_EXPIRED both expect Unauthorized, the latter found in the second detail after an empty
  // one. Reasons match by exact case, whereas the not-found wording in a 400 message matches in
  // any case. Without a message the text falls back to the status and its phrase, except for 400,
  // where it stays empty and leaves "Failed " with its trailing space.
  const Case kCases[] = {
      {"403_empty", 403, "", "Unauthorized 403 Forbidden"},
      {"401_message", 401, R"({"error":{"message":"bad key"}})", "Unauthorized bad key"},
      {"400_rejected_key", 400,
       R"({"error":{"message":"API key not valid.","details":[{"reason":"API_KEY_INVALID"}]}})",
       "Unauthorized API key not valid."},
      {"400_reason_case_matters", 400, R"({"error":{"message":"m","details":[{"reason":"api_key_invalid"}]}})",
       "Failed m"},
      {"400_not_found_capitals", 400, R"({"error":{"message":"chrome ux report data NOT FOUND"}})", "NotFound"},
      {"400_no_data", 400, R"({"error":{"message":"No Data for this url"}})", "NotFound"},
      {"400_other", 400, R"({"error":{"message":"Invalid form factor"}})", "Failed Invalid form factor"},
      {"400_without_message", 400, "", "Failed "},
      {"404", 404, "", "NotFound"},
      {"404_rejected_key", 404, R"({"error":{"details":[{"reason":"SERVICE_DISABLED"}]}})",
       "Unauthorized 404 Not Found"},
      {"429", 429, "", "RateLimited"},
      {"429_rejected_key", 429, R"({"error":{"message":"x","details":[{},{"reason":"API_KEY_EXPIRED"}]}})",
       "Unauthorized x"},
      {"500_empty", 500, "", "Failed 500 Internal Server Error"},
      {"599_unknown_phrase", 599, "", "Failed 599 <unknown status code>"},
      {"502_message", 502, R"({"error":{"message":"upstream"}})", "Failed upstream"},
      {"200_empty_object", 200, "{}", "Failed the response contained no usable record"},
      {"200_not_json", 200, "<html>", "Failed the response contained no usable record"},
      {"200_record", 200, R"({"record":{"key":{"url":"https://site.test/a/"}}})", "Found https://site.test/a/"},
      {"200_record_without_key", 200, R"({"record":{}})", "Found https://site.test/a"},
      {"200_reason_ignored", 200, R"({"record":{},"error":{"details":[{"reason":"API_KEY_INVALID"}]}})",
       "Found https://site.test/a"},
  };
  for (const auto& c : kCases) {
    // EXPECT_EQ does not end the loop, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(query_crux_record(c.status, c.body, kPage, FormFactor::all)), c.want);
  }
}

TEST(CruxQuery, RecordMembers) {
  // p75 arrives as a number or as text with blanks around it: "  175.5 " must read as 175.5. The
  // time to first byte is looked up under its experimental_ name, and its empty percentiles object
  // leaves the metric unset.
  const auto record = parse_crux_record(R"({"record":{
      "key":{"origin":"https://site.test","url":"https://site.test/a"},
      "metrics":{
        "largest_contentful_paint":{"percentiles":{"p75":2630}},
        "interaction_to_next_paint":{"percentiles":{"p75":"  175.5 "}},
        "cumulative_layout_shift":{"percentiles":{"p75":" 0.05 "}},
        "first_contentful_paint":{"percentiles":{"p75":"fast"}},
        "experimental_time_to_first_byte":{"percentiles":{}}},
      "collectionPeriod":{"firstDate":{"year":2026,"month":10,"day":7},"lastDate":{"year":2026,"month":11,"day":3}}}})",
                                        kPage, FormFactor::phone);
  ASSERT_TRUE(record);
  // The key object holds both members with "origin" first, and "url" still wins.
  EXPECT_EQ(record->key, "https://site.test/a");
  EXPECT_EQ(record->lcp_ms, 2630.0);
  EXPECT_EQ(record->inp_ms, 175.5);
  EXPECT_EQ(record->cls, 0.05);
  EXPECT_FALSE(record->fcp_ms) << "a p75 text that is no number";
  EXPECT_FALSE(record->ttfb_ms);
  EXPECT_EQ(record->period_first, "2026-10-07");
  EXPECT_EQ(record->period_last, "2026-11-03");
  // Scope and form factor are taken from the arguments; the JSON above has no member that states
  // either.
  EXPECT_EQ(record->scope, Scope::url);
  EXPECT_EQ(record->form_factor, FormFactor::phone);

  // "url" is taken even when it is not a string; then the target's value, not "origin".
  const auto odd_key = parse_crux_record(R"({"record":{"key":{"url":5,"origin":"https://o.test"}}})", kPage,
                                         FormFactor::all);
  ASSERT_TRUE(odd_key);
  EXPECT_EQ(odd_key->key, kPage.value);
  // The target's value differs from the answer's origin, so the assertion on the key shows which
  // of the two was used.
  const auto origin_key = parse_crux_record(R"({"record":{"key":{"origin":"https://o.test"}}})",
                                            CruxTarget{Scope::origin, "https://x.test"}, FormFactor::all);
  ASSERT_TRUE(origin_key);
  EXPECT_EQ(origin_key->key, "https://o.test");
  EXPECT_EQ(origin_key->scope, Scope::origin);
}

TEST(CruxQuery, PeriodDates) {
  struct Case {
    const char* name;
    const char* period;
    std::optional<std::string> want;
  };
  // Month 3 and day 7 are padded to "03" and "07", and year 26 to "0026". One bad part drops the
  // whole date: 7.0 is parsed as a floating-point number and refused although its value is whole,
  // as are -7 and the text "3".
  const Case kCases[] = {
      {"padded", R"({"d":{"year":2026,"month":3,"day":7}})", "2026-03-07"},
      {"short_year", R"({"d":{"year":26,"month":12,"day":31}})", "0026-12-31"},
      {"fraction_day", R"({"d":{"year":2026,"month":3,"day":7.0}})", std::nullopt},
      {"negative_day", R"({"d":{"year":2026,"month":3,"day":-7}})", std::nullopt},
      {"missing_day", R"({"d":{"year":2026,"month":3}})", std::nullopt},
      {"text_month", R"({"d":{"year":2026,"month":"3","day":7}})", std::nullopt},
      {"no_date", R"({})", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const json period = json::parse(c.period);
    EXPECT_EQ(period_date(&period, "d"), c.want);
  }
  // A null period is accepted and gives no date, the same result as an object that lacks the
  // member.
  EXPECT_EQ(period_date(nullptr, "d"), std::nullopt);
}

TEST(CruxQuery, KeyEncodingAndRequestBodies) {
  EXPECT_EQ(url_encode_component("AIza-._~09azAZ"), "AIza-._~09azAZ");
  // A space must become %20 and not "+", and the slash is escaped as well.
  EXPECT_EQ(url_encode_component("a b/c"), "a%20b%2Fc");
  // Encoding works on bytes: "é" is two bytes in UTF-8, C3 and A9, and so gives two escapes. Left
  // as they are, "+", "&" and "=" would change how the query string is split or decoded.
  EXPECT_EQ(url_encode_component("é+&="), "%C3%A9%2B%26%3D");
  // FormFactor::all is expressed by leaving formFactor out of the body, not by sending a value for
  // it.
  EXPECT_EQ(crux_request_body(kPage, FormFactor::all).dump(), R"({"url":"https://site.test/a"})");
  EXPECT_EQ(crux_request_body({Scope::origin, "https://site.test"}, FormFactor::phone).dump(),
            R"({"formFactor":"PHONE","origin":"https://site.test"})");
  EXPECT_EQ(crux_request_body(kPage, FormFactor::desktop)["formFactor"], "DESKTOP");
  EXPECT_EQ(crux_request_body(kPage, FormFactor::tablet)["formFactor"], "TABLET");
}

TEST(CruxFetch, RequestsAgainstALocalApi) {
  test::HttpTestServer api;
  // The handler runs on a server thread while the test body reads the list, so both sides take
  // this lock.
  std::mutex mutex;
  std::vector<std::string> seen;  // "PATH?QUERY CONTENT-TYPE BODY"
  api.server().Post("/v1/records:queryRecord", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      // get_param_value returns the decoded parameter. A key with a space and a slash that reads
      // back as "k y/z" therefore proves that the client escaped it properly.
      seen.push_back(req.path + "?key=" + req.get_param_value("key") + " " + req.get_header_value("Content-Type") +
                     " " + req.body);
    }
    // The requested URL in the body picks the answer, so one route serves both the success and the
    // 404 with an empty body.
    if (req.body.find("/missing") != std::string::npos) {
      res.status = 404;
      return;
    }
    res.set_content(R"({"record":{"key":{"url":"https://site.test/a"},"metrics":{)"
                    R"("cumulative_layout_shift":{"percentiles":{"p75":"0.31"}}}}})",
                    "application/json");
  });
  ASSERT_TRUE(api.start());
  const CruxClient client = new_crux_client("k y/z", api.url(""));
  EXPECT_EQ(client.endpoint, api.url("/v1/records:queryRecord"));

  const auto found = fetch_crux_record(client, kPage, FormFactor::phone);
  // Must be an ASSERT, since std::get below throws when the outcome holds another alternative;
  // describe then prints what came instead.
  ASSERT_TRUE(std::holds_alternative<crux::Found>(found)) << describe(found);
  EXPECT_EQ(std::get<crux::Found>(found).record.cls, 0.31);
  EXPECT_EQ(describe(fetch_crux_record(client, {Scope::url, "https://site.test/missing"}, FormFactor::all)),
            "NotFound");
  {
    std::lock_guard lock(mutex);
    // Comparing the whole list also fixes the order and the number of requests: a retry or an
    // extra call would add an entry and fail.
    const std::vector<std::string> want = {
        R"(/v1/records:queryRecord?key=k y/z application/json {"formFactor":"PHONE","url":"https://site.test/a"})",
        R"(/v1/records:queryRecord?key=k y/z application/json {"url":"https://site.test/missing"})"};
    EXPECT_EQ(seen, want);
  }

  // A refused connection: a failure text with the host and no trace of the key.
  int free_port = 0;
  {
    // Starting a real server yields a port that was usable a moment ago. Leaving the block
    // destroys the server, so nothing should be listening there when the client below connects.
    test::HttpTestServer gone;
    ASSERT_TRUE(gone.start());
    free_port = gone.port();
  }
  const CruxClient dead = new_crux_client("SECRET-KEY-123", "http://127.0.0.1:" + std::to_string(free_port));
  const auto failed = fetch_crux_record(dead, kPage, FormFactor::all);
  ASSERT_TRUE(std::holds_alternative<crux::Failed>(failed)) << describe(failed);
  const auto& text = std::get<crux::Failed>(failed).text;
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  // Looking for the parameter name as well catches a text that quotes the query string with the
  // key in an altered form.
  EXPECT_EQ(text.find("key="), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane::seo_analyzer::field_vitals
