// Tests of the orvane-server program as a real process: its command line, its console, its
// files and its answers on the game port over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "server/roles_file.h"
#include "server/startup.h"
#include "server/tests/process_fixture.h"
#include "testing/fake_client.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// An upper bound for things that must happen. LoopbackSocket::receive, for one, returns as soon as
// a datagram is there, so a long limit costs a passing test nothing. Checks that something does
// not happen use 0ms or 300ms, since such a wait is spent in full on every good run.
constexpr auto WAIT = test::PROCESS_WAIT;

// Passes the arguments on unchanged and waits for nothing, unlike start_listening, so it also
// serves runs that should end at once. EXPECT_TRUE records a failed start but does not end the
// test; callers must check the pointer before they use it.
std::unique_ptr<ServerProcess> start_server(std::vector<std::string> args,
                                            std::optional<std::filesystem::path> dir = {}) {
  auto process = ServerProcess::start(ORVANE_SERVER_BIN, args, std::move(dir));
  EXPECT_TRUE(process) << (process ? "" : process.error());
  return process ? std::move(*process) : nullptr;
}

// A running server on a port the system chose, on loopback only.
using test::RunningServer;

RunningServer start_listening(std::vector<std::string> extra = {}, std::optional<std::filesystem::path> dir = {}) {
  return test::start_server(std::move(extra), std::move(dir));
}

// The fixed comment header of every roles file the server writes.
const std::string ROLES_HEADER =
    "# Orvane roles (A159): written by orvane-server when a role or ban changes, and read again when\n"
    "# someone (the launcher) changes this file. One line per player: \"Name\" = \"host\" | \"admin\" |\n"
    "# \"moderator\" | \"player\" | \"guest\" | \"banned\".\n";

// Binary mode keeps "\r\n" and odd bytes as given, and the stream is closed on return, so a server
// started next reads the full text. The file is emptied and filled in place; tests that change the
// roles file under a running server write "roles.tmp" and rename it instead.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// No value means the file could not be opened, which is not the same as an empty file, "". Tests
// compare the result directly with the expected text, so a missing file fails the comparison.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::stringstream text;
  // For an empty file this insertion sets the fail bit of `text`, but str() still returns "",
  // which is the right answer.
  text << in.rdbuf();
  return text.str();
}

// Stops the server with "quit" and checks the orderly end.
void quit_and_expect_stopped(ServerProcess& process, const std::string& input = "quit\n") {
  // An ASSERT in a helper returns from the helper only. The calling test is marked as failed but
  // goes on with its next line.
  ASSERT_TRUE(process.write_input(input));
  // The "] " is the end of the time stamp that opens a console line, as in "[    0.123] stopped",
  // so the word is looked for right behind the stamp.
  auto stopped = process.wait_for_line("] stopped", WAIT);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(process.wait_exit(WAIT), 0);
}

// A UDP socket on 127.0.0.1 for sending queries to the server.
class LoopbackSocket {
 public:
  LoopbackSocket() {
    // Close-on-exec keeps server processes started later from inheriting the descriptor, so
    // closing it here really frees the port.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves sin_port at 0, which lets the kernel choose a free port. Binding
    // in the constructor means port() has an answer before anything was sent.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~LoopbackSocket() { ::close(fd_); }
  // The object owns its descriptor and closes it once; a copy would close the same number a second
  // time, perhaps after it was given to another file.
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  std::uint16_t port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The kernel stores the port in network byte order. Without the conversion, port 40000
    // (0x9C40) would read as 16540 (0x409C) on a little-endian machine.
    return ntohs(addr.sin_port);
  }

  void send(std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }

  // The next datagram, or none when nothing comes within `timeout`.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    // A timeout of 0 only looks at what has already arrived, which suits checks that no reply
    // came. A timeout and a poll error both end as "no datagram".
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) {
      return std::nullopt;
    }
    // recv cuts a datagram to the buffer without an error, so a reply longer than 2048 bytes would
    // lose its tail here and fail in ReplyReader.
    std::vector<std::uint8_t> buffer(2048);
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  int fd_ = -1;
};

// Builds a query: the magic as it stands, then each number as four bytes, lowest first. "OZQ1"
// with {7} gives the eight bytes O Z Q 1 7 0 0 0. Shifting the value, not copying its memory,
// makes the bytes the same on every machine.
std::vector<std::uint8_t> query(std::string_view magic, std::initializer_list<std::uint32_t> numbers) {
  std::vector<std::uint8_t> bytes(magic.begin(), magic.end());
  for (std::uint32_t n : numbers) {
    for (int i = 0; i < 4; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
  }
  return bytes;
}

// Reads the fields of a reply in order.
struct ReplyReader {
  // Only a reference: the reply must outlive its reader, so it is kept in a variable of the test.
  const std::vector<std::uint8_t>& bytes;
  std::size_t at = 0;
  // Cleared by the first read past the end and never set again. Reads after that still return 0,
  // "" or other values, so a test can read on and let at_end() report the short reply.
  bool ok = true;

  // Reads `size` bytes, at most 8, lowest first: the bytes 61 00 (hex) are 97. When too few are
  // left it returns 0 and does not move `at`.
  std::uint64_t number(int size) {
    if (at + static_cast<std::size_t>(size) > bytes.size()) {
      ok = false;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
      // The byte is widened to 64 bits before the shift; as an int it would overflow from the
      // fourth byte on.
      value |= std::uint64_t{bytes[at++]} << (8 * i);
    }
    return value;
  }
  // A text is one length byte and then that many characters, so "rp" is 02 'r' 'p' and 255
  // characters are the most. If the length byte itself is missing, number() returns 0, the result
  // is empty and `ok` is false.
  std::string text() {
    auto length = static_cast<std::size_t>(number(1));
    if (at + length > bytes.size()) {
      ok = false;
      return {};
    }
    std::string value(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    return value;
  }
  std::string magic() {
    std::string value;
    for (int i = 0; i < 4; ++i) {
      value += static_cast<char>(number(1));
    }
    return value;
  }
  // True only if no read ran past the end and no byte is left over, so a field added to the reply
  // or removed from it fails the test even when the values before it match.
  bool at_end() const { return ok && at == bytes.size(); }
};

// One refused start: what is given to the program and what it must answer. No config_file means
// that no file is written, which differs from an empty one.
struct StartError {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> config_file;  // orvane-server.toml in the working folder
  std::string stderr_text;
  int exit_code;
};

TEST(ServerProgram, RefusesBadCommandLinesAndConfigurationsWithExactMessages) {
  const std::string usage(USAGE);
  const std::vector<StartError> cases{
      {"help", {"--help"}, std::nullopt, usage + "\n", 2},
      {"short help despite valid options", {"--port", "1", "-h"}, std::nullopt, usage + "\n", 2},
      {"unknown argument before help",
       {"--verbose", "--help"},
       std::nullopt,
       "unknown argument \"--verbose\"\n" + usage + "\n",
       2},
      {"config without value", {"--config"}, std::nullopt, "--config needs a value\n" + usage + "\n", 2},
      {"port out of range", {"--port", "70000"}, std::nullopt, "--port: \"70000\" is not a port\n", 2},
      {"bad pvp mode",
       {"--pvp", "sometimes"},
       std::nullopt,
       "--pvp: \"sometimes\" is not off, opt-in, on or teams\n",
       2},
      {"bad line in the default file",
       {},
       "# settings\n\nmax_players = 17\n",
       "orvane-server.toml line 3: max_players must be 1..16\n",
       2},
      {"configuration error before override error",
       {"--pvp", "x"},
       "Port = 1\n",
       "orvane-server.toml line 1: unknown key \"Port\"\n",
       2},
      {"missing config file",
       {"--config", "missing.toml"},
       std::nullopt,
       "can't read missing.toml: No such file or directory\n",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for every row, so the configuration file of one case can't be picked up by the
    // next.
    TempDir dir;
    ASSERT_TRUE(dir.ok()) << dir.error();
    if (c.config_file) {
      write_file(dir / "orvane-server.toml", *c.config_file);
    }
    auto process = start_server(c.args, dir.path());
    ASSERT_TRUE(process);
    // Waiting for the exit first makes the later checks final: an ended process can add nothing to
    // its output, so the read with 0ms below is enough.
    EXPECT_EQ(process->wait_exit(WAIT), c.exit_code);
    EXPECT_EQ(process->stderr_text(), c.stderr_text);
    EXPECT_EQ(process->read_line(0ms), std::nullopt) << "nothing on standard output";
    EXPECT_EQ(process->pending_output(), "");
  }
}

TEST(ServerProgram, NamedConfigFileErrorsUseTheUsualFileName) {
  TempDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  write_file(dir / "other.toml", "lobby = \"open\"\n");
  // The relative path is looked up in the working folder, and the message names orvane-server.toml
  // although the text came from other.toml.
  auto process = start_server({"--config", "other.toml"}, dir.path());
  ASSERT_TRUE(process);
  EXPECT_EQ(process->wait_exit(WAIT), 2);
  EXPECT_EQ(process->stderr_text(),
            "orvane-server.toml line 1: lobby: expected \"local\", \"private\" or \"public\", got \"open\"\n");
}

TEST(ServerProgram, ExitsWithOneWhenThePortIsInUse) {
  // Stays bound until the end of the test, so the port is certainly taken while the server starts.
  // The system chose it, so parallel runs don't collide over a fixed number.
  LoopbackSocket holder;
  std::string port = std::to_string(holder.port());
  auto process = start_server({"--port", port, "--bind", "127.0.0.1"});
  ASSERT_TRUE(process);
  // A port that can't be opened ends the program with 1; the refused command lines and
  // configurations end it with 2.
  EXPECT_EQ(process->wait_exit(WAIT), 1);
  EXPECT_EQ(process->stderr_text(), "can't listen on udp 127.0.0.1:" + port + ": Address already in use\n");
  EXPECT_EQ(process->read_line(0ms), std::nullopt);
}

TEST(ServerProgram, PrintsTheListeningLineWithTheChosenPortAndItsSettings) {
  TempDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  // Each setting shows up in the listening line: five players as "max 5 players", the 64
  // characters as "build check on". The password given as an argument below shows as "password
  // on".
  write_file(dir / "orvane-server.toml", "max_players = 5\nexe_sha256 = \"" + std::string(64, 'a') + "\"\n");
  auto running = start_listening({"--password", "pw"}, dir.path());
  ASSERT_TRUE(running.process);
  ASSERT_NE(running.port, 0);
  const std::string& line = running.process->lines().at(0);
  // The stamp "[    0.123] " is 12 characters: bracket, four spaces, one digit, point, three
  // digits, bracket, space. One digit before the point fits only times below ten seconds.
  EXPECT_TRUE(std::regex_match(line.substr(0, 12), std::regex(R"(\[ {4}\d\.\d{3}\] )"))) << line;
  EXPECT_EQ(line.substr(12), "orvane-server " + std::string(SERVER_VERSION) +
                                 " listening on udp 127.0.0.1:" + std::to_string(running.port) +
                                 " (proto 0, max 5 players, password on, build check on)");
  // The console watch runs in its own thread, named for the process list. It starts after the
  // listening line, so it may not be there yet.
  const auto has_stdin_thread = [&] {
    // With an error code, opening the folder does not throw when the process is already gone; the
    // loop then has nothing to visit and the answer is false.
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(running.process->pid()) + "/task", ec)) {
      // The kernel ends the name in "comm" with a line feed, so the comparison includes it. A
      // thread that ends during the listing only gives an unreadable file, which does not match.
      if (read_file(task.path() / "comm") == "stdin\n") return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + WAIT;
  while (!has_stdin_thread() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(has_stdin_thread());
  quit_and_expect_stopped(*running.process);
}

TEST(ServerProgram, QuitTypedBeforeTheLoopStartsStillStopsInOrder) {
  auto process = start_server({"--port", "0", "--bind", "127.0.0.1"});
  ASSERT_TRUE(process);
  // Sent without waiting for the listening line first, so the word may be there before the server
  // is ready to act on it. The server must still print that line, then stop in order and write its
  // players file.
  ASSERT_TRUE(process->write_line("quit"));
  EXPECT_TRUE(process->wait_listening(WAIT));
  EXPECT_TRUE(process->wait_for_line("] stopped", WAIT));
  EXPECT_EQ(process->wait_exit(WAIT), 0);
  EXPECT_EQ(read_file(process->dir() / "orvane-server-players.json"), "{\"players\":[]}\n");
}

TEST(ServerProgram, QuitStopsInOrderAndLeavesAnEmptyPlayersFile) {
  // Spaces, tabs and a carriage return around the word don't matter. Upper case and further words
  // do, as OtherLinesAndTheEndOfInputDoNotStopIt checks.
  for (std::string input : {"quit\n", "quit\r\n", "  quit \t\n"}) {
    SCOPED_TRACE(input);
    auto running = start_listening();
    ASSERT_TRUE(running.process);
    quit_and_expect_stopped(*running.process, input);
    EXPECT_EQ(read_file(running.process->dir() / "orvane-server-players.json"), "{\"players\":[]}\n");
    EXPECT_EQ(running.process->stderr_text(), "");
  }
}

// 16 MiB without a line end once cost the console thread 20 s of rescanning.
TEST(ServerProgram, QuitAfterAHugeLineStillStopsIt) {
  auto running = start_listening();
  ASSERT_TRUE(running.process);
  ASSERT_TRUE(running.process->write_input(std::string(16 << 20, 'x')));
  // The leading line feed ends the 16 MiB line; without it "quit" would be the tail of the x's and
  // not a line of its own.
  quit_and_expect_stopped(*running.process, "\nquit\n");
}

TEST(ServerProgram, OtherLinesAndTheEndOfInputDoNotStopIt) {
  auto running = start_listening();
  ASSERT_TRUE(running.process);
  // None of these is the command: two differ in case, one has a second word and the last is empty.
  ASSERT_TRUE(running.process->write_input("Quit\nQUIT\nquit now\n\n"));
  // The server must still answer after reading those lines.
  EXPECT_EQ(running.process->wait_exit(300ms), std::nullopt);
  LoopbackSocket asker;
  // A living process is not enough: an answer on the game port shows that the main loop still
  // runs.
  asker.send(running.port, query("OZQ1", {7}));
  EXPECT_TRUE(asker.receive(WAIT));
  quit_and_expect_stopped(*running.process);

  auto closed = start_listening();
  ASSERT_TRUE(closed.process);
  // Once its input is closed this server can't be sent "quit", so this half ends with the answered
  // query instead of an orderly stop.
  closed.process->close_input();
  EXPECT_EQ(closed.process->wait_exit(300ms), std::nullopt);
  LoopbackSocket asker2;
  asker2.send(closed.port, query("OZQ1", {8}));
  EXPECT_TRUE(asker2.receive(WAIT)) << "still serving after its input ended";
}

TEST(ServerProgram, AnswersInfoQueriesWithItsSelfDescription) {
  TempDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  write_file(dir / "orvane-server.toml",
             "name = \"Test Town\"\ndescription = \"a place\"\ntags = \"rp, , eu\"\n"
             "max_players = 8\nlobby = \"public\"\npvp = \"teams\"\nvoice = false\n");
  auto running = start_listening({"--password", "secret", "--ambient"}, dir.path());
  ASSERT_TRUE(running.process);

  LoopbackSocket asker;
  // The number comes back in the reply. Its four bytes all differ, so a swapped byte order would
  // be noticed.
  asker.send(running.port, query("OZQ1", {0xA1B2C3D4}));
  auto reply = asker.receive(WAIT);
  ASSERT_TRUE(reply);
  ReplyReader r{*reply};
  EXPECT_EQ(r.magic(), "OZI1");
  EXPECT_EQ(r.number(4), 0xA1B2C3D4u);
  EXPECT_EQ(r.text(), "Test Town");
  EXPECT_EQ(r.text(), "a place");
  // "rp, , eu" is split at the commas, the blanks are trimmed and the empty middle part is
  // dropped, which leaves two tags.
  ASSERT_EQ(r.number(1), 2u);
  EXPECT_EQ(r.text(), "rp");
  EXPECT_EQ(r.text(), "eu");
  EXPECT_EQ(r.number(1), 0u);   // players
  EXPECT_EQ(r.number(1), 8u);   // max players
  EXPECT_LT(r.number(4), 60u);  // uptime in seconds
  EXPECT_EQ(r.number(2), 0u);
  EXPECT_EQ(r.number(2), 1u);
  EXPECT_EQ(r.number(2), 97u);
  EXPECT_EQ(r.number(1), 2u);  // public lobby
  EXPECT_EQ(r.number(1), 1u);  // password
  EXPECT_EQ(r.number(1), 3u);  // teams
  EXPECT_EQ(r.number(1), 1u);  // ambient
  EXPECT_EQ(r.number(1), 0u);  // no names
  EXPECT_EQ(r.number(1), 0u);  // voice off
  EXPECT_TRUE(r.at_end());

  quit_and_expect_stopped(*running.process);
}

TEST(ServerProgram, AnswersFeedQueriesUnlessTheLobbyIsPrivate) {
  {
    auto running = start_listening();
    ASSERT_TRUE(running.process);
    LoopbackSocket asker;
    asker.send(running.port, query("OZF1", {42, 0}));
    auto reply = asker.receive(WAIT);
    ASSERT_TRUE(reply);
    // With no events yet the reply is nine bytes: the magic, the number 42 from the query in four
    // bytes and a count of 0.
    EXPECT_EQ(*reply, (std::vector<std::uint8_t>{'O', 'Z', 'G', '1', 42, 0, 0, 0, 0}));
    quit_and_expect_stopped(*running.process);
  }
  {
    TempDir dir;
    ASSERT_TRUE(dir.ok()) << dir.error();
    write_file(dir / "orvane-server.toml", "lobby = \"private\"\n");
    auto running = start_listening({}, dir.path());
    ASSERT_TRUE(running.process);
    LoopbackSocket asker;
    asker.send(running.port, query("OZF1", {1, 0}));
    // Sent after the feed query from the same socket, so that the first datagram to arrive tells:
    // if it is the info reply, no feed reply came before it.
    asker.send(running.port, query("OZQ1", {2}));
    auto info = asker.receive(WAIT);
    ASSERT_TRUE(info);
    EXPECT_EQ(std::string(info->begin(), info->begin() + 4), "OZI1");
    // A later info query from another socket is answered only after the pass that took the
    // feed query is over, so a feed reply would be waiting by then.
    LoopbackSocket second;
    // It has to be another socket, because a second info query from `asker` within the same second
    // would get no answer and prove nothing.
    second.send(running.port, query("OZQ1", {3}));
    ASSERT_TRUE(second.receive(WAIT));
    EXPECT_EQ(asker.receive(0ms), std::nullopt) << "a private lobby sends no feed";
    quit_and_expect_stopped(*running.process);
  }
}

TEST(ServerProgram, SecondInfoQueryFromTheSameAddressInOneSecondIsNotAnswered) {
  auto running = start_listening();
  ASSERT_TRUE(running.process);
  LoopbackSocket asker;
  asker.send(running.port, query("OZQ1", {1}));
  ASSERT_TRUE(asker.receive(WAIT));
  asker.send(running.port, query("OZQ1", {2}));
  // Sync through another asker: its answer comes after the repeat was looked at.
  LoopbackSocket other;
  other.send(running.port, query("OZQ1", {3}));
  ASSERT_TRUE(other.receive(WAIT));
  EXPECT_EQ(asker.receive(0ms), std::nullopt);
  quit_and_expect_stopped(*running.process);
}

TEST(ServerProgram, ReadsTheRolesFileAtStartAndAgainWhenItChanges) {
  TempDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  write_file(dir / "orvane-roles.toml", "\"Ann\" = \"admin\"\nno equals sign\n");
  auto running = start_listening({}, dir.path());
  ASSERT_TRUE(running.process);
  EXPECT_TRUE(running.process->wait_for_line("] orvane-roles.toml: skipped \"no equals sign\"", WAIT));
  EXPECT_TRUE(running.process->wait_for_line("] roles from ./orvane-roles.toml", WAIT));

  // Replaced whole, as a launcher would.
  write_file(dir / "roles.tmp", "\"Bob\" = \"owner\"\n\"Ann\" = \"banned\"\n");
  // A rename within one folder swaps the file in one step, so the server sees the old text or the
  // new one and never a half-written file.
  std::filesystem::rename(dir / "roles.tmp", dir / "orvane-roles.toml");
  // "owner" is not a role, so the line is skipped. The console shows the skipped text in quotes
  // with its own quotes escaped: "\"Bob\" = \"owner\"".
  EXPECT_TRUE(running.process->wait_for_line("] orvane-roles.toml: skipped \"\\\"Bob\\\" = \\\"owner\\\"\"", WAIT));
  EXPECT_TRUE(running.process->wait_for_line("] roles: orvane-roles.toml changed, read again", WAIT));

  // A change read from the file is not written back.
  quit_and_expect_stopped(*running.process);
  // A write by the server would show here: it would put the fixed header on top and drop the line
  // it had skipped.
  EXPECT_EQ(read_file(dir / "orvane-roles.toml"), "\"Bob\" = \"owner\"\n\"Ann\" = \"banned\"\n");
}

// Polls a file until its text satisfies `match`; the server rewrites it once a second.
bool file_becomes(const std::filesystem::path& path, const std::function<bool(const std::string&)>& match,
                  std::chrono::milliseconds timeout) {
  // The file is read before the clock is checked, so it is looked at least once even with a
  // timeout of 0. A file that is missing, or caught in the middle of a rewrite, counts as "not
  // yet" and is read again 20 ms later.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto text = read_file(path);
    if (text && match(*text)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Compares the whole text, final line feed included. Callers allow 3000ms, about three of the
// server's once-a-second writes.
bool file_is(const std::filesystem::path& path, const std::string& expected, std::chrono::milliseconds timeout) {
  return file_becomes(
      path, [&](const std::string& text) { return text == expected; }, timeout);
}

SocketAddr server_addr(std::uint16_t port) { return SocketAddr::v4({127, 0, 0, 1}, port); }

// A fake client joined to the running server over loopback.
ClientIdentity named(const std::string& name) {
  ClientIdentity identity;
  identity.name = name;
  return identity;
}

using test::join_as;

struct AnnAndBob {
  // The pointers own the clients, so a test must keep the returned pair for as long as the two are
  // to stay in the game.
  std::unique_ptr<FakeClient> ann, bob;
};

// Ann and Bob joined, in that order, once the server has printed Bob's join.
AnnAndBob join_ann_and_bob(ServerProcess& server, std::uint16_t port) {
  // Values in braces are evaluated from left to right, and join_as returns only after the server's
  // reply. So Ann is always #1 and Bob #2, which the expected console lines and players files rely
  // on.
  AnnAndBob players{join_as("Ann", port), join_as("Bob", port)};
  EXPECT_TRUE(server.wait_for_line("] join  #2 \"Bob\"", WAIT));
  return players;
}

// A player types a chat line (a command, here) and sends it at once.
void types(FakeClient& player, const std::string& text) {
  ASSERT_TRUE(player.queue_event(ChatLine{.from = 0, .text = text}));
  // The chat line is only queued above; sending an otherwise empty message takes it along now
  // instead of with some later packet.
  ASSERT_TRUE(player.send(Empty{}));
}

// The port by which the server knows this client, as printed in its join line. Only valid after
// connect(), since the socket and its address are used unchecked.
std::string client_port(const FakeClient& client) { return std::to_string(client.socket()->local_addr()->port()); }

// Waits for a Bye from the server and returns its reason.
std::optional<std::uint8_t> bye_reason(FakeClient& client) {
  auto bye = client.wait_for<Bye>(WAIT);
  // Two layers can be empty: the wait itself may have failed, or no Bye came in time. Both give no
  // value, which equals no reason a test expects.
  if (!bye || !*bye) {
    return std::nullopt;
  }
  return (*bye)->reason;
}

TEST(ServerProgram, PlayersJoinAndLeaveOverLoopback) {
  auto running = start_listening();
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  const auto players_file = server.dir() / "orvane-server-players.json";

  auto ann = join_as("Ann", running.port);
  EXPECT_TRUE(server.wait_for_line("] join  #1 \"Ann\" from 127.0.0.1:" + client_port(*ann), WAIT));
  auto bob = join_as("Bob", running.port);
  EXPECT_TRUE(server.wait_for_line("] join  #2 \"Bob\" from 127.0.0.1:" + client_port(*bob), WAIT));
  EXPECT_TRUE(file_is(players_file,
                      "{\"players\":[{\"id\":1,\"name\":\"Ann\",\"role\":\"player\"},"
                      "{\"id\":2,\"name\":\"Bob\",\"role\":\"player\"}]}\n",
                      3000ms));

  ASSERT_TRUE(ann->send(Bye{}));
  EXPECT_TRUE(server.wait_for_line("] leave #1 \"Ann\" (bye)", WAIT));
  EXPECT_TRUE(file_is(players_file, "{\"players\":[{\"id\":2,\"name\":\"Bob\",\"role\":\"player\"}]}\n", 3000ms));

  // The feed tells who came and went; the info names who is on.
  ASSERT_TRUE(bob->send_raw(query("OZF1", {5, 0})));
  auto feed = bob->receive_raw(WAIT);
  ASSERT_TRUE(feed && *feed);
  ReplyReader f{**feed};
  EXPECT_EQ(f.magic(), "OZG1");
  EXPECT_EQ(f.number(4), 5u);
  ASSERT_EQ(f.number(1), 3u);
  // The kind and text of each feed entry, oldest first: 1 for a join, 2 for a leave. The ids count
  // up from 1, hence i + 1 in the loop.
  const std::vector<std::pair<std::uint8_t, std::string>> expected{
      {1, "Ann joined"}, {1, "Bob joined"}, {2, "Ann left"}};
  for (std::uint32_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(f.number(4), i + 1);  // id
    EXPECT_LT(f.number(4), 60u);    // age in seconds
    EXPECT_EQ(f.number(1), expected[i].first);
    EXPECT_EQ(f.text(), expected[i].second);
  }
  EXPECT_TRUE(f.at_end());

  ASSERT_TRUE(bob->send_raw(query("OZQ1", {6})));
  auto info = bob->receive_raw(WAIT);
  ASSERT_TRUE(info && *info);
  ReplyReader r{**info};
  EXPECT_EQ(r.magic(), "OZI1");
  // The fields up to the player names are read only to get past them, and their sizes must add up.
  // The read of 6 bytes covers three two-byte numbers, and the read of 4 after it covers lobby,
  // password, pvp and ambient, one byte each.
  r.number(4);
  EXPECT_EQ(r.text(), "OrvaneMP server");
  r.text();
  for (auto tags = r.number(1); tags > 0; --tags) {
    r.text();
  }
  EXPECT_EQ(r.number(1), 1u);  // players
  r.number(1);
  r.number(4);
  r.number(6);
  r.number(4);
  ASSERT_EQ(r.number(1), 1u);
  EXPECT_EQ(r.text(), "Bob");

  // Stopping sends every joined player a Bye with reason 1 and empties the players file.
  quit_and_expect_stopped(server);
  // The server has exited by now; its Bye was sent before that and waits in the client's socket.
  EXPECT_EQ(bye_reason(*bob), 1);
  EXPECT_EQ(read_file(players_file), "{\"players\":[]}\n");
}

TEST(ServerProgram, RolesFileBanWrittenWhileRunningKicksTheJoinedPlayer) {
  auto running = start_listening();
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  auto [ann, bob] = join_ann_and_bob(server, running.port);

  // Written in lower case on purpose: the ban must hit the joined "Ann" and later refuse "ANN", so
  // names are matched without regard to case.
  write_file(server.dir() / "roles.tmp", "\"ann\" = \"banned\"\n");
  std::filesystem::rename(server.dir() / "roles.tmp", server.dir() / "orvane-roles.toml");
  // Within about a second: read again, Ann kicked with the banned reason, Bob stays.
  EXPECT_EQ(bye_reason(*ann), 3);
  EXPECT_TRUE(server.wait_for_line("] roles: orvane-roles.toml changed, read again", WAIT));
  EXPECT_TRUE(server.wait_for_line("] leave #1 \"Ann\" (banned)", WAIT));
  EXPECT_TRUE(file_is(server.dir() / "orvane-server-players.json",
                      "{\"players\":[{\"id\":2,\"name\":\"Bob\",\"role\":\"player\"}]}\n", 3000ms));

  // A banned name can't come back.
  FakeClient again(named("ANN"));
  ASSERT_TRUE(again.connect(server_addr(running.port)));
  auto refused = again.join(WAIT);
  ASSERT_TRUE(refused && *refused);
  ASSERT_TRUE(std::holds_alternative<Refuse>(**refused));
  EXPECT_EQ(std::get<Refuse>(**refused).text, "you are banned from this server");

  quit_and_expect_stopped(server);
}

TEST(ServerProgram, RoleChangedInTheServerIsWrittenToTheRolesFileAndNotReadBack) {
  TempDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  // Makes Ann the host, which gives her the right to use /role.
  write_file(dir / "orvane-server.toml", "host = \"Ann\"\n");
  auto running = start_listening({}, dir.path());
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  auto [ann, bob] = join_ann_and_bob(server, running.port);

  types(*ann, "/role Bob admin");
  // Only Bob is listed. Ann's host role comes from the configuration and is not copied into the
  // roles file.
  EXPECT_TRUE(file_is(dir / "orvane-roles.toml", ROLES_HEADER + "\"Bob\" = \"admin\"\n", 3000ms));
  EXPECT_TRUE(file_becomes(
      dir / "orvane-server-players.json",
      [](const std::string& text) {
        return text.find("{\"id\":2,\"name\":\"Bob\",\"role\":\"admin\"}") != std::string::npos;
      },
      3000ms));

  quit_and_expect_stopped(server);
  // The server watches the same file it writes, so its own write must not count as a change from
  // outside. The lines are searched after the stop, when none can follow.
  for (const auto& line : server.lines()) {
    EXPECT_EQ(line.find("changed, read again"), std::string::npos) << "read back its own write";
  }
}

TEST(ServerProgram, DeletingTheRolesFileKeepsTheRolesAndBansItGave) {
  TempDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  write_file(dir / "orvane-server.toml", "host = \"Ann\"\n");
  write_file(dir / "orvane-roles.toml", "\"Zed\" = \"banned\"\n");
  auto running = start_listening({}, dir.path());
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  // The file may go only after it was read; removed earlier, the ban would never have reached the
  // server and the test would check nothing.
  ASSERT_TRUE(server.wait_for_line("] roles from ", WAIT));
  std::filesystem::remove(dir / "orvane-roles.toml");

  // The next write comes from the server's own state, which still holds the ban.
  auto [ann, bob] = join_ann_and_bob(server, running.port);
  types(*ann, "/role Bob admin");
  // Both entries are there though the file was gone: Bob from the command, Zed from memory. Zed
  // keeps the spelling of the file, while a name that was only typed in a command is written in
  // lower case.
  EXPECT_TRUE(file_is(dir / "orvane-roles.toml", ROLES_HEADER + "\"Bob\" = \"admin\"\n\"Zed\" = \"banned\"\n", 3000ms));

  quit_and_expect_stopped(server);
}

TEST(ServerProgram, ConfigFolderOfTheFirstConfigHoldsTheFiles) {
  TempDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  std::filesystem::create_directory(dir / "first");
  std::filesystem::create_directory(dir / "second");
  write_file(dir / "first" / "a.toml", "max_players = 3\n");
  write_file(dir / "second" / "b.toml", "max_players = 4\n");
  // The two arguments share the work: the later file's setting wins, so the limit is 4 and not 3,
  // but the folder of the first one, "first", is where the server keeps its files.
  auto running = start_listening({"--config", "first/a.toml", "--config", "second/b.toml"}, dir.path());
  ASSERT_TRUE(running.process);
  EXPECT_NE(running.process->lines().at(0).find("max 4 players"), std::string::npos);
  quit_and_expect_stopped(*running.process);
  EXPECT_TRUE(std::filesystem::exists(dir / "first" / "orvane-server-players.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "orvane-server-players.json"));
}

// A ban given less than a second before "quit" never reached the once-a-second write.
TEST(ServerProgram, ABanGivenJustBeforeQuitSurvivesARestart) {
  TempDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  write_file(dir / "orvane-server.toml", "host = \"Ann\"\n");
  {
    auto running = start_listening({}, dir.path());
    ASSERT_TRUE(running.process);
    ServerProcess& server = *running.process;
    auto [ann, bob] = join_ann_and_bob(server, running.port);
    types(*ann, "/ban Bob");
    // This line proves that the ban is in force in the server's memory. The stop follows at once,
    // so the file has to be written on the way out.
    ASSERT_TRUE(server.wait_for_line("] leave #2 \"Bob\" (banned)", WAIT));
    quit_and_expect_stopped(server);
  }
  // Read once, without polling: the process has ended, so whatever it meant to save must be there.
  EXPECT_EQ(read_file(dir / "orvane-roles.toml"), ROLES_HEADER + "\"Bob\" = \"banned\"\n");

  auto again = start_listening({}, dir.path());
  ASSERT_TRUE(again.process);
  FakeClient bob(named("Bob"));
  ASSERT_TRUE(bob.connect(server_addr(again.port)));
  auto refused = bob.join(WAIT);
  ASSERT_TRUE(refused && *refused);
  ASSERT_TRUE(std::holds_alternative<Refuse>(**refused));
  EXPECT_EQ(std::get<Refuse>(**refused).text, "you are banned from this server");
  quit_and_expect_stopped(*again.process);
}

std::string all_lines(const ServerProcess& process) {
  std::string text;
  for (const auto& line : process.lines()) text += line + "\n";
  return text;
}

// A join under `name` is refused as banned.
void expect_banned(const std::string& name, std::uint16_t port) {
  FakeClient client(named(name));
  ASSERT_TRUE(client.connect(server_addr(port)));
  auto refused = client.join(WAIT);
  // Three things are checked in turn: the wait did not fail, a reply came, and that reply is a
  // Refuse and not a Welcome. Only then is its text read.
  ASSERT_TRUE(refused && *refused);
  ASSERT_TRUE(std::holds_alternative<Refuse>(**refused)) << name << " was let in";
  EXPECT_EQ(std::get<Refuse>(**refused).text, "you are banned from this server");
}

// Counts among the lines collected so far. Every caller stops the server first, since a count
// taken earlier could miss lines still to come.
std::size_t lines_containing(const ServerProcess& process, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(process.lines().begin(), process.lines().end(),
                                                [&](const std::string& line) { return line.contains(text); }));
}

// The roles file names a file in a folder that is not there yet, so no write can succeed, not
// even as root, until the test makes the folder: as on a full disk that gets space again. The
// folder comes while the server runs on, or just before it stops.
TEST(ServerProgram, ABanGivenWhileTheRolesFileCannotBeWrittenIsWrittenOnceItCan) {
  for (const bool until_stop : {false, true}) {
    SCOPED_TRACE(until_stop ? "writable at stop" : "writable while running");
    TempDir dir;
    ASSERT_TRUE(dir.ok()) << dir.error();
    write_file(dir / "orvane-server.toml", "host = \"Ann\"\n");
    std::filesystem::create_symlink("held/roles.toml", dir / "orvane-roles.toml");
    {
      auto running = start_listening({}, dir.path());
      ASSERT_TRUE(running.process);
      ServerProcess& server = *running.process;
      auto [ann, bob] = join_ann_and_bob(server, running.port);
      types(*ann, "/ban Bob");
      ASSERT_TRUE(server.wait_for_line("] can't write ./orvane-roles.toml: No such file or directory", WAIT))
          << all_lines(server);
      if (!until_stop) {
        // The players file lists Cy only at a later once-a-second step, which tried again.
        auto cy = join_as("Cy", running.port);
        ASSERT_TRUE(file_becomes(
            dir / "orvane-server-players.json", [](const std::string& text) { return text.contains("\"Cy\""); },
            3000ms));
        std::filesystem::create_directory(dir / "held");
        EXPECT_TRUE(file_is(dir / "held" / "roles.toml", ROLES_HEADER + "\"Bob\" = \"banned\"\n", 3000ms));
      } else {
        // Made right before "quit", which leaves the write at the stop to save the ban.
        std::filesystem::create_directory(dir / "held");
      }
      quit_and_expect_stopped(server);
      // Several attempts may have failed by now, but the console must mention it once, not once a
      // second.
      EXPECT_EQ(lines_containing(server, "can't write"), 1u) << all_lines(server);
    }
    EXPECT_EQ(read_file(dir / "held" / "roles.toml"), ROLES_HEADER + "\"Bob\" = \"banned\"\n");

    auto again = start_listening({}, dir.path());
    ASSERT_TRUE(again.process);
    expect_banned("Bob", again.port);
    quit_and_expect_stopped(*again.process);
  }
}

// Files saved by an ordinary Windows editor start with a byte order mark; two such roles files
// joined have one at the start of a later line too.
TEST(ServerProgram, RolesAndConfigurationFilesWithAByteOrderMarkApply) {
  TempDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  // EF BB BF is the byte order mark in UTF-8. A \x escape takes in every hex digit that follows,
  // so text beginning with 0-9 or a-f right after the mark would change the byte; 'm' and the
  // quotes below end it.
  write_file(dir / "orvane-server.toml", "\xEF\xBB\xBFmax_players = 3\r\n");
  write_file(dir / "orvane-roles.toml",
             "\xEF\xBB\xBF\"Trudy\" = \"banned\"\r\n\xEF\xBB\xBF\"Mallory\" = \"banned\"\r\n");
  auto running = start_listening({}, dir.path());
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  EXPECT_TRUE(server.lines().at(0).contains("max 3 players")) << server.lines().at(0);
  ASSERT_TRUE(server.wait_for_line("] roles from ./orvane-roles.toml", WAIT));
  expect_banned("Trudy", running.port);
  expect_banned("Mallory", running.port);
  quit_and_expect_stopped(server);
  EXPECT_EQ(lines_containing(server, "skipped"), 0u) << all_lines(server);
}

// A comment in a legacy encoding costs that line only; the operator's file, which the server
// could not read whole, is kept before the first rewrite.
TEST(ServerProgram, ARolesFileWithACommentThatIsNotUtf8AppliesAndIsKeptBeforeARewrite) {
  TempDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  // A lone E9 byte is an accented letter in Latin-1 but not valid UTF-8. The console shows it as
  // the replacement character U+FFFD.
  const std::string operators = "# Caf\xE9 regulars\n\"Ann\" = \"admin\"\n\"Mallory\" = \"banned\"\n";
  write_file(dir / "orvane-roles.toml", operators);
  auto running = start_listening({}, dir.path());
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  EXPECT_TRUE(server.wait_for_line("] orvane-roles.toml: skipped \"# Caf\uFFFD regulars\"", WAIT)) << all_lines(server);
  ASSERT_TRUE(server.wait_for_line("] roles from ./orvane-roles.toml", WAIT));
  expect_banned("Mallory", running.port);

  auto [ann, bob] = join_ann_and_bob(server, running.port);
  // No host is configured here, so Ann's right to give roles comes from her line in the roles
  // file. The command working shows that the lines after the unreadable one were applied.
  types(*ann, "/role Bob moderator");
  EXPECT_TRUE(file_is(dir / "orvane-roles.toml",
                      ROLES_HEADER + "\"Ann\" = \"admin\"\n\"Bob\" = \"moderator\"\n\"Mallory\" = \"banned\"\n",
                      3000ms));
  EXPECT_TRUE(server.wait_for_line(
      "] roles: ./orvane-roles.toml was not read whole, so it is kept as ./orvane-roles.toml.old", WAIT));
  // The kept file must match byte for byte. The rewrite above holds only the roles and the
  // server's own header, so the operator's comment survives nowhere else.
  EXPECT_EQ(read_file(dir / "orvane-roles.toml.old"), operators);
  quit_and_expect_stopped(server);
}

// Each rewrite after the operator added a line the server can't read keeps the operator's file
// under a name of its own, so both unreadable lines are still in a file.
TEST(ServerProgram, ASecondKeptRolesFileLeavesTheFirstAsItWas) {
  TempDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  write_file(dir / "orvane-server.toml", "host = \"Ann\"\n");
  // The EB byte makes the name unreadable, so this ban never becomes part of the server's state
  // and the first rewrite leaves it out.
  const std::string first = "\"Zo\xEB\" = \"banned\"\n";
  write_file(dir / "orvane-roles.toml", first);
  auto running = start_listening({}, dir.path());
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  ASSERT_TRUE(server.wait_for_line("] roles from ./orvane-roles.toml", WAIT));
  auto [ann, bob] = join_ann_and_bob(server, running.port);

  types(*ann, "/ban Eve");
  ASSERT_TRUE(server.wait_for_line(
      "] roles: ./orvane-roles.toml was not read whole, so it is kept as ./orvane-roles.toml.old", WAIT))
      << all_lines(server);
  // A name that never joined is written as its lower-case key.
  ASSERT_TRUE(file_is(dir / "orvane-roles.toml", ROLES_HEADER + "\"eve\" = \"banned\"\n", 3000ms));

  // The server's own last text with one unreadable line added, as an operator might edit it. The
  // file is again not read whole, so the next rewrite has to keep it too.
  const std::string second = ROLES_HEADER + "\"eve\" = \"banned\"\n\"Andr\xE9\" = \"banned\"\n";
  write_file(dir / "roles.tmp", second);
  std::filesystem::rename(dir / "roles.tmp", dir / "orvane-roles.toml");
  ASSERT_TRUE(server.wait_for_line("] roles: orvane-roles.toml changed, read again", WAIT)) << all_lines(server);

  types(*ann, "/ban Trudy");
  // The name ending in ".old" is taken by the first kept file, so this one gets ".old.2". Reusing
  // the name would destroy the only copy of the first unreadable line.
  ASSERT_TRUE(server.wait_for_line(
      "] roles: ./orvane-roles.toml was not read whole, so it is kept as ./orvane-roles.toml.old.2", WAIT))
      << all_lines(server);
  EXPECT_TRUE(
      file_is(dir / "orvane-roles.toml", ROLES_HEADER + "\"eve\" = \"banned\"\n\"trudy\" = \"banned\"\n", 3000ms));
  EXPECT_EQ(read_file(dir / "orvane-roles.toml.old"), first);
  EXPECT_EQ(read_file(dir / "orvane-roles.toml.old.2"), second);
  quit_and_expect_stopped(server);
}

// Megabytes of junk lines: a few console lines, each short, and the server goes on.
TEST(ServerProgram, ARolesFileOfJunkIsSaidInAFewShortLines) {
  TempDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  std::string junk = std::string(2 << 20, 'j') + "\n";
  std::size_t junk_lines = 1;
  // Fills the text up to 6 MiB, below the 8388608 bytes at which a roles file is refused unread.
  // The first line has 2097153 bytes with its line feed; 838861 short lines of 5 bytes follow, so
  // junk_lines ends at 838862.
  for (; junk.size() < (6 << 20); ++junk_lines) junk += "junk\n";
  write_file(dir / "orvane-roles.toml", junk + "\"Mallory\" = \"banned\"\n");
  auto running = start_listening({}, dir.path());
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  ASSERT_TRUE(server.wait_for_line("] roles from ./orvane-roles.toml", WAIT));
  expect_banned("Mallory", running.port);
  quit_and_expect_stopped(server);
  // The one extra line is the closing "skipped ... more lines", which also contains the text
  // searched for.
  EXPECT_EQ(lines_containing(server, "orvane-roles.toml: skipped"), SKIPPED_LINES_SHOWN + 1) << all_lines(server);
  const std::string more =
      "] orvane-roles.toml: skipped " + std::to_string(junk_lines - SKIPPED_LINES_SHOWN) + " more lines";
  EXPECT_EQ(lines_containing(server, more), 1u) << all_lines(server);
  // The 2 MiB line must be cut when it is shown. Twice the limit leaves room for the time stamp
  // and the words around the quoted part; the failure message is cut as well.
  for (const auto& line : server.lines()) EXPECT_LT(line.size(), 2 * SKIPPED_LINE_CHARS) << line.substr(0, 100);
}

// A service manager's stop (SIGTERM) and Ctrl+C (SIGINT) take the path of a typed "quit", also
// for a server without a console: every player gets a Bye and a ban given just before is kept.
TEST(ServerProgram, AStopSignalRightAfterABanStopsInOrderAndKeepsTheBan) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    TempDir dir;
    ASSERT_TRUE(dir.ok()) << dir.error();
    write_file(dir / "orvane-server.toml", "host = \"Ann\"\n");
    auto running = start_listening({}, dir.path());
    ASSERT_TRUE(running.process);
    ServerProcess& server = *running.process;
    server.close_input();
    auto [ann, bob] = join_ann_and_bob(server, running.port);
    types(*ann, "/ban Bob");
    ASSERT_TRUE(server.wait_for_line("] leave #2 \"Bob\" (banned)", WAIT));
    // Sent as soon as the ban is seen in the console, usually before the next once-a-second write,
    // so the stop itself must save it.
    ASSERT_EQ(::kill(server.pid(), signal), 0);
    EXPECT_TRUE(server.wait_for_line("] stopped", WAIT)) << all_lines(server);
    // An exit code of 0 shows that the signal was handled; its default action would have killed
    // the process without one.
    EXPECT_EQ(server.wait_exit(WAIT), 0);
    EXPECT_EQ(bye_reason(*ann), 1);
    EXPECT_EQ(read_file(dir / "orvane-roles.toml"), ROLES_HEADER + "\"Bob\" = \"banned\"\n");
    EXPECT_EQ(read_file(dir / "orvane-server-players.json"), "{\"players\":[]}\n");
  }
}

void make_fifo(const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }

// A sparse file: a gigabyte that costs no disk.
void make_huge_file(const std::filesystem::path& path) {
  // resize_file works only on an existing file, so an empty one is made first. The size of
  // 1073741824 bytes is far above the 8388608 the server accepts.
  std::ofstream(path).close();
  std::filesystem::resize_file(path, std::uintmax_t{1} << 30);
}

// A FIFO would block an ordinary open for ever and an endless file would eat the memory: the
// server says so in one line, keeps the roles it has and goes on. Each replacement follows the
// last within a few milliseconds, as a launcher's quick rewrites may.
TEST(ServerProgram, ARolesFileThatIsNoPlainFileOfSaneSizeIsSaidOnceAndChangesNothing) {
  TempDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  make_fifo(dir / "orvane-roles.toml");
  {
    auto running = start_listening({}, dir.path());
    ASSERT_TRUE(running.process);
    EXPECT_TRUE(running.process->wait_for_line("] can't read ./orvane-roles.toml: not a regular file", WAIT));
    quit_and_expect_stopped(*running.process);
  }

  std::filesystem::remove(dir / "orvane-roles.toml");  // writing into the FIFO would wait for a reader
  write_file(dir / "orvane-roles.toml", "\"Ann\" = \"admin\"\n");
  auto running = start_listening({}, dir.path());
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  ASSERT_TRUE(server.wait_for_line("] roles from ./orvane-roles.toml", WAIT));
  const struct {
    void (*make)(const std::filesystem::path&);
    std::string line;
  } replacements[] = {
      {make_fifo, "] can't read ./orvane-roles.toml: not a regular file"},
      {make_huge_file, "] can't read ./orvane-roles.toml: larger than 8388608 bytes"},
  };
  for (const auto& replacement : replacements) {
    SCOPED_TRACE(replacement.line);
    replacement.make(dir / "roles.tmp");
    // Made under another name and then renamed over the roles file, so the server never finds the
    // name missing or the big file still at length 0.
    std::filesystem::rename(dir / "roles.tmp", dir / "orvane-roles.toml");
    EXPECT_TRUE(server.wait_for_line(replacement.line, WAIT)) << all_lines(server);
  }
  // Still running, and Ann still an admin.
  auto ann = join_as("Ann", running.port);
  // Neither replacement could be read, so the admin role can only come from the roles read at the
  // start.
  EXPECT_TRUE(file_is(dir / "orvane-server-players.json",
                      "{\"players\":[{\"id\":1,\"name\":\"Ann\",\"role\":\"admin\"}]}\n", 3000ms));
  quit_and_expect_stopped(server);
  for (const auto& replacement : replacements) {
    EXPECT_EQ(std::count_if(server.lines().begin(), server.lines().end(),
                            [&](const std::string& line) { return line.ends_with(replacement.line.substr(2)); }),
              1)
        << all_lines(server);
  }
}

// A launcher may keep the roles file elsewhere, readable by the server's user alone.
TEST(ServerProgram, RewritingTheRolesFileKeepsItsModeAndItsLink) {
  TempDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  write_file(dir / "orvane-server.toml", "host = \"Ann\"\n");
  std::filesystem::create_directory(dir / "launcher");
  const auto real = dir / "launcher" / "roles.toml";
  write_file(real, "\"Zed\" = \"banned\"\n");
  const auto owner_only = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  std::filesystem::permissions(real, owner_only);
  std::filesystem::create_symlink("launcher/roles.toml", dir / "orvane-roles.toml");

  auto running = start_listening({}, dir.path());
  ASSERT_TRUE(running.process);
  ServerProcess& server = *running.process;
  auto [ann, bob] = join_ann_and_bob(server, running.port);
  types(*ann, "/role Bob admin");
  // Read at the link's target, so the new text must have been written through the link and not in
  // its place.
  EXPECT_TRUE(file_is(real, ROLES_HEADER + "\"Bob\" = \"admin\"\n\"Zed\" = \"banned\"\n", 3000ms));
  // symlink_status looks at the link itself, while status would follow it. A rewrite that renamed
  // a new file over the link would leave a plain file here.
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(dir / "orvane-roles.toml")));
  EXPECT_EQ(std::filesystem::status(real).permissions(), owner_only);
  quit_and_expect_stopped(server);
}

}  // namespace
}  // namespace orvane
