// The server-list heartbeat of the real server program against a local service that answers
// as the accounts service would: its console lines, the request it sends, and the key kept
// out of every console line and every command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "orvane/version.h"
#include "server/tests/process_fixture.h"
#include "testing/http_fixture.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

constexpr auto WAIT = test::PROCESS_WAIT;
const std::string KEY = "orv_process-Test_Key_42";
const std::string ACCEPTED_LINE =
    "list: heartbeat accepted (0 of 16 players); shown on the public list if listing is on in the Host page";

// A server folder whose configuration sends heartbeats to `url` with the key from `key_text`.
TempDir listed_folder(const std::string& url, const std::string& key_text) {
  TempDir dir;
  EXPECT_TRUE(dir.ok()) << dir.error();
  if (!dir.ok()) return dir;
  std::ofstream(dir / "orvane-server.toml") << "list_url = \"" << url << "\"\nlist_key_file = \"server.key\"\n";
  std::ofstream(dir / "server.key") << key_text;
  return dir;
}

// The console line that ends with `text` (after the stamp), read within the deadline.
std::optional<std::string> line_ending(ServerProcess& server, const std::string& text) {
  return server.wait_for_line([&](std::string_view line) { return line.ends_with("] " + text); }, WAIT);
}

void expect_key_nowhere(ServerProcess& server) {
  while (server.read_line(WAIT)) {
  }
  for (const auto& line : server.lines()) EXPECT_EQ(line.find(KEY), std::string::npos) << line;
  EXPECT_EQ(server.stderr_text().find(KEY), std::string::npos);
  EXPECT_EQ(server.pending_output().find(KEY), std::string::npos);
}

void quit(ServerProcess& server) {
  ASSERT_TRUE(server.write_line("quit"));
  EXPECT_TRUE(server.wait_for_line([](std::string_view line) { return line.ends_with("] stopped"); }, WAIT));
  EXPECT_EQ(server.wait_exit(WAIT), 0);
}

std::size_t count_ending(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t count = 0;
  for (const auto& line : lines) count += line.ends_with("] " + text);
  return count;
}

// A process that `parent` started: its arguments and its environment, one entry each.
struct ChildProcess {
  std::vector<std::string> args;
  std::vector<std::string> environment;
};

std::vector<std::string> nul_separated(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

std::vector<ChildProcess> children_of(pid_t parent) {
  std::vector<ChildProcess> result;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    ChildProcess child{nul_separated(entry.path() / "cmdline"), nul_separated(entry.path() / "environ")};
    // A child that ended while the list was read (a zombie, or its files already gone) shows
    // no command line: it runs nothing, so there is nothing of it to check.
    if (state == "Z" || child.args.empty()) continue;
    result.push_back(std::move(child));
  }
  return result;
}

TEST(HeartbeatProcess, AnAcceptedHeartbeatDescribesTheServerAndNeverShowsTheKey) {
  HttpFixture service([](const HttpRequest&) { return HttpResponse{200, {}, "{\"ok\":true}", false}; });
  const std::string url = service.url("/api/v1/servers/heartbeat");
  auto dir = listed_folder(url, KEY + "\n");
  test::RunningServer running = test::start_server({"--password", "pw"}, dir.path());
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  EXPECT_TRUE(line_ending(server, "list: sending heartbeats to " + url + " every 60 s (A163)"));
  EXPECT_TRUE(line_ending(server, ACCEPTED_LINE)) << server.stderr_text();

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/servers/heartbeat");
  EXPECT_EQ(header_value(requests[0], "Authorization"), "Server " + KEY);
  EXPECT_EQ(header_value(requests[0], "Content-Type"), "application/json");
  // The main loop has refreshed the description long before the first heartbeat 2 s in.
  EXPECT_EQ(
      nlohmann::json::parse(requests[0].body),
      (nlohmann::json{{"players", 0}, {"max_players", 16}, {"version", PROGRAM_VERSION}, {"has_password", true}}));
  quit(server);
  expect_key_nowhere(server);
}

TEST(HeartbeatProcess, AnswersOtherThanAcceptedPrintTheirLines) {
  struct Case {
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {401, "list: the accounts service refused the server key (wrong or revoked); heartbeats stopped"},
      {403, "list: the accounts service refused the server key (wrong or revoked); heartbeats stopped"},
      {429, "list: too many heartbeats; slowing down"},
      {503, "list: the accounts service answered 503 "},
  };
  for (const auto& c : cases) {
    HttpFixture service([&](const HttpRequest&) { return HttpResponse{c.status, {}, "no", false}; });
    auto dir = listed_folder(service.url("/beat"), KEY);
    test::RunningServer running = test::start_server({}, dir.path());
    ASSERT_TRUE(running.process);
    ServerProcess& server = *running.process;
    EXPECT_TRUE(line_ending(server, c.line)) << c.status;
    quit(server);
    EXPECT_EQ(count_ending(server.lines(), c.line), 1u) << c.status;
    EXPECT_EQ(service.requests().size(), 1u) << c.status;
    expect_key_nowhere(server);
  }
}

// A service that takes the request and never answers: the key is on no command line while
// curl waits, and "quit" does not wait for the request to end.
TEST(HeartbeatProcess, QuitDoesNotWaitOnAServiceThatNeverAnswers) {
  HttpFixture service([](const HttpRequest&) { return HttpResponse{200, {}, "", true}; });
  auto dir = listed_folder(service.url("/beat"), KEY);
  // The key comes from the environment here, which a started program would inherit.
  ASSERT_EQ(::setenv("ORVANE_LIST_KEY", KEY.c_str(), 1), 0);
  test::RunningServer running = test::start_server({}, dir.path());
  ::unsetenv("ORVANE_LIST_KEY");
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  ASSERT_TRUE(service.wait_for_requests(1, WAIT));

  auto children = children_of(server.pid());
  ASSERT_FALSE(children.empty()) << "no curl running";
  for (const ChildProcess& child : children) {
    ASSERT_FALSE(child.args.empty());
    EXPECT_TRUE(child.args[0] == "curl" || child.args[0].ends_with("/curl")) << child.args[0];
    EXPECT_NE(std::find(child.args.begin(), child.args.end(), "/dev/null"), child.args.end());
    for (const auto& arg : child.args) EXPECT_EQ(arg.find(KEY), std::string::npos) << arg;
    ASSERT_FALSE(child.environment.empty()) << "curl's environment could not be read";
    for (const auto& variable : child.environment) EXPECT_EQ(variable.find(KEY), std::string::npos) << variable;
  }

  // curl's own limit is 15 s, longer than the wait for the exit.
  quit(server);
  for (const auto& line : server.lines()) EXPECT_EQ(line.find("list: couldn't reach"), std::string::npos) << line;
  expect_key_nowhere(server);
}

TEST(HeartbeatProcess, KeyProblemsAtStartUpLeaveListingOffWithOneLine) {
  HttpFixture service([](const HttpRequest&) { return HttpResponse{}; });
  struct Case {
    std::string key_text;
    std::string key_file;  // as configured
    std::string line;
  };
  const std::vector<Case> cases = {
      {"\n" + KEY + "\n", "server.key",
       "list: the server key in server.key doesn't look like one (it starts with orv_); listing stays off"},
      {KEY, "missing.key", "list: can't read list_key_file missing.key: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto dir = listed_folder(service.url("/beat"), c.key_text);
    std::ofstream(dir / "orvane-server.toml")
        << "list_url = \"" << service.url("/beat") << "\"\nlist_key_file = \"" << c.key_file << "\"\n";
    test::RunningServer running = test::start_server({}, dir.path());
    ASSERT_TRUE(running.process);
    ServerProcess& server = *running.process;
    EXPECT_TRUE(line_ending(server, c.line)) << c.line;
    quit(server);
    std::size_t list_lines = 0;
    for (const auto& line : server.lines()) list_lines += line.find("] list: ") != std::string::npos;
    EXPECT_EQ(list_lines, 1u) << c.line;
    expect_key_nowhere(server);
  }
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace orvane
