// Checks encoded payloads against an independent Protocol Buffers decoder: protoc's raw
// decoding, run as a child process with the payload on its standard input.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "orvane-base/process.h"
#include "orvane-voice/messages.h"

namespace orvane {
namespace {

// protoc --decode_raw's text for `payload`, or an error text starting with "!".
std::string decode_raw(const std::vector<std::uint8_t>& payload) {
  // The arguments are passed as a list, and the payload goes in as raw bytes with an explicit
  // length, so zero bytes inside it do not end it early.
  ChildOptions options;
  options.argv = {"protoc", "--decode_raw"};
  const auto run = run_child(options, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
                             std::chrono::seconds(30), 1 << 16);
  // Failures are returned as text instead of being thrown: no expected text starts with "!", so
  // the comparison fails and prints the reason.
  if (!run) return "!cannot run protoc (protobuf-compiler): " + run.error();
  if (run->exit_code != 0) return "!protoc failed: " + run->err;
  return run->out;
}

// Raw decoding knows no message definitions, so the texts pin field numbers and wire forms. Unset
// optionals must leave no line, while zeros, false and empty strings that are set must still
// appear. A string that happened to parse as a message would be printed as nested fields; "Olga"
// cannot, since its first byte 0x4F has wire type 7.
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
