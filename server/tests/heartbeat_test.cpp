#include "server/heartbeat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/http_fixture.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using heartbeat_outcome::Accepted;
using heartbeat_outcome::Failed;
using heartbeat_outcome::KeyRefused;
using heartbeat_outcome::TooMany;

// Bound on waiting for a request or a future. The wait ends as soon as the event comes, so a
// passing test does not spend it.
constexpr auto WAIT = 20s;
// Holds both letter cases, digits, '-' and '_' after the prefix, so loading it also shows that
// these characters are accepted.
const std::string KEY = "orv_Secret-Key_123";

// A temporary folder to write key files and fake programs into.
class KeyFolder {
 public:
  // A constructor cannot use the ASSERT macros, which return; a folder that failed is reported
  // here and the test goes on.
  KeyFolder() { EXPECT_TRUE(dir_.ok()) << dir_.error(); }
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    // Binary mode keeps "\r\n" as given. The unnamed stream closes at the end of the statement, so
    // the file is complete before its path is returned.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// The expected error for a malformed key: it names where the key came from, the variable or the
// file path, and leaves out the text found there.
std::string doesnt_look(const std::string& source) {
  return "the server key in " + source + " doesn't look like one (it starts with orv_); listing stays off";
}

TEST(ListKey, ComesFromTheEnvironmentOrTheFirstLineOfTheKeyFile) {
  KeyFolder dir;
  // Blanks around the key and the carriage return must be trimmed, and the second line ignored.
  const std::string good = dir.write("good.key", "  " + KEY + " \r\nsecond line\n").string();
  // An empty first line is not skipped: the valid key below it must not be found.
  const std::string second_line = dir.write("second.key", "\n" + KEY + "\n").string();
  const std::string bare = dir.write("bare.key", "orv_abcd").string();
  const std::string empty = dir.write("empty.key", "").string();
  using Result = std::expected<std::optional<std::string>, std::string>;
  // A result has three shapes: an empty optional when no key is set, the key itself, or an error
  // text. A blank variable counts as not set, while a malformed one is an error even if the file
  // holds a good key.
  struct Case {
    const char* what;
    std::optional<std::string> env;
    std::string file;
    Result result;
  };
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, "", std::optional<std::string>{}},
      {"blank variable, no file", std::string(" \t "), "", std::optional<std::string>{}},
      {"blank variable falls back to the file", std::string("  "), good, std::optional<std::string>{KEY}},
      {"variable first", KEY, bare, std::optional<std::string>{KEY}},
      {"variable trimmed", " " + KEY + "\n", "", std::optional<std::string>{KEY}},
      // A bad variable is reported; the file is then not looked at.
      {"bad variable", std::string("orv_abc"), good, std::unexpected(doesnt_look("ORVANE_LIST_KEY"))},
      {"key on the second line", std::nullopt, second_line, std::unexpected(doesnt_look(second_line))},
      {"empty file", std::nullopt, empty, std::unexpected(doesnt_look(empty))},
      {"eight bytes", std::nullopt, bare, std::optional<std::string>{"orv_abcd"}},
      {"missing file", std::nullopt, (dir.path() / "nope.key").string(),
       std::unexpected("can't read list_key_file " + (dir.path() / "nope.key").string() +
                       ": No such file or directory")},
  };
  for (const auto& c : cases) EXPECT_EQ(load_list_key(c.env, c.file), c.result) << c.what;
}

// A key has 8 to 200 bytes, prefix included. "orv_" with 197 more makes 201 and is refused; with
// 196 it makes 200 and is accepted at the end of the test.
TEST(ListKey, RefusesWhatIsNotAKeyWithoutRepeatingIt) {
  const std::vector<std::string> bad = {
      "orv_abc",                       // 7 bytes
      "orv_" + std::string(197, 'k'),  // 201 bytes
      "orv_ab cd",                     // inner blank
      "xyz_abcdefgh",                  // another prefix
      "ORV_abcdefgh",                  // the prefix is lower case
      "orv_abcd.efg",                  // a character outside letters, digits, '-' and '_'
      "orv_abcdéfg",
  };
  for (const std::string& key : bad) {
    auto result = load_list_key(key, "");
    ASSERT_FALSE(result) << key;
    // Comparing the whole message also proves that the refused text is not quoted in it.
    EXPECT_EQ(result.error(), doesnt_look("ORVANE_LIST_KEY")) << key;
  }
  using Result = std::expected<std::optional<std::string>, std::string>;
  const std::string longest = "orv_" + std::string(196, 'k');
  EXPECT_EQ(load_list_key(longest, ""), Result(std::optional<std::string>{longest}));
}

// In the case of localhost:@remote, the text before '@' is user information and the host is
// remote, so a check of the address's first characters alone would wrongly take it for local. The
// quote in the other refused address must come out escaped in the line.
TEST(HeartbeatPlan, SaysWhyListingIsOffOrWhereHeartbeatsGo) {
  Config config;
  config.list_url = "https://list.example/beat";
  struct Case {
    const char* what;
    std::optional<std::string> env_url, env_key;
    // No line means there is nothing to tell the operator; no address means no heartbeats are
    // sent.
    std::optional<std::string> line, address;
  };
  const std::vector<Case> cases = {
      {"no key: nothing is said", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"the configured address", std::nullopt, KEY,
       "list: sending heartbeats to https://list.example/beat every 60 s (A163)", "https://list.example/beat"},
      {"an empty variable leaves the configured address", std::string(""), KEY,
       "list: sending heartbeats to https://list.example/beat every 60 s (A163)", "https://list.example/beat"},
      {"the variable wins", std::string("http://127.0.0.1:9/x"), KEY,
       "list: sending heartbeats to http://127.0.0.1:9/x every 60 s (A163)", "http://127.0.0.1:9/x"},
      {"plain http elsewhere is refused", std::string("http://list.example/\"x"), KEY,
       "list: ORVANE_LIST_URL \"http://list.example/\\\"x\" isn't an https:// address; listing off", std::nullopt},
      {"a local-looking address for another host is refused", std::string("http://localhost:@remote/"), KEY,
       "list: ORVANE_LIST_URL \"http://localhost:@remote/\" isn't an https:// address; listing off", std::nullopt},
      {"a bad key", std::nullopt, std::string("nope"), "list: " + doesnt_look("ORVANE_LIST_KEY"), std::nullopt},
  };
  for (const auto& c : cases) {
    HeartbeatPlan plan = plan_heartbeat(c.env_url, c.env_key, config);
    EXPECT_EQ(plan.line, c.line) << c.what;
    EXPECT_EQ(plan.address, c.address) << c.what;
    // Key and address come together or not at all: a refused address drops a good key too.
    EXPECT_EQ(plan.key.has_value(), c.address.has_value()) << c.what;
    EXPECT_EQ(plan.line.value_or("").find(KEY), std::string::npos) << c.what;
  }
  // With no variable and no configured address the built-in one is used; its scheme and path are
  // checked but not its host.
  Config defaults;
  HeartbeatPlan built_in = plan_heartbeat(std::nullopt, KEY, defaults);
  ASSERT_TRUE(built_in.address);
  EXPECT_TRUE(built_in.address->starts_with("https://"));
  EXPECT_TRUE(built_in.address->ends_with("/api/v1/servers/heartbeat"));
}

// Max players is raised to the player count, so 9 of 4 is sent as 9 of 9. The version loses
// blanks, quotes, backslashes and control characters before it is cut to 24: here 30 digits remain
// and the first 24 are kept.
TEST(HeartbeatBody, CarriesPlayersAtLeastAsManyMaxPlayersPrintableVersionAndPassword) {
  // Comparing text instead of parsed JSON also fixes the order of the fields and the lack of
  // blanks.
  EXPECT_EQ(heartbeat_body({}), R"({"players":0,"max_players":0,"version":"","has_password":false})");
  EXPECT_EQ(heartbeat_body({"0.1.97", 3, 16, true}),
            R"({"players":3,"max_players":16,"version":"0.1.97","has_password":true})");
  // The literal is split after \x01 because the digits that follow would otherwise be read as part
  // of the hex escape.
  auto body =
      nlohmann::json::parse(heartbeat_body({"1 2\"3\\4\x01"
                                            "56789012345678901234567890",
                                            9, 4, false}));
  EXPECT_EQ(body["players"], 9);
  EXPECT_EQ(body["max_players"], 9);  // never below players
  EXPECT_EQ(body["version"], "123456789012345678901234");
  EXPECT_EQ(body["has_password"], false);
}

// "-H @-" makes curl read further headers from standard input, which is how a key can be sent
// without being an argument. The reply body goes to /dev/null and "-w" prints the status, so
// standard output holds nothing but the status.
TEST(HeartbeatCurl, ArgumentsAreFixedAndHoldNoKey) {
  EXPECT_EQ(heartbeat_curl_arguments("{}", "https://x/beat", 15s),
            (std::vector<std::string>{"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "15", "-X", "POST",
                                      "-H", "@-", "-H", "Content-Type: application/json", "--data-binary", "{}",
                                      "https://x/beat"}));
}

// The output is trimmed and must then be one whole number in range; "2 00", "-200" and "70000" all
// count as status 0, meaning no HTTP answer. Statuses 200 to 299 are accepted and 300 already
// fails. The error text matters to Failed alone, so the one given with 403 is dropped.
TEST(HeartbeatOutcome, ComesFromTheStatusCurlPrintsAndItsErrors) {
  struct Case {
    std::string out, err;
    HeartbeatOutcome outcome;
  };
  // 250 bytes, to be cut to the 200 that a message may hold.
  const std::string long_error(250, 'e');
  // Byte escapes stand in literals of their own because "bad" consists of hex digits and would be
  // read into the escape. The bytes E2 82 begin a three-byte character and must give one
  // replacement character, not two.
  const std::vector<Case> cases = {
      {"200", "", Accepted{}},
      {" 204\n", "", Accepted{}},
      {"+299", "", Accepted{}},
      {"401", "", KeyRefused{}},
      {"403", "ignored", KeyRefused{}},
      {"429", "", TooMany{}},
      {"300", "", Failed{"", 300}},
      {"500", "  boom \n", Failed{"boom", 500}},
      {"000", "curl: (7) Failed to connect\n", Failed{"curl: (7) Failed to connect", 0}},
      {"", "", Failed{"", 0}},
      {"70000", "", Failed{"", 0}},
      {"-200", "", Failed{"", 0}},
      {"2 00", "", Failed{"", 0}},
      {"502", long_error, Failed{std::string(200, 'e'), 502}},
      {"502",
       "\xff"
       "bad",
       Failed{"\xEF\xBF\xBD"
              "bad",
              502}},
      // A character cut short is one replacement, as everywhere else bytes become text.
      {"502",
       "\xE2\x82"
       "bad",
       Failed{"\xEF\xBF\xBD"
              "bad",
              502}},
      // A key echoed back by anything on the way never reaches the console.
      {"400", "rejected header Authorization: Server " + KEY,
       Failed{"rejected header Authorization: Server [server key]", 400}},
  };
  // The key is passed in so that it can be found in the error text and replaced.
  for (const auto& c : cases) EXPECT_EQ(heartbeat_outcome_of(c.out, c.err, KEY), c.outcome) << c.out << " / " << c.err;
}

TEST(HeartbeatOutcome, LinesAndWaits) {
  // More players than the maximum: the console line shows both numbers as they are, 5 of 4,
  // although the body sent would raise the second.
  HeartbeatStatus sent{"0.1.97", 5, 4, false};
  struct Case {
    HeartbeatOutcome outcome;
    std::string line;
    // Empty means that no further heartbeat is sent.
    std::optional<std::chrono::seconds> wait;
  };
  // Failed has two wordings: a status other than 0 means the service answered, and 0 means it was
  // not reached. Either way the next try comes after the usual 60 s; only too many heartbeats
  // doubles the wait.
  const std::vector<Case> cases = {
      {Accepted{},
       "list: heartbeat accepted (5 of 4 players); shown on the public list if listing is on in the Host page", 60s},
      {KeyRefused{}, "list: the accounts service refused the server key (wrong or revoked); heartbeats stopped",
       std::nullopt},
      {TooMany{}, "list: too many heartbeats; slowing down", 120s},
      {Failed{"down", 503}, "list: the accounts service answered 503 down", 60s},
      {Failed{"curl: (6) no host", 0},
       "list: couldn't reach the accounts service (curl: (6) no host); trying again in a minute", 60s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heartbeat_line(c.outcome, sent), c.line);
    EXPECT_EQ(heartbeat_wait_after(c.outcome), c.wait) << c.line;
  }
}

// The loop on a virtual clock, posting with real curl to a local service that answers from a
// script: each request's virtual time shows the schedule.
struct ScriptedService {
  explicit ScriptedService(std::vector<int> statuses)
      : script(std::move(statuses)), fixture([this](const HttpRequest&) {
          // The handler answers while the test's own thread is inside the loop waiting for curl,
          // so it runs on another thread.
          std::lock_guard lock(mutex);
          // A request beyond the script gets 599 instead of a read past the end of the vector.
          int status = served < script.size() ? script[served] : 599;
          ++served;
          return HttpResponse{status, {}, "{}", false};
        }) {}
  std::mutex mutex;
  std::vector<int> script;
  std::size_t served = 0;
  // Declared last, so the handler's mutex, script and counter exist before the fixture can call it
  // and outlive the fixture on destruction.
  HttpFixture fixture;
};

TEST(HeartbeatLoop, FollowsTheScheduleReportsChangesAndStopsAfterARefusedKey) {
  // The final 200 must stay unused, because the loop has to end at the 401 before it.
  ScriptedService service({200, 200, 429, 429, 500, 503, 503, 401, 200});
  SharedHeartbeatStatus status;
  status.set({"0.1.97", 3, 2, true});
  std::chrono::seconds now{0};
  std::vector<std::chrono::seconds> sent_at;
  std::vector<std::string> lines;
  HeartbeatEnvironment environment;
  // Moves the virtual clock instead of sleeping; returning true tells the loop that no stop was
  // asked for.
  environment.wait = [&](std::chrono::seconds duration) {
    now += duration;
    return true;
  };
  environment.post = [&](const HeartbeatStatus& sent) {
    sent_at.push_back(now);
    return post_heartbeat(service.fixture.url("/api/v1/servers/heartbeat"), KEY, sent);
  };
  environment.log = [&](std::string_view line) { lines.emplace_back(line); };
  heartbeat_loop(environment, status);

  // 2 s first; 60 s after accepted and failed; 120 s after too many; nothing after 401.
  EXPECT_EQ(sent_at, (std::vector<std::chrono::seconds>{2s, 62s, 122s, 242s, 362s, 422s, 482s, 542s}));
  // Eight requests give five lines, since an outcome equal to the one before prints nothing. 500
  // and 503 differ by status, so both appear. Their lines end in a blank because curl reports no
  // error text for an HTTP status.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "list: heartbeat accepted (3 of 2 players); shown on the public list if listing is on in the Host page",
                "list: too many heartbeats; slowing down",
                "list: the accounts service answered 500 ",
                "list: the accounts service answered 503 ",
                "list: the accounts service refused the server key (wrong or revoked); heartbeats stopped",
            }));
  auto requests = service.fixture.requests();
  ASSERT_EQ(requests.size(), 8u);
  const HttpRequest& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/api/v1/servers/heartbeat");
  EXPECT_EQ(header_value(first, "Authorization"), "Server " + KEY);
  EXPECT_EQ(header_value(first, "Content-Type"), "application/json");
  auto body = nlohmann::json::parse(first.body);
  // The status was set to 3 of 2: the body carries 3 as the maximum while the line above keeps the
  // 2.
  EXPECT_EQ(body, nlohmann::json::parse(R"({"players":3,"max_players":3,"version":"0.1.97","has_password":true})"));
  for (const auto& line : lines) EXPECT_EQ(line.find(KEY), std::string::npos) << line;
}

// Outcomes are compared by message and status together: the second "a" is silent, "b" is new, and
// "b" with status 500 is new again. With the refused key that makes four lines from five outcomes.
TEST(HeartbeatLoop, ALastingFailurePrintsOneLineAndADifferentOneAnother) {
  std::vector<HeartbeatOutcome> script = {Failed{"a", 0}, Failed{"a", 0}, Failed{"b", 0}, Failed{"b", 500},
                                          KeyRefused{}};
  std::size_t next = 0;
  std::vector<std::string> lines;
  int waits = 0;
  SharedHeartbeatStatus status;
  // The hooks stand in the order wait, post, log. The cap on waits ends the loop even if a refused
  // key did not.
  HeartbeatEnvironment environment{[&](std::chrono::seconds) { return ++waits < 100; },
                                   [&](const HeartbeatStatus&) { return script.at(next++); },
                                   [&](std::string_view line) { lines.emplace_back(line); }};
  heartbeat_loop(environment, status);
  EXPECT_EQ(next, script.size());
  EXPECT_EQ(lines.size(), 4u);
  // A stop during a wait ends the loop without another request.
  next = 0;
  waits = 0;
  script = {Accepted{}, Accepted{}};
  // The first wait returns true and the second false, so one request is sent before the loop ends.
  HeartbeatEnvironment stopping{[&](std::chrono::seconds) { return ++waits < 2; },
                                [&](const HeartbeatStatus&) { return script.at(next++); }, [&](std::string_view) {}};
  heartbeat_loop(stopping, status);
  EXPECT_EQ(next, 1u);
}

TEST(HeartbeatPost, FailuresWithoutAnHttpStatusSayWhy) {
  HeartbeatStatus status{"0.1.97", 0, 16, false};
  // A port nobody listens on any more.
  std::string closed_url;
  {
    // The fixture lives just long enough to hand out a port; at the end of the block nothing
    // listens there.
    HttpFixture gone([](const HttpRequest&) { return HttpResponse{}; });
    closed_url = gone.url("/beat");
  }
  auto refused = post_heartbeat(closed_url, KEY, status);
  ASSERT_TRUE(std::holds_alternative<Failed>(refused));
  EXPECT_EQ(std::get<Failed>(refused).status, 0);
  // curl puts its exit code in brackets: 7 is a failed connection, and 28 below is a time-out.
  EXPECT_TRUE(std::get<Failed>(refused).message.starts_with("curl: (7)")) << std::get<Failed>(refused).message;

  HttpFixture hung([](const HttpRequest&) { return HttpResponse{200, {}, "", true}; });
  HeartbeatCurl short_limit;
  short_limit.max_time = 1s;
  auto timed_out = post_heartbeat(hung.url("/beat"), KEY, status, short_limit);
  ASSERT_TRUE(std::holds_alternative<Failed>(timed_out));
  EXPECT_EQ(std::get<Failed>(timed_out).status, 0);
  EXPECT_TRUE(std::get<Failed>(timed_out).message.starts_with("curl: (28)")) << std::get<Failed>(timed_out).message;

  HeartbeatCurl missing;
  // Here the program cannot be started at all, so the message comes from the system and not from
  // curl.
  missing.program = "/nonexistent/curl";
  EXPECT_EQ(post_heartbeat(hung.url("/beat"), KEY, status, missing),
            HeartbeatOutcome(Failed{"couldn't run curl: No such file or directory", 0}));
}

// A curl that outlives its own limit is killed at ours; a stop kills it at once.
TEST(HeartbeatPost, AHungCurlIsCutShortByTheHardLimitAndByAStop) {
  KeyFolder dir;
  // Stands in for a curl stuck before its own timer starts.
  auto stuck = dir.write("stuck-curl", "#!/bin/sh\nexec sleep 600\n");
  // Without the execute permission the script could not be started, and the test would meet a
  // different failure.
  std::filesystem::permissions(stuck, std::filesystem::perms::owner_all);
  HeartbeatCurl curl;
  curl.program = stuck.string();
  // The hard limit is curl's own limit plus the grace: 0 s + 1 s gives the 1 s in the message. The
  // script ignores its arguments, so nothing but the kill can end it in time.
  curl.max_time = 0s;
  curl.grace = 1s;
  EXPECT_EQ(post_heartbeat("https://x/beat", KEY, {}, curl), HeartbeatOutcome(Failed{"curl: no answer within 1 s", 0}));

  HttpFixture hung([](const HttpRequest&) { return HttpResponse{200, {}, "", true}; });
  HeartbeatStop stop;
  // Posting blocks, so it runs on another thread. The service and the stop are declared before the
  // future and outlive it.
  auto posted = std::async(std::launch::async, [&] { return post_heartbeat(hung.url("/beat"), KEY, {}, {}, &stop); });
  // Once the request has arrived curl is surely running, so the stop has to interrupt it and not
  // merely prevent its start.
  ASSERT_TRUE(hung.wait_for_requests(1, WAIT));
  stop.request();
  ASSERT_EQ(posted.wait_for(WAIT), std::future_status::ready);
  EXPECT_EQ(posted.get(), HeartbeatOutcome(Failed{"curl: stopped", 0}));
}

TEST(HeartbeatThread, DroppingItNeverWaitsOnAHungService) {
  HttpFixture hung([](const HttpRequest&) { return HttpResponse{200, {}, "", true}; });
  auto status = std::make_shared<SharedHeartbeatStatus>();
  auto thread = HeartbeatThread::start(hung.url("/beat"), KEY, status);
  ASSERT_TRUE(thread) << thread.error();
  ASSERT_TRUE(hung.wait_for_requests(1, WAIT));
  // The drop runs on another thread so that its duration can be bounded; called directly, a drop
  // that hung would hang the test with it.
  auto dropped = std::async(std::launch::async, [&] { thread->reset(); });
  EXPECT_EQ(dropped.wait_for(WAIT), std::future_status::ready) << "the stop waited on the request";
}

}  // namespace
}  // namespace orvane
