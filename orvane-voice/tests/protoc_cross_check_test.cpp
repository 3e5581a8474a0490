// Checks encoded payloads against an independent Protocol Buffers decoder: protoc's raw
// decoding, run as a child process with the payload on its standard input.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "orvane-voice/messages.h"

extern char** environ;

namespace orvane {
namespace {

struct TempFile {
  TempFile() {
    char name[] = "/tmp/orvane-voice-protoc-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path = name;
  }
  ~TempFile() { std::remove(path.c_str()); }
  std::string path;
};

// protoc --decode_raw's text for `payload`, or an error text starting with "!".
std::string decode_raw(const std::vector<std::uint8_t>& payload) {
  TempFile in, out;
  {
    std::ofstream file(in.path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.path.c_str(), O_WRONLY | O_TRUNC, 0);
  char arg0[] = "protoc";
  char arg1[] = "--decode_raw";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "protoc", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return "!cannot run protoc (protobuf-compiler): " + std::string(std::strerror(spawned));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return "!protoc did not finish";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "!protoc failed";
  std::ifstream file(out.path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(ProtocCrossCheck, AnIndependentDecoderReadsWhatWeWrite) {
  struct Case {
    MumbleMessage message;
    std::string text;
  };
  const Case cases[] = {
      {mumble::Version{0x10400, "OrvaneMP 0.1.97", "windows", ""},
       "1: 66560\n2: \"OrvaneMP 0.1.97\"\n3: \"windows\"\n4: \"\"\n"},
      {mumble::CodecVersion{-2147483637, 0, true, true}, "1: 18446744071562067979\n2: 0\n3: 1\n4: 1\n"},
      {mumble::ChannelState{0, std::nullopt, "OrvaneMP", "Proximity voice: hold V to talk."},
       "1: 0\n3: \"OrvaneMP\"\n5: \"Proximity voice: hold V to talk.\"\n"},
      {mumble::UserState{7, "Olga", 0, std::nullopt, std::nullopt, false, true, "orvane:3"},
       "1: 7\n3: \"Olga\"\n5: 0\n9: 0\n10: 1\n14: \"orvane:3\"\n"},
      {mumble::ServerSync{4294967295u, 72000, "OrvaneMP proximity voice. Hold V to talk.", 14},
       "1: 4294967295\n2: 72000\n3: \"OrvaneMP proximity voice. Hold V to talk.\"\n4: 14\n"},
      {mumble::ServerConfig{72000, "", false, 0, 255}, "1: 72000\n2: \"\"\n3: 0\n4: 0\n6: 255\n"},
      {mumble::PermissionQuery{0, 14, true}, "1: 0\n2: 14\n3: 1\n"},
      {mumble::UserRemove{12, "voice off"}, "1: 12\n3: \"voice off\"\n"},
      {mumble::Reject{3, "That voice ticket ran out: type /voice on again."},
       "1: 3\n2: \"That voice ticket ran out: type /voice on again.\"\n"},
      {mumble::TextMessage{1, {2, 3}, {0}, "Olga"}, "1: 1\n2: 2\n2: 3\n3: 0\n5: \"Olga\"\n"},
      {mumble::Ping{~std::uint64_t{0}}, "1: 18446744073709551615\n"},
      {mumble::Authenticate{"Olga", "0123456789abcdef0123456789abcdef", true},
       "1: \"Olga\"\n2: \"0123456789abcdef0123456789abcdef\"\n5: 1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_raw(encode_mumble_message(c.message)), c.text) << "type " << mumble_type(c.message);
  }
}

}  // namespace
}  // namespace orvane
