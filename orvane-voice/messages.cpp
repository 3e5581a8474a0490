/*
 * Turns control messages into framed bytes and back. A walk overload for each message with fields
 * names them once and drives either PayloadWriter or PayloadReader, so both classes must offer the
 * same calls. Reading goes from parse_mumble_frames through decode_mumble_message and
 * decode_fields to walk; writing goes from encode_mumble_frame through encode_mumble_message to
 * walk. Tunnelled audio and types without a field list skip walk and keep their payload as raw
 * bytes.
 */
#include "orvane-voice/messages.h"

#include <concepts>
#include <ostream>
#include <type_traits>
#include <utility>

namespace orvane {

namespace {

// Matches T and const T, so one field list serves writing (const) and reading.
template <class T, class U>
concept Is = std::same_as<std::remove_const_t<T>, U>;

// Each message's fields, in ascending field number: written in this order, read from the
// last occurrence of each number.
template <class F, Is<mumble::Version> M>
void walk(F& f, M& m) {
  // Plain calls like these write the field even when it is zero or empty, and an absent one reads
  // as zero or empty.
  f.u32(1, m.version);
  f.text(2, m.release);
  f.text(3, m.os);
  f.text(4, m.os_version);
}
template <class F, Is<mumble::Authenticate> M>
void walk(F& f, M& m) {
  f.text(1, m.username);
  f.text(2, m.password);
  // Numbers missing from a list, here 3 and 4, are ignored on reading, so they are lost when the
  // message is encoded again.
  f.boolean(5, m.opus);
}
template <class F, Is<mumble::Ping> M>
void walk(F& f, M& m) {
  f.u64(1, m.timestamp);
}
template <class F, Is<mumble::Reject> M>
void walk(F& f, M& m) {
  f.u32(1, m.type);
  f.text(2, m.reason);
}
template <class F, Is<mumble::ServerSync> M>
void walk(F& f, M& m) {
  f.u32(1, m.session);
  f.u32(2, m.max_bandwidth);
  f.text(3, m.welcome_text);
  f.u64(4, m.permissions);
}
template <class F, Is<mumble::ChannelState> M>
void walk(F& f, M& m) {
  f.u32(1, m.channel_id);
  // An optional field keeps absence apart from zero: a parent of 0 is written, an unset one is
  // not.
  f.optional(2, m.parent);
  f.text(3, m.name);
  f.text_if_any(5, m.description);
}
template <class F, Is<mumble::UserRemove> M>
void walk(F& f, M& m) {
  f.u32(1, m.session);
  f.text_if_any(3, m.reason);
}
template <class F, Is<mumble::UserState> M>
void walk(F& f, M& m) {
  // With every field optional, a message can carry just some of them; mute set to false is written
  // and stays distinct from mute left unset.
  f.optional(1, m.session);
  f.optional(3, m.name);
  f.optional(5, m.channel_id);
  f.optional(6, m.mute);
  f.optional(7, m.deaf);
  f.optional(9, m.self_mute);
  f.optional(10, m.self_deaf);
  f.optional(14, m.comment);
}
template <class F, Is<mumble::TextMessage> M>
void walk(F& f, M& m) {
  f.optional(1, m.actor);
  f.u32_list(2, m.session);
  f.u32_list(3, m.channel_id);
  f.text(5, m.message);
}
template <class F, Is<mumble::CodecVersion> M>
void walk(F& f, M& m) {
  f.i32(1, m.alpha);
  f.i32(2, m.beta);
  // The last argument is what the reader takes when the field is absent; the writer ignores it and
  // writes the value either way.
  f.boolean(3, m.prefer_alpha, true);
  f.boolean(4, m.opus);
}
template <class F, Is<mumble::ServerConfig> M>
void walk(F& f, M& m) {
  f.u32(1, m.max_bandwidth);
  f.text(2, m.welcome_text);
  f.boolean(3, m.allow_html);
  f.u32(4, m.message_length);
  f.u32(6, m.max_users);
}
template <class F, Is<mumble::PermissionQuery> M>
void walk(F& f, M& m) {
  f.optional(1, m.channel_id);
  f.optional(2, m.permissions);
  f.flag(3, m.flush);
}

// Appends to a vector the caller owns, which must outlive the writer. Bytes come out in the order
// of the calls, so the order inside walk is the order on the wire.
class PayloadWriter {
 public:
  explicit PayloadWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void u32(std::uint32_t n, std::uint32_t v) { write_proto_number(out_, n, v); }
  void u64(std::uint32_t n, std::uint64_t v) { write_proto_number(out_, n, v); }
  // Widened with its sign: a negative value takes ten bytes.
  void i32(std::uint32_t n, std::int32_t v) {
    write_proto_number(out_, n, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  }
  // The unnamed parameter exists so that a walk passing a default for absence compiles for the
  // writer too.
  void boolean(std::uint32_t n, bool v, bool = false) { write_proto_number(out_, n, v ? 1 : 0); }
  void text(std::uint32_t n, const std::string& v) { write_proto_bytes(out_, n, v); }
  void text_if_any(std::uint32_t n, const std::string& v) {
    if (!v.empty()) text(n, v);
  }
  // Leaving out false loses nothing, because the reader takes an absent flag as false.
  void flag(std::uint32_t n, bool v) {
    if (v) boolean(n, v);
  }
  void optional(std::uint32_t n, const std::optional<std::uint32_t>& v) {
    if (v) u32(n, *v);
  }
  void optional(std::uint32_t n, const std::optional<bool>& v) {
    if (v) boolean(n, *v);
  }
  void optional(std::uint32_t n, const std::optional<std::string>& v) {
    if (v) text(n, *v);
  }
  void u32_list(std::uint32_t n, const std::vector<std::uint32_t>& v) {
    for (std::uint32_t item : v) u32(n, item);
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Answers each call by searching the parsed fields, so their order in the payload does not matter
// between different numbers. It borrows the list, which must outlive it, and overwrites each
// target even when the field is absent.
class PayloadReader {
 public:
  explicit PayloadReader(std::span<const ProtoField> fields) : fields_(fields) {}

  void u32(std::uint32_t n, std::uint32_t& v) { v = read_u32(n).value_or(0); }
  void u64(std::uint32_t n, std::uint64_t& v) {
    // Takes the full 64 bits, which read_u32 would cut to 32.
    const ProtoField* field = last(n);
    v = field && field->kind != ProtoKind::Bytes ? field->value : 0;
  }
  // The low 32 bits are enough to restore the sign: -1 is written as 64 one bits, read_u32 keeps
  // 0xFFFFFFFF, and the cast gives -1.
  void i32(std::uint32_t n, std::int32_t& v) { v = static_cast<std::int32_t>(read_u32(n).value_or(0)); }
  void boolean(std::uint32_t n, bool& v, bool absent = false) { v = read_bool(n).value_or(absent); }
  void text(std::uint32_t n, std::string& v) { v = read_text(n).value_or(std::string()); }
  void text_if_any(std::uint32_t n, std::string& v) { text(n, v); }
  void flag(std::uint32_t n, bool& v) { boolean(n, v); }
  void optional(std::uint32_t n, std::optional<std::uint32_t>& v) { v = read_u32(n); }
  void optional(std::uint32_t n, std::optional<bool>& v) { v = read_bool(n); }
  void optional(std::uint32_t n, std::optional<std::string>& v) { v = read_text(n); }
  // Gets the whole list instead of going through last(), since each occurrence adds to the result.
  void u32_list(std::uint32_t n, std::vector<std::uint32_t>& v) { v = proto_repeated_u32(fields_, n); }

 private:
  // A later occurrence wins.
  const ProtoField* last(std::uint32_t n) const {
    // The test runs before the decrement takes effect in the body, so the unsigned index goes from
    // size - 1 down to 0 and an empty list is never entered.
    for (std::size_t i = fields_.size(); i-- > 0;) {
      if (fields_[i].number == n) return &fields_[i];
    }
    return nullptr;
  }
  // Low 32 bits of a varint or fixed64, the fixed32 value; none when absent or length-delimited.
  std::optional<std::uint32_t> read_u32(std::uint32_t n) const {
    const ProtoField* field = last(n);
    // The last occurrence decides even when its kind does not fit: a varint 7 followed by a
    // length-delimited field of the same number reads as absent, not as 7.
    if (!field || field->kind == ProtoKind::Bytes) return std::nullopt;
    return static_cast<std::uint32_t>(field->value);
  }
  std::optional<bool> read_bool(std::uint32_t n) const {
    const ProtoField* field = last(n);
    if (!field || field->kind == ProtoKind::Bytes) return std::nullopt;
    // Compares all 64 bits, so 0x100000000 is true although its low 32 bits are zero.
    return field->value != 0;
  }
  std::optional<std::string> read_text(std::uint32_t n) const {
    const ProtoField* field = last(n);
    if (!field) return std::nullopt;
    return proto_string_field(*field);
  }

  std::span<const ProtoField> fields_;
};

// Wire type numbers by variant; Other carries its own.
template <class T>
constexpr std::uint16_t type_number() {
  using namespace mumble;
  // A new variant alternative needs a branch here: the final static_assert depends on T, so it
  // stops the build only when an unlisted type is asked for.
  if constexpr (std::is_same_v<T, Version>)
    return 0;
  else if constexpr (std::is_same_v<T, UDPTunnel>)
    return 1;
  else if constexpr (std::is_same_v<T, Authenticate>)
    return 2;
  else if constexpr (std::is_same_v<T, Ping>)
    return 3;
  else if constexpr (std::is_same_v<T, Reject>)
    return 4;
  else if constexpr (std::is_same_v<T, ServerSync>)
    return 5;
  else if constexpr (std::is_same_v<T, ChannelState>)
    return 7;
  else if constexpr (std::is_same_v<T, UserRemove>)
    return 8;
  else if constexpr (std::is_same_v<T, UserState>)
    return 9;
  else if constexpr (std::is_same_v<T, TextMessage>)
    return 11;
  else if constexpr (std::is_same_v<T, PermissionQuery>)
    return 20;
  else if constexpr (std::is_same_v<T, CodecVersion>)
    return 21;
  else if constexpr (std::is_same_v<T, ServerConfig>)
    return 24;
  else
    static_assert(sizeof(T) == 0, "no type number");
}

// Reads the variant (among those with a field list) whose type number is `type`.
template <std::size_t I = 0>
std::optional<MumbleMessage> decode_fields(std::uint16_t type, std::span<const ProtoField> fields) {
  // One past the last alternative, no type has matched, and the caller falls back to Other.
  if constexpr (I == std::variant_size_v<MumbleMessage>) {
    return std::nullopt;
  } else {
    using T = std::variant_alternative_t<I, MumbleMessage>;
    // This must be decided at compile time: Other has no fixed number and would trip the
    // static_assert, and UDPTunnel has no walk.
    if constexpr (!std::is_same_v<T, mumble::UDPTunnel> && !std::is_same_v<T, mumble::Other>) {
      if (type == type_number<T>()) {
        T message;
        PayloadReader reader(fields);
        walk(reader, message);
        return MumbleMessage(std::move(message));
      }
    }
    return decode_fields<I + 1>(type, fields);
  }
}

void put_u16_be(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // The shift is signed so that it can drop below zero and end the loop. A value of 300 comes out
  // as 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

std::uint16_t mumble_type(const MumbleMessage& message) {
  return std::visit(
      [](const auto& m) -> std::uint16_t {
        using T = std::decay_t<decltype(m)>;
        // The stored number is used, so a message of an unlisted type goes out under the type it
        // came with.
        if constexpr (std::is_same_v<T, mumble::Other>) {
          return m.type;
        } else {
          return type_number<T>();
        }
      },
      message);
}

std::vector<std::uint8_t> encode_mumble_message(const MumbleMessage& message) {
  return std::visit(
      [](const auto& m) -> std::vector<std::uint8_t> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, mumble::UDPTunnel>) {
          return m.bytes;
        } else if constexpr (std::is_same_v<T, mumble::Other>) {
          return m.payload;
        } else {
          std::vector<std::uint8_t> out;
          PayloadWriter writer(out);
          walk(writer, m);
          return out;
        }
      },
      message);
}

std::expected<MumbleMessage, Malformed> decode_mumble_message(std::uint16_t type,
                                                              std::span<const std::uint8_t> payload) {
  // Comes before the field reader because tunnelled audio is not Protocol Buffers and could be
  // refused as malformed.
  if (type == type_number<mumble::UDPTunnel>()) {
    return mumble::UDPTunnel{std::vector<std::uint8_t>(payload.begin(), payload.end())};
  }
  // Runs for unlisted types too, so a broken payload is an error there as well and never becomes
  // Other.
  const auto fields = read_proto_fields(payload);
  if (!fields) return std::unexpected(fields.error());
  if (auto message = decode_fields(type, *fields)) return std::move(*message);
  return mumble::Other{type, std::vector<std::uint8_t>(payload.begin(), payload.end())};
}

std::vector<std::uint8_t> encode_mumble_frame(const MumbleMessage& message) {
  const std::vector<std::uint8_t> payload = encode_mumble_message(message);
  std::vector<std::uint8_t> frame;
  frame.reserve(MUMBLE_FRAME_HEADER + payload.size());
  put_u16_be(frame, mumble_type(message));
  // The length covers the payload alone, without the header.
  put_u32_be(frame, static_cast<std::uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::string to_string(const FrameError& error) {
  // The length means something for TooBig only; the other kind shares the text of Malformed.
  if (error.kind == FrameError::Kind::TooBig) return "message of " + std::to_string(error.length) + " bytes";
  return to_string(Malformed{});
}

void PrintTo(const FrameError& error, std::ostream* os) { *os << to_string(error); }

std::expected<ParsedFrames, FrameError> parse_mumble_frames(std::span<const std::uint8_t> bytes) {
  ParsedFrames parsed;
  std::size_t pos = 0;
  // pos never passes the end of the bytes, so the unsigned subtraction cannot wrap.
  while (bytes.size() - pos >= MUMBLE_FRAME_HEADER) {
    const auto type = static_cast<std::uint16_t>((bytes[pos] << 8) | bytes[pos + 1]);
    std::uint32_t length = 0;
    for (std::size_t i = 2; i < MUMBLE_FRAME_HEADER; ++i) length = (length << 8) | bytes[pos + i];
    // Checked before waiting for the payload, so an oversized frame is refused as soon as its
    // header is in.
    if (length > MAX_MUMBLE_FRAME) return std::unexpected(FrameError{FrameError::Kind::TooBig, length});
    // An incomplete frame is no error: it stays unconsumed until more bytes arrive.
    if (bytes.size() - pos - MUMBLE_FRAME_HEADER < length) break;
    auto message = decode_mumble_message(type, bytes.subspan(pos + MUMBLE_FRAME_HEADER, length));
    // An error returns no messages, not even those read earlier in the same call.
    if (!message) return std::unexpected(FrameError{FrameError::Kind::Malformed, 0});
    parsed.messages.push_back(std::move(*message));
    pos += MUMBLE_FRAME_HEADER + length;
  }
  // The caller drops this many bytes and keeps the rest for the next call. A 6-byte header with 4
  // payload bytes, then 3 bytes of the next frame, gives 10.
  parsed.consumed = pos;
  return parsed;
}

}  // namespace orvane
