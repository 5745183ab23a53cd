// The rate-limit gate and Retry-After, with a clock the tests move.
#include "core/client/ratelimit.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/time.h"
#include "core/client/errors.h"
#include "core/client/retry_after.h"

namespace tarnwick::client {
namespace {

// A fixed starting instant, so every time in these tests is computed from it and not from the wall
// clock.
const base::Time kStart = base::Time(std::chrono::seconds(1'800'000'000));

TEST(ParseRetryAfter, SecondsAndTheThreeDateForms) {
  const base::Time now = kStart;
  auto in = [&](base::Duration d) { return base::FormatHTTPDate(now + d); };
  struct Case {
    std::string text;
    std::optional<base::Duration> want;
  };
  // Empty, blank, zero, negative, fractional and non-numeric values all give no wait. Seconds
  // above 2147483647 are clamped to it. A date gives its distance from now, and only a date in the
  // future counts.
  std::vector<Case> cases = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"7", std::chrono::seconds(7)},
      {" 7\t", std::chrono::seconds(7)},
      {"2147483647", std::chrono::seconds(2147483647)},
      {"2147483648", std::chrono::seconds(2147483647)},
      {"999999999999999999999999", std::chrono::seconds(2147483647)},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {in(std::chrono::seconds(90)), std::chrono::seconds(90)},
      {in(-std::chrono::seconds(5)), std::nullopt},
      {in(base::Duration::zero()), std::nullopt},
      // Dates long past.
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
  };
  // The obsolete forms, in the future.
  base::CivilTime c = base::ToCivil(now + std::chrono::seconds(30));
  // The weekday index starts at Sunday as 0, while the month is 1-based, hence the minus one
  // below.
  static const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The obsolete form with a full day name, dashes and a two-digit year.
  cases.push_back({fmt::format("{}, {:02}-{}-{:02} {:02}:{:02}:{:02} GMT", kDays[c.weekday], c.day, kMonths[c.month - 1],
                               c.year % 100, c.hour, c.minute, c.second),
                   std::chrono::seconds(30)});
  // The form with an abbreviated day, the day of month padded to width 2, and the year last.
  cases.push_back({fmt::format("{} {} {:2} {:02}:{:02}:{:02} {}", std::string(kDays[c.weekday]).substr(0, 3),
                               kMonths[c.month - 1], c.day, c.hour, c.minute, c.second, c.year),
                   std::chrono::seconds(30)});
  for (const Case& tc : cases) {
    EXPECT_EQ(parseRetryAfter(tc.text, now), tc.want) << '"' << tc.text << '"';
  }
}

TEST(HeldError, NamesHostAndRoundedWait) {
  struct Case {
    base::Duration wait;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {std::chrono::milliseconds(44'500), "h:8080 is rate limiting requests, holding for 45s"},
           {std::chrono::milliseconds(119'600), "h:8080 is rate limiting requests, holding for 2m0s"},
           {std::chrono::seconds(3600), "h:8080 is rate limiting requests, holding for 1h0m0s"},
       }) {
    base::Error e = NewHeldError("h:8080", kStart + c.wait, c.wait);
    EXPECT_EQ(e.Message(), c.want);
    EXPECT_TRUE(base::Is(e, ErrHeld));
    ASSERT_NE(base::As<HeldError>(base::Wrap(e, "fetching")), nullptr);
  }
  EXPECT_TRUE(base::Is(NewNotFoundError("npm", "left-pad"), ErrNotFound));
  EXPECT_EQ(NewNotFoundError("npm", "left-pad").Message(), "npm: package left-pad not found");
  EXPECT_EQ(NewNotFoundError("npm", "left-pad", "1.0.0").Message(), "npm: package left-pad version 1.0.0 not found");
}

// Answers from a script; a step may run a nested request through the gate
// first, standing in for a concurrent request whose answer lands earlier.
class scripted : public net::RoundTripper {
 public:
  // before runs inside RoundTrip after this step has been taken off the script, so a nested
  // request through the gate gets its answer before this outer one returns.
  struct Step {
    int status;
    std::string retry_after;
    std::function<void()> before;
  };
  std::deque<Step> steps;
  int sent = 0;
  base::Result<net::Response> RoundTrip(net::ClientRequest&) override {
    Step s = std::move(steps.front());
    steps.pop_front();
    ++sent;
    if (s.before) s.before();
    net::Response r;
    r.StatusCode = s.status;
    if (!s.retry_after.empty()) r.Header.Set("Retry-After", s.retry_after);
    r.Body = base::NewStringReader("");
    return r;
  }
};

// Replaces the gate's clock with the fixture's own time and records every hold and release it
// reports.
struct GateFixture {
  std::shared_ptr<scripted> up = std::make_shared<scripted>();
  std::shared_ptr<RateLimitGate> gate = NewRateLimitGate(up);
  base::Time now = kStart;
  std::vector<HoldEvent> holds;
  std::vector<std::string> releases;
  GateFixture() {
    gate->Now = [this] { return now; };
    gate->OnHold = [this](const HoldEvent& e) { holds.push_back(e); };
    gate->OnRelease = [this](const std::string& h) { releases.push_back(h); };
  }
  // The status of one request, or the error text.
  std::string send(int status, std::string retry_after = "", std::string url = "https://Registry.example:8443/x") {
    up->steps.push_back({status, std::move(retry_after), nullptr});
    net::ClientRequest req = net::NewClientRequest({}, "GET", url);
    auto resp = gate->RoundTrip(req);
    if (!resp) {
      // The gate refused without calling upstream, so the step queued for this request is removed
      // to keep the script in step with later sends.
      up->steps.pop_back();
      return resp.error().Message();
    }
    return std::to_string(resp->StatusCode);
  }
  base::Duration heldFor() {
    auto h = gate->Holds();
    // Holds are keyed by the lower-cased host and port, so any casing of the URL maps to the same
    // entry.
    auto it = h.find("registry.example:8443");
    return it == h.end() ? base::Duration::zero() : it->second - now;
  }
};

TEST(RateLimitGate, FallbackDoublesUntilAResponseReleases) {
  GateFixture f;
  EXPECT_EQ(f.send(429), "429");
  // A 429 with no Retry-After holds the host for a fallback of 60 seconds.
  EXPECT_EQ(f.heldFor(), std::chrono::seconds(60));
  EXPECT_EQ(f.send(200, "", "https://REGISTRY.example:8443/y"),
            "registry.example:8443 is rate limiting requests, holding for 1m0s");
  // The refused request never reached the upstream, so only the first request was sent.
  EXPECT_EQ(f.up->sent, 1);
  EXPECT_TRUE(f.gate->Held("https://registry.EXAMPLE:8443/z").error().Message().starts_with("registry.example:8443"));
  // An unheld host and a URL that does not parse are both let through.
  EXPECT_TRUE(f.gate->Held("https://other.example/z"));
  EXPECT_TRUE(f.gate->Held("http://[::1"));

  std::vector<int> steps;
  for (int i = 0; i < 6; ++i) {
    f.now += f.heldFor();
    EXPECT_EQ(f.send(429), "429");
    steps.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(f.heldFor()).count()));
  }
  // Each 429 that arrives as a hold ends doubles the fallback (60, 120, 240, 480), and the next
  // step, 960, is capped at 900 seconds.
  EXPECT_EQ(steps, (std::vector<int>{120, 240, 480, 900, 900, 900}));
  EXPECT_TRUE(f.releases.empty());

  f.now += f.heldFor();
  // A 200 after the hold expires releases the host, and the next 429 starts again at 60 seconds.
  // The eight holds are the first, the six doubling steps and this last one.
  EXPECT_EQ(f.send(200), "200");
  EXPECT_EQ(f.releases, (std::vector<std::string>{"registry.example:8443"}));
  EXPECT_TRUE(f.gate->Holds().empty());
  EXPECT_EQ(f.send(429), "429");
  EXPECT_EQ(f.heldFor(), std::chrono::seconds(60));
  EXPECT_EQ(f.holds.size(), 8u);
  EXPECT_FALSE(f.holds.back().FromHeader);
}

TEST(RateLimitGate, RetryAfterIsCappedAndNeverShortensAHold) {
  GateFixture f;
  // A slower request comes back with a short Retry-After after a faster one
  // was told to wait a day.
  f.up->steps.push_back({429, "10", [&] { EXPECT_EQ(f.send(429, "86400"), "429"); }});
  net::ClientRequest req = net::NewClientRequest({}, "GET", "https://registry.example:8443/slow");
  ASSERT_TRUE(f.gate->RoundTrip(req));
  // The nested 86400-second Retry-After is capped at one hour, and the outer 10-second one arrives
  // later without shortening it.
  EXPECT_EQ(f.heldFor(), std::chrono::hours(1));
  ASSERT_EQ(f.holds.size(), 2u);
  EXPECT_TRUE(f.holds[0].FromHeader);
  EXPECT_EQ(f.holds[0].RetryAfter, std::chrono::hours(1));
  EXPECT_EQ(f.holds[1].Until, kStart + std::chrono::hours(1));  // reported unchanged

  // A 200 that lands while the hold runs does not end it.
  GateFixture g;
  // The 200 returns while the nested 429's hold is still running, so no release is recorded.
  g.up->steps.push_back({200, "", [&] { EXPECT_EQ(g.send(429, "30"), "429"); }});
  net::ClientRequest r2 = net::NewClientRequest({}, "GET", "https://registry.example:8443/slow");
  ASSERT_TRUE(g.gate->RoundTrip(r2));
  EXPECT_EQ(g.heldFor(), std::chrono::seconds(30));
  EXPECT_TRUE(g.releases.empty());
}

TEST(RateLimitGate, ServiceUnavailableHoldsOnlyWithRetryAfter) {
  GateFixture f;
  // A 503 without Retry-After sets no hold.
  EXPECT_EQ(f.send(503), "503");
  EXPECT_TRUE(f.gate->Holds().empty());
  EXPECT_EQ(f.send(503, "when the moon is full"), "503");
  // A 503 whose Retry-After does not parse falls back to 60 seconds.
  EXPECT_EQ(f.heldFor(), std::chrono::seconds(60));
  f.now += std::chrono::seconds(60);
  EXPECT_EQ(f.send(503, "5"), "503");
  // A parsed Retry-After replaces the fallback, here with 5 seconds.
  EXPECT_EQ(f.heldFor(), std::chrono::seconds(5));
  f.now += std::chrono::seconds(5);
  EXPECT_EQ(f.send(503), "503");
  // By the end exactly one release has been reported in all.
  EXPECT_EQ(f.releases.size(), 1u);
}

}  // namespace
}  // namespace tarnwick::client
