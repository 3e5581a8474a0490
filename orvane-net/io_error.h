// The error of a socket operation: an operating-system error, a bad address text, or
// a packet that could not be encoded (then it carries the codec's error).
#pragma once

#include <optional>
#include <string>

#include "orvane-proto/codec.h"

namespace orvane {

struct IoError {
  enum class Kind : std::uint8_t {
    Os,            // the system refused; `code` is the errno value
    Resolve,       // an address text did not resolve; `code` is the resolver's EAI_ code
    InvalidInput,  // bad input from the caller: a `CodecError` or a `message`
  };

  Kind kind = Kind::Os;
  int code = 0;
  std::optional<CodecError> codec;
  std::string message;

  static IoError os(int errno_value);
  // The resolver's failure; EAI_SYSTEM becomes the Os error in errno, so call it at once.
  static IoError resolve(int eai_code);
  static IoError invalid_input(std::string message);
  static IoError invalid_input(CodecError error);

  // True for an operating-system error with this errno value.
  bool is_os(int errno_value) const { return kind == Kind::Os && code == errno_value; }
};

// The error's text: the system's message for Os and Resolve errors, the `CodecError`
// text for an encoding failure (e.g. "TooBig(1300)"), otherwise `message`.
std::string to_string(const IoError& error);

}  // namespace orvane

// fmt prints the error's text.
template <>
struct fmt::formatter<orvane::IoError> : fmt::formatter<std::string_view> {
  auto format(const orvane::IoError& error, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvane::to_string(error), ctx);
  }
};
