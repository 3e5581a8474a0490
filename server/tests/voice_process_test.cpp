// The voice server in the real server program: start-up lines, the certificate as the
// openssl command reads it, reuse on the next start, voice off while the game runs on, voice on
// every bind value the game takes, an orderly quit with a live voice connection, a full server's
// players behind one address signing in together, players who get in while other addresses
// flood, and the console lines of a flood of failing handshakes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "orvane-base/process.h"
#include "orvane-net/bind_address.h"
#include "orvane-voice/voice_packet.h"
#include "server/tests/process_fixture.h"
#include "server/voice/certificate.h"
#include "server/voice/listener.h"
#include "testing/temp_dir.h"
#include "testing/voice_client.h"
#include "testing/voice_flood.h"
#include "testing/voice_game.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
// Every wait on the server, a client or a socket here is bounded by this one limit; the flood
// tests allow six times as long for a flood to build up.
constexpr auto WAIT = test::PROCESS_WAIT;

// What a successful start-up line tells: the port voice listens on and the certificate's SHA-256
// as 64 lower-case hex digits.
struct VoiceLine {
  std::uint16_t port = 0;
  std::string fingerprint;
};

// The start-up line of a running voice server.
std::optional<VoiceLine> voice_line(ServerProcess& process) {
  // The wait matches the prefix alone, so a "can't start" line ends it too. That line then fails
  // the full form below and is shown in the test's output, instead of the wait running out with no
  // explanation.
  auto line = process.wait_for_line("] voice: ", WAIT);
  if (!line) return std::nullopt;
  static const std::regex form(
      R"(\] voice: Mumble-protocol voice on tcp 127\.0\.0\.1:([0-9]+) \(range 20 m, certificate sha256 ([0-9a-f]{64})\) \(B150\)$)");
  std::smatch match;
  // The match points into the text of `line`, which therefore has to stay alive and unchanged
  // until the captures are copied out below.
  if (!std::regex_search(*line, match, form)) {
    ADD_FAILURE() << "voice line: " << *line;
    return std::nullopt;
  }
  return VoiceLine{static_cast<std::uint16_t>(std::stoi(match[1])), match[2]};
}

// A fresh folder whose configuration turns voice on and sets nothing else, so voice takes the
// game's port. Each test or case makes its own, so no certificate carries over between them.
struct VoiceFolder {
  VoiceFolder() {
    EXPECT_TRUE(dir.ok()) << dir.error();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a server started in the folder reads it.
    if (dir.ok()) std::ofstream(path / "orvane-server.toml") << "voice = true\n";
  }
  TempDir dir;
  // A reference into `dir`, which must stay declared above it: members are initialised in
  // declaration order.
  const std::filesystem::path& path = dir.path();
};

// Runs the openssl command with `args` and returns what it printed. A failed run is reported as a
// test failure without ending the test: the caller then gets whatever output there was, or an
// empty text if the command didn't run, and its own checks fail on that.
std::string openssl(const std::vector<std::string>& args) {
  ChildOptions options;
  options.argv = {"openssl"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto run = run_child(options, "", 10s, 1 << 16);
  EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->err : run.error());
  return run ? run->out : "";
}

// "AB:CD:..." as the openssl command prints a fingerprint.
std::string colon_upper(std::string_view hex) {
  std::string text;
  // Takes two digits a step, so `hex` must have an even length: "ab12" becomes "AB:12". The 64
  // digits that voice_line accepts meet this.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i != 0) text.push_back(':');
    text.push_back(static_cast<char>(std::toupper(hex[i])));
    text.push_back(static_cast<char>(std::toupper(hex[i + 1])));
  }
  return text;
}

// The first server makes the certificate and prints its fingerprint, the openssl command reads the
// files left behind, and a second server in the same folder must print the same fingerprint. A
// certificate made anew at each start would break the pin that clients are given.
TEST(VoiceProgram, MakesACertificateTheOpensslCommandReadsAndKeepsIt) {
  VoiceFolder folder;
  std::string fingerprint;
  {
    // This server lives in its own block, so it has exited and its object is gone before the files
    // are read and the second server starts in the folder.
    auto server = test::start_server({}, folder.path);
    ASSERT_TRUE(server.process);
    auto line = voice_line(*server.process);
    ASSERT_TRUE(line);
    // The folder's configuration names no voice port, which makes voice share the number that the
    // game got.
    EXPECT_EQ(line->port, server.port) << "voice listens on the port the game bound";
    EXPECT_TRUE(server.process->wait_for_line(
        "voice: no plugin loaded, so nobody can turn voice on (add plugins/voice)", WAIT));
    fingerprint = line->fingerprint;
    ASSERT_TRUE(server.process->write_line("quit"));
    EXPECT_EQ(server.process->wait_exit(WAIT), 0);
  }
  const std::string cert = (folder.path / "orvane-voice.cert.der").string();
  const std::string text =
      openssl({"x509", "-inform", "DER", "-in", cert, "-noout", "-text", "-fingerprint", "-sha256"});
  for (const char* expected :
       {"Signature Algorithm: ecdsa-with-SHA256", "NIST CURVE: P-256", "DNS:orvane-voice",
        "Not Before: Jan  1 00:00:00 1975 GMT", "Not After : Jan  1 00:00:00 4096 GMT", "Public-Key: (256 bit)"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
  }
  // Ties the start-up line to the file on disk: openssl computes the digest of the certificate by
  // itself, and it has to equal the one the server printed.
  EXPECT_NE(text.find("sha256 Fingerprint=" + colon_upper(fingerprint)), std::string::npos) << text;
  const std::string key =
      openssl({"pkey", "-inform", "DER", "-in", (folder.path / "orvane-voice.key.der").string(), "-noout", "-text"});
  EXPECT_NE(key.find("NIST CURVE: P-256"), std::string::npos) << "the key file holds a P-256 key";

  auto again = test::start_server({}, folder.path);
  ASSERT_TRUE(again.process);
  auto line = voice_line(*again.process);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->fingerprint, fingerprint);
  ASSERT_TRUE(again.process->write_line("quit"));
  EXPECT_EQ(again.process->wait_exit(WAIT), 0);
}

// A TCP port held by a listener of the test.
struct TakenPort {
  // Binds with port 0, so the kernel picks a free port, and getsockname then reads back which one
  // it was. The port stays taken for as long as this object lives.
  TakenPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Passed by value to bind but by address to getsockname, which writes the actual size back
    // into it.
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// Each case spoils one thing in a new folder before the server starts. The server must then say
// why voice is off, still let a player join, and quit with code 0.
TEST(VoiceProgram, VoiceThatCannotStartLeavesTheGameRunning) {
  // Declared outside the loop because the last case's lambda refers to it, and its port must be
  // held while that server starts.
  TakenPort taken;
  struct Case {
    const char* what;
    // Runs on the prepared folder before the server starts, so the server meets the fault during
    // start-up.
    std::function<void(const VoiceFolder&)> prepare;
    const char* error;
    bool on_taken_port;
  };
  // A FIFO in place of a file would hold start-up forever; a folder once threw out of it.
  const auto odd_file = [](std::string_view name, bool fifo) {
    // `name` and `fifo` are captured by value because the returned lambda is called after odd_file
    // has returned. The view stays valid only if the text behind it does, so pass a constant.
    return [name, fifo](const VoiceFolder& f) {
      EXPECT_TRUE(load_voice_certificate(f.path));
      const auto path = f.path / name;
      // mkfifo fails on a name that exists, so the name is freed first; remove is no error when
      // nothing is there.
      std::filesystem::remove(path);
      if (fifo) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        std::filesystem::create_directory(path);
      }
    };
  };
  // `error` is looked for anywhere in the voice line, so it may be a fragment such as the file
  // name and the cause. The last flag chooses which port number the line must name.
  const Case cases[] = {
      {"a FIFO as the certificate", odd_file(VOICE_CERT_FILE, true), "orvane-voice.cert.der: not a regular file",
       false},
      {"a FIFO as the key", odd_file(VOICE_KEY_FILE, true), "orvane-voice.key.der: not a regular file", false},
      {"a folder as the certificate", odd_file(VOICE_CERT_FILE, false), "orvane-voice.cert.der: not a regular file",
       false},
      {"a folder as the key", odd_file(VOICE_KEY_FILE, false), "orvane-voice.key.der: not a regular file", false},
      {"a key file that is no PKCS#8 key",
       [](const VoiceFolder& f) {
         EXPECT_TRUE(load_voice_certificate(f.path));
         std::ofstream(f.path / "orvane-voice.key.der") << "not a key";
       },
       ": the voice key is not a PKCS#8 key that loads", false},
      {"a voice port in use",
       [&](const VoiceFolder& f) {
         // Opening the stream empties the file, so "voice = true" has to be written again along
         // with the port.
         std::ofstream(f.path / "orvane-server.toml") << "voice = true\nvoice_port = " << taken.port << "\n";
       },
       ": Address already in use (os error 98); voice off", true},
  };
  for (const Case& c : cases) {
    VoiceFolder folder;
    c.prepare(folder);

    auto server = test::start_server({}, folder.path);
    ASSERT_TRUE(server.process) << c.what;
    auto line = server.process->wait_for_line("] voice: ", WAIT);
    ASSERT_TRUE(line) << c.what;
    // The message names the port voice tried: the held one in the last case, the game's own in the
    // others.
    const std::uint16_t voice_port = c.on_taken_port ? taken.port : server.port;
    // Three checks cover the line in parts: its start with the port, the cause somewhere within,
    // and "; voice off" at its end.
    EXPECT_NE(line->find("] voice: can't start on tcp port " + std::to_string(voice_port) + ": "), std::string::npos)
        << *line;
    EXPECT_NE(line->find(c.error), std::string::npos) << *line;
    EXPECT_TRUE(line->ends_with("; voice off")) << *line;
    // The join is the proof that the game survived: player #1 gets in although voice is off.
    auto client = test::join_as("Ann", server.port);
    EXPECT_TRUE(server.process->wait_for_line("join  #1 \"Ann\"", WAIT)) << c.what;
    ASSERT_TRUE(server.process->write_line("quit"));
    EXPECT_EQ(server.process->wait_exit(WAIT), 0) << c.what;
  }
}

// The connections are open and greeted but not signed in when the server is told to quit. It must
// exit with code 0, close each of them and write nothing to standard error.
TEST(VoiceProgram, QuitsInOrderWithLiveVoiceConnections) {
  VoiceFolder folder;
  auto server = test::start_server({}, folder.path);
  ASSERT_TRUE(server.process);
  auto line = voice_line(*server.process);
  ASSERT_TRUE(line);
  std::vector<std::unique_ptr<VoiceTestClient>> clients;
  for (int i = 0; i < 3; ++i) {
    auto client = VoiceTestClient::connect(SocketAddr::v4({127, 0, 0, 1}, line->port), WAIT);
    ASSERT_TRUE(client) << client.error();
    // The Version message shows that the server is already serving this connection; a finished TCP
    // connect alone could still be waiting in the accept queue.
    ASSERT_TRUE((*client)->next_of<mumble::Version>(WAIT));
    clients.push_back(std::move(*client));
  }
  ASSERT_TRUE(server.process->write_line("quit"));
  EXPECT_EQ(server.process->wait_exit(WAIT), 0) << server.process->stderr_text();
  for (auto& client : clients) EXPECT_TRUE(client->wait_closed(WAIT));
  EXPECT_EQ(server.process->stderr_text(), "");
}

// The first of the addresses `host` stands for at `port` that takes a voice connection.
std::expected<std::unique_ptr<VoiceTestClient>, std::string> connect_voice(const std::string& host,
                                                                           std::uint16_t port) {
  const auto addresses = resolve_bind_address(fmt::format("{}:{}", host, port), SocketKind::Tcp);
  if (!addresses) return std::unexpected(to_string(addresses.error()));
  // Collects why each address failed, so that a failure names all that were tried and not just the
  // last one.
  std::string errors;
  for (const SocketAddr& address : *addresses) {
    auto client = VoiceTestClient::connect(address, WAIT);
    if (client) return client;
    errors += address.to_string() + ": " + client.error() + "; ";
  }
  return std::unexpected(errors);
}

// Starts a server for each bind text, checks how the voice line shows the host, then connects to
// prove that voice really listens there.
TEST(VoiceProgram, ListensOnEveryBindValueTheGamePortTakes) {
  struct Case {
    const char* bind;
    const char* shown;  // the host in the listening line, as a "host:port" text reads it back
    const char* reach;  // where a client finds it
    bool ipv6;
  };
  // "::" is the wildcard address, which is something to listen on and not a destination, so the
  // client reaches it through the loopback address.
  const Case cases[] = {
      {"localhost", "localhost", "localhost", false},
      {"::1", "[::1]", "[::1]", true},
      {"[::1]", "[::1]", "[::1]", true},
      {"::", "[::]", "[::1]", true},
  };
  const bool has_ipv6 = test::ipv6_loopback(0).has_value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind);
    // GTEST_SKIP leaves the whole test, not just this round. The case that needs no IPv6 must
    // therefore stay first, or it would go untried on a machine without it.
    if (c.ipv6 && !has_ipv6) GTEST_SKIP() << "no IPv6 loopback on this machine: " << c.bind << " and after untried";
    VoiceFolder folder;
    auto server = test::start_server({"--bind", c.bind}, folder.path);
    ASSERT_TRUE(server.process);
    auto line = server.process->wait_for_line("] voice: ", WAIT);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(fmt::format("] voice: Mumble-protocol voice on tcp {}:{} (range 20 m, certificate sha256 ",
                                     c.shown, server.port)),
              std::string::npos)
        << *line;
    auto client = connect_voice(c.reach, server.port);
    ASSERT_TRUE(client) << client.error();
    EXPECT_TRUE((*client)->next_of<mumble::Version>(WAIT));
    ASSERT_TRUE(server.process->write_line("quit"));
    EXPECT_EQ(server.process->wait_exit(WAIT), 0);
    EXPECT_EQ(server.process->stderr_text(), "");
  }
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// The frame goes in a UDPTunnel message, which means over the TLS connection and not over UDP. It
// therefore keeps its order with other messages from the same client, such as the self-mute that
// ends a count.
MumbleMessage opus_frame(std::uint64_t sequence) {
  VoicePacket packet;
  packet.sequence = sequence;
  packet.data = {0xF8, 0xFF, 0xFE};
  return mumble::UDPTunnel{encode_voice_packet(packet, std::nullopt)};
}

// Audio heard until the speaker's self-mute, which the server queues behind its audio.
std::size_t audio_before_mute(VoiceTestClient& client, std::uint32_t speaker) {
  // Counts all audio messages, whoever spoke, so it suits tests where one player speaks. User
  // states of other sessions, or without a self-mute, are passed over. The time limit applies to
  // each message anew, not to the whole count.
  std::size_t heard = 0;
  while (auto message = client.next(WAIT)) {
    heard += std::holds_alternative<mumble::UDPTunnel>(*message);
    const auto* state = std::get_if<mumble::UserState>(&*message);
    if (state != nullptr && state->session == speaker && state->self_mute.value_or(false)) return heard;
  }
  ADD_FAILURE() << "no self-mute of session " << speaker;
  return heard;
}

// A client sends a message header that announces too much. The server must drop the connection,
// write exactly one line about it and still quit with code 0.
TEST(VoiceProgram, ReportsABrokenConnectionOnStandardErrorAsOneLine) {
  VoiceFolder folder;
  auto server = test::start_server({}, folder.path);
  ASSERT_TRUE(server.process);
  auto line = voice_line(*server.process);
  ASSERT_TRUE(line);
  auto client = VoiceTestClient::connect(SocketAddr::v4({127, 0, 0, 1}, line->port), WAIT);
  ASSERT_TRUE(client) << client.error();
  // A Mumble header is a two-byte type and a four-byte length, both big-endian. Here the length 00
  // 04 00 01 is 4 * 65536 + 1 = 262145, the number in the expected line. No body follows, so the
  // announced length alone has to end the connection.
  ASSERT_TRUE((*client)->send_bytes(std::vector<std::uint8_t>{0x00, 0x02, 0x00, 0x04, 0x00, 0x01}));
  EXPECT_TRUE((*client)->wait_closed(WAIT));
  ASSERT_TRUE(server.process->write_line("quit"));
  EXPECT_EQ(server.process->wait_exit(WAIT), 0);
  // regex_match has to cover the whole of standard error, so a second line or any extra text fails
  // the test.
  const std::regex form(R"(^voice: connection from Some\(127\.0\.0\.1:[0-9]+\) ended: message of 262145 bytes\n$)");
  EXPECT_TRUE(std::regex_match(server.process->stderr_text(), form)) << server.process->stderr_text();
}

TEST(VoiceProgram, APluginConnectsJoiningPlayersWhoThenHearThoseInRange) {
  VoiceFolder folder;
  add_voice_connect_plugin(folder.path);
  auto server = test::start_server({}, folder.path);
  ASSERT_TRUE(server.process);
  auto line = voice_line(*server.process);
  ASSERT_TRUE(line);

  struct Player {
    const char* name;
    float x;
    std::unique_ptr<FakeClient> game;
    std::unique_ptr<VoiceTestClient> voice;
    std::uint32_t session = 0;
    std::string ticket{};
  };
  // Places on the x axis in metres against the range of 20: Ann and Bob are 12 apart, while Cid is
  // 90 from Ann and 78 from Bob.
  Player players[] = {{"Ann", 0, {}, {}}, {"Bob", 12, {}, {}}, {"Cid", 90, {}, {}}};
  for (Player& p : players) {
    p.game = test::join_as(p.name, server.port);
    auto fields = await_voice_connect(*p.game, p.x, WAIT);
    ASSERT_TRUE(fields) << p.name << " got no voice:connect";
    EXPECT_EQ(fields->at("port"), "0");
    EXPECT_EQ(fields->at("cert"), line->fingerprint);
    EXPECT_EQ(fields->at("range"), "20");
    p.ticket = fields->at("token");
    auto voice = VoiceTestClient::connect(SocketAddr::v4({127, 0, 0, 1}, server.port), WAIT);
    ASSERT_TRUE(voice) << voice.error();
    p.voice = std::move(*voice);
    EXPECT_EQ(p.voice->fingerprint(), fields->at("cert"));
    // The name sent here is not the player's. The server has to take the name from the ticket,
    // which the user state awaited below confirms.
    ASSERT_TRUE(p.voice->send(mumble::Authenticate{"anyone", fields->at("token"), true}));
    // A player who signs in later may first receive the states of those already connected, so
    // states are read until one bears the player's own name.
    auto own = p.voice->next_of<mumble::UserState>(WAIT);
    while (own && own->name != p.name) own = p.voice->next_of<mumble::UserState>(WAIT);
    ASSERT_TRUE(own) << p.name << " was not signed in under its game name";
    p.session = own->session.value_or(0);
    ASSERT_TRUE(p.voice->next_of<mumble::ServerSync>(WAIT));
  }

  // All three frames are sent before the mute on the same connection, so a listener's count up to
  // the mute is complete: 3 for Bob and 0 for Cid. No fixed pause is needed to show that Cid heard
  // nothing.
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(players[0].voice->send(opus_frame(i)));
  mumble::UserState mute;
  mute.self_mute = true;
  ASSERT_TRUE(players[0].voice->send(mute));
  EXPECT_EQ(audio_before_mute(*players[1].voice, players[0].session), 3u) << "Bob stands 12 m from Ann";
  EXPECT_EQ(audio_before_mute(*players[2].voice, players[0].session), 0u) << "Cid stands 90 m from Ann";

  ASSERT_TRUE(server.process->write_line("quit"));
  EXPECT_EQ(server.process->wait_exit(WAIT), 0);
  // A ticket is a password for one sign-in: it reaches its game client and no console.
  while (server.process->read_line(WAIT)) {
  }
  for (const Player& p : players) {
    // An empty ticket would be found at position 0 of any text, and the searches below would then
    // fail for the wrong reason.
    ASSERT_FALSE(p.ticket.empty());
    for (const std::string& out : server.process->lines()) EXPECT_EQ(out.find(p.ticket), std::string::npos) << out;
    EXPECT_EQ(server.process->stderr_text().find(p.ticket), std::string::npos);
    EXPECT_EQ(server.process->pending_output().find(p.ticket), std::string::npos);
  }
}

// One flood as `options` say from each of `addresses` local addresses, 127.0.0.2 onwards.
std::vector<std::unique_ptr<VoiceFlood>> floods_from(int addresses, VoiceFloodOptions options) {
  std::vector<std::unique_ptr<VoiceFlood>> floods;
  for (int a = 0; a < addresses; ++a) {
    options.local = SocketAddr::v4({127, 0, 0, static_cast<std::uint8_t>(2 + a)}, 0);
    floods.push_back(std::make_unique<VoiceFlood>(options));
  }
  return floods;
}

// One of the floods' counts, summed.
std::uint64_t total_of(const std::vector<std::unique_ptr<VoiceFlood>>& floods,
                       std::uint64_t (VoiceFlood::*count)() const) {
  // `count` names which counter to read, such as &VoiceFlood::opened. The floods go on while they
  // are read one after another, so the sum is a lower bound for the moment of return and not an
  // exact snapshot.
  std::uint64_t total = 0;
  for (const auto& flood : floods) total += ((*flood).*count)();
  return total;
}

// The server's voice start-up line, with a plugin that connects every joining player.
struct VoiceRun {
  VoiceRun() {
    add_voice_connect_plugin(folder.path);
    server = test::start_server({}, folder.path);
    EXPECT_TRUE(server.process);
    if (server.process) line = voice_line(*server.process);
  }
  // Gives port 0 when the server printed no proper voice line, so tests assert `line` before they
  // use this address.
  SocketAddr voice_address() const { return SocketAddr::v4({127, 0, 0, 1}, line ? line->port : 0); }

  // Members are destroyed in reverse order, so the server goes before the folder it runs in; keep
  // `folder` declared above `server`.
  VoiceFolder folder;
  test::RunningServer server;
  std::optional<VoiceLine> line;
};

// The players first join the game one by one and collect their tickets. Then 16 threads connect to
// voice at once from the same address, and each must get a session of its own with nothing
// refused.
TEST(VoiceProgram, AFullServerOfPlayersBehindOneAddressAllSignInAtTheSameMoment) {
  VoiceRun run;
  ASSERT_TRUE(run.line);
  // The refusal text expected in the flood test below speaks of 16 connections not signed in yet
  // from one address, so this crowd comes right up to that number.
  constexpr int players = 16;
  std::vector<std::unique_ptr<FakeClient>> games;
  std::vector<std::string> tickets;
  for (int i = 0; i < players; ++i) {
    games.push_back(test::join_as("p" + std::to_string(i), run.server.port));
    ASSERT_TRUE(games.back()) << i;
    auto fields = await_voice_connect(*games.back(), static_cast<float>(i), WAIT);
    ASSERT_TRUE(fields) << "p" << i << " got no voice:connect";
    tickets.push_back(fields->at("token"));
  }

  // Counts the 16 threads and the main thread, which arrives last, after creating them all. No
  // thread connects before every other one exists.
  std::latch ready(players + 1);
  std::latch tried(players);
  // Each thread writes only to its own element, and the main thread reads after the joins, so no
  // lock is needed.
  std::vector<std::optional<std::uint32_t>> sessions(players);
  std::vector<std::string> errors(players);
  std::vector<std::thread> threads;
  for (int i = 0; i < players; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run; the
    // rest is shared by reference and outlives the joins.
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      auto voice = VoiceTestClient::connect(run.voice_address(), WAIT);
      if (voice) {
        (*voice)->send(mumble::Authenticate{"anyone", tickets[i], true});
        if (auto sync = (*voice)->next_of<mumble::ServerSync>(WAIT)) sessions[i] = sync->session;
      } else {
        errors[i] = voice.error();
      }
      // Every connection stays open until all have tried, so that none leaves room for another.
      tried.arrive_and_wait();
    });
  }
  ready.arrive_and_wait();
  for (std::thread& thread : threads) thread.join();
  // Sixteen filled slots could still hold the same session twice, which the size of the set rules
  // out.
  std::set<std::uint32_t> distinct;
  for (int i = 0; i < players; ++i) {
    EXPECT_TRUE(sessions[i]) << "p" << i << " was not signed in " << errors[i];
    if (sessions[i]) distinct.insert(*sessions[i]);
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(players));

  ASSERT_TRUE(run.server.process->write_line("quit"));
  EXPECT_EQ(run.server.process->wait_exit(WAIT), 0);
  EXPECT_EQ(run.server.process->stderr_text(), "") << "nothing refused";
}

// Other addresses on loopback flood the voice port, each holding its connections and opening
// new ones; two players from 127.0.0.1 still sign in with their tickets and hear each other,
// and the flood costs at most one console line per flooding address, not one per connection.
TEST(VoiceProgram, PlayersSignInAndHearEachOtherWhileOtherAddressesFloodTheVoicePort) {
  struct Case {
    const char* what;
    bool tls;
    int addresses;  // 127.0.0.2 onwards
    std::size_t hold;
    bool keep;  // replace only the connections the server closed
  };
  // The first two cases press on the limits for a single address. In the third, each address holds
  // just 10, but 12 * 10 = 120 is more than the 80 places named in the expected refusal, so the
  // server as a whole is full.
  const Case cases[] = {
      {"one address: idle TCP connections", false, 1, 200, false},
      {"one address: TLS handshakes, then nothing", true, 1, 200, false},
      {"12 addresses holding 10 idle TCP connections each, more than the room", false, 12, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VoiceRun run;
    ASSERT_TRUE(run.line);
    auto& server = run.server;

    VoiceFloodOptions options;
    options.server = run.voice_address();
    options.hold = c.hold;
    options.tls = c.tls;
    options.keep = c.keep;
    options.pause = 1ms;
    std::vector<std::unique_ptr<VoiceFlood>> floods = floods_from(c.addresses, options);
    const auto opened = [&] { return total_of(floods, &VoiceFlood::opened); };
    // Fifty more than the floods hold at one time: 1 * 200 + 50 = 250 in the first two cases and
    // 12 * 10 + 50 = 170 in the third. Reaching it shows that connections are being replaced, not
    // just filled up once.
    const std::uint64_t going = c.addresses * c.hold + 50;
    const auto flood_deadline = std::chrono::steady_clock::now() + 6 * WAIT;
    while (opened() < going && std::chrono::steady_clock::now() < flood_deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(opened(), going) << "the flood did not get going";
    // Kept to compare with the count after the sign-ins; without a rise, the players might have
    // got in during a lull.
    const std::uint64_t opened_before = opened();

    struct Player {
      const char* name;
      float x;
      std::unique_ptr<FakeClient> game{};
      std::unique_ptr<VoiceTestClient> voice{};
      std::uint32_t session = 0;
    };
    Player players[] = {{"Ann", 0}, {"Bob", 12}};
    for (Player& p : players) {
      p.game = test::join_as(p.name, server.port);
      auto fields = await_voice_connect(*p.game, p.x, WAIT);
      ASSERT_TRUE(fields) << p.name << " got no voice:connect";
      auto voice = VoiceTestClient::connect(run.voice_address(), WAIT);
      ASSERT_TRUE(voice) << p.name << ": " << voice.error();
      p.voice = std::move(*voice);
      ASSERT_TRUE(p.voice->send(mumble::Authenticate{"anyone", fields->at("token"), true}));
      auto sync = p.voice->next_of<mumble::ServerSync>(WAIT);
      ASSERT_TRUE(sync) << p.name << " was not signed in";
      p.session = sync->session;
    }
    // Ann speaks until Bob hears her: voice learns where they stand at the game's next tick.
    bool heard = false;
    const auto hear_deadline = std::chrono::steady_clock::now() + WAIT;
    for (std::uint64_t i = 0; !heard && std::chrono::steady_clock::now() < hear_deadline; ++i) {
      // Both positions are sent again each round with a growing client time, so a tick that comes
      // between rounds has fresh places to pass on to voice.
      for (Player& p : players) {
        State state;
        state.client_time = 1000 + i;
        state.state.x = p.x;
        ASSERT_TRUE(p.game->send(state));
      }
      ASSERT_TRUE(players[0].voice->send(opus_frame(i)));
      // Empties Bob's queue until 100 ms pass in silence, then the next round sends another frame.
      // Other messages are read and ignored.
      while (auto message = players[1].voice->next(100ms)) {
        heard = heard || std::holds_alternative<mumble::UDPTunnel>(*message);
      }
    }
    EXPECT_TRUE(heard) << "Bob stands 12 m from Ann";
    EXPECT_GT(opened(), opened_before) << "the flood went on during the sign-ins";
    // Ends the floods before the quit, so that they open no further connections while the server
    // shuts down.
    floods.clear();

    ASSERT_TRUE(server.process->write_line("quit"));
    EXPECT_EQ(server.process->wait_exit(WAIT), 0);
    // Each flooding address's first refusal or closing is logged, the rest wait a minute.
    static const std::regex line_form(
        R"(voice: (refused [0-9]+ connections? from 127\.0\.0\.([0-9]+) \((16 not signed in yet|more than 2 new a second|all 80 places taken, and it holds the most not signed in)\)(; closed [0-9]+ that had not signed in, for room)?|closed [0-9]+ connections? from 127\.0\.0\.([0-9]+) that had not signed in, for room))");
    std::istringstream errors(server.process->stderr_text());
    std::set<int> logged;
    std::size_t lines = 0;
    for (std::string error; std::getline(errors, error); ++lines) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(error, match, line_form)) << error;
      // The address is in group 2 when the line begins with "refused" and in group 5 when it
      // begins with "closed"; the alternative that didn't match leaves its group unset.
      const int address = std::stoi(match[2].matched ? match[2].str() : match[5].str());
      EXPECT_TRUE(address >= 2 && address < 2 + c.addresses) << error;
      EXPECT_TRUE(logged.insert(address).second) << "a second line about 127.0.0." << address;
    }
    EXPECT_GE(lines, 1u);
  }
}

// Many addresses, each within its connection rate, open connection after connection that send
// no TLS: every one fails its handshake on the server, yet the console gets at most one line per
// address and a bounded number in all.
TEST(VoiceProgram, FailedHandshakesFromManyAddressesWriteABoundedNumberOfLines) {
  VoiceRun run;
  ASSERT_TRUE(run.line);
  constexpr int addresses = 40;
  VoiceFloodOptions options;
  options.server = run.voice_address();
  options.junk = true;
  // Below the 2 a second an address may open.
  options.pause = 600ms;
  std::vector<std::unique_ptr<VoiceFlood>> floods = floods_from(addresses, options);
  const auto rejected = [&] { return total_of(floods, &VoiceFlood::rejected); };
  // Four times as many failures as lines allowed in all, so a server that wrote a line for each
  // failure would clearly break the bound checked at the end.
  const std::uint64_t going = 4 * MAX_REFUSAL_LINES;
  const auto deadline = std::chrono::steady_clock::now() + 6 * WAIT;
  while (rejected() < going && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(rejected(), going) << "the flood did not get going";
  floods.clear();

  ASSERT_TRUE(run.server.process->write_line("quit"));
  EXPECT_EQ(run.server.process->wait_exit(WAIT), 0);
  static const std::regex line_form(R"(voice: connection from Some\(127\.0\.0\.([0-9]+):[0-9]+\) ended: .+)");
  std::istringstream errors(run.server.process->stderr_text());
  std::set<int> logged;
  std::size_t lines = 0;
  for (std::string error; std::getline(errors, error); ++lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(error, match, line_form)) << error;
    // insert reports false for an address already in the set, which is how a second line about the
    // same address is caught.
    EXPECT_TRUE(logged.insert(std::stoi(match[1])).second) << "a second line about 127.0.0." << match[1];
  }
  // At least one line must appear, or silence about failed handshakes would pass as a bounded
  // number of lines.
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, MAX_REFUSAL_LINES);
}

}  // namespace
}  // namespace orvane
