// The voice control messages: the frames of the TLS stream (u16 type, u32 length, payload,
// big-endian) and the Protocol Buffers payloads of the messages the voice server reads and
// writes. Every other type travels as raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvane-voice/protobuf.h"

namespace orvane {

// The largest payload a received frame may announce.
inline constexpr std::size_t MAX_MUMBLE_FRAME = 262'144;
inline constexpr std::size_t MUMBLE_FRAME_HEADER = 6;

namespace mumble {

struct Version {
  std::uint32_t version = 0;
  std::string release;
  std::string os;
  std::string os_version;
  bool operator==(const Version&) const = default;
};

// One audio packet, never read as Protocol Buffers.
struct UDPTunnel {
  std::vector<std::uint8_t> bytes;
  bool operator==(const UDPTunnel&) const = default;
};

struct Authenticate {
  std::string username;
  std::string password;
  bool opus = false;
  bool operator==(const Authenticate&) const = default;
};

struct Ping {
  std::uint64_t timestamp = 0;
  bool operator==(const Ping&) const = default;
};

struct Reject {
  std::uint32_t type = 0;
  std::string reason;
  bool operator==(const Reject&) const = default;
};

struct ServerSync {
  std::uint32_t session = 0;
  std::uint32_t max_bandwidth = 0;
  std::string welcome_text;
  std::uint64_t permissions = 0;
  bool operator==(const ServerSync&) const = default;
};

struct ChannelState {
  std::uint32_t channel_id = 0;
  std::optional<std::uint32_t> parent;
  std::string name;
  std::string description;  // written only when not empty
  bool operator==(const ChannelState&) const = default;
};

struct UserRemove {
  std::uint32_t session = 0;
  std::string reason;  // written only when not empty
  bool operator==(const UserRemove&) const = default;
};

struct UserState {
  std::optional<std::uint32_t> session;
  std::optional<std::string> name;
  std::optional<std::uint32_t> channel_id;
  std::optional<bool> mute;
  std::optional<bool> deaf;
  std::optional<bool> self_mute;
  std::optional<bool> self_deaf;
  std::optional<std::string> comment;
  bool operator==(const UserState&) const = default;
};

struct TextMessage {
  std::optional<std::uint32_t> actor;
  std::vector<std::uint32_t> session;
  std::vector<std::uint32_t> channel_id;
  std::string message;
  bool operator==(const TextMessage&) const = default;
};

struct CodecVersion {
  std::int32_t alpha = 0;
  std::int32_t beta = 0;
  bool prefer_alpha = true;  // also when absent from a received payload
  bool opus = false;
  bool operator==(const CodecVersion&) const = default;
};

struct ServerConfig {
  std::uint32_t max_bandwidth = 0;
  std::string welcome_text;
  bool allow_html = false;
  std::uint32_t message_length = 0;
  std::uint32_t max_users = 0;
  bool operator==(const ServerConfig&) const = default;
};

struct PermissionQuery {
  std::optional<std::uint32_t> channel_id;
  std::optional<std::uint32_t> permissions;
  bool flush = false;  // written only when true
  bool operator==(const PermissionQuery&) const = default;
};

// A message of a type the server does not read: its type number and payload as they came.
struct Other {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> payload;
  bool operator==(const Other&) const = default;
};

}  // namespace mumble

using MumbleMessage =
    std::variant<mumble::Version, mumble::UDPTunnel, mumble::Authenticate, mumble::Ping, mumble::Reject,
                 mumble::ServerSync, mumble::ChannelState, mumble::UserRemove, mumble::UserState, mumble::TextMessage,
                 mumble::CodecVersion, mumble::ServerConfig, mumble::PermissionQuery, mumble::Other>;

// The type number the message travels under.
std::uint16_t mumble_type(const MumbleMessage& message);

// The payload alone.
std::vector<std::uint8_t> encode_mumble_message(const MumbleMessage& message);

// Reads a payload of `type`. Type 1 is taken as it is; every other payload must be readable
// Protocol Buffers, also for the types that become Other.
std::expected<MumbleMessage, Malformed> decode_mumble_message(std::uint16_t type,
                                                              std::span<const std::uint8_t> payload);

// The whole frame: header and payload. Writing sets no size limit.
std::vector<std::uint8_t> encode_mumble_frame(const MumbleMessage& message);

// Hands the whole frame to `write_all` in one call and returns its result unchanged.
template <class WriteAll>
auto write_mumble_message(WriteAll&& write_all, const MumbleMessage& message) {
  const std::vector<std::uint8_t> frame = encode_mumble_frame(message);
  return write_all(std::span<const std::uint8_t>(frame));
}

// Why a stream of frames cannot be read; both are invalid data and end the connection.
struct FrameError {
  enum class Kind : std::uint8_t { TooBig, Malformed };
  Kind kind = Kind::Malformed;
  std::uint32_t length = 0;  // TooBig: the announced payload length
  bool operator==(const FrameError&) const = default;
};

// "message of {} bytes" or "malformed protobuf".
std::string to_string(const FrameError& error);
void PrintTo(const FrameError& error, std::ostream* os);

struct ParsedFrames {
  std::vector<MumbleMessage> messages;
  std::size_t consumed = 0;  // bytes of the complete frames; the caller drops exactly these
};

// Splits every complete frame from the start of `bytes`. A header announcing more than
// MAX_MUMBLE_FRAME fails at once, before its payload arrives; an unreadable payload fails
// the whole call and the messages split before it are discarded.
std::expected<ParsedFrames, FrameError> parse_mumble_frames(std::span<const std::uint8_t> bytes);

}  // namespace orvane
