#include "orvane-net/io_error.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace orvane {

IoError IoError::os(int errno_value) {
  IoError error;
  error.kind = Kind::Os;
  error.code = errno_value;
  return error;
}

IoError IoError::resolve(int eai_code) {
  if (eai_code == EAI_SYSTEM) {
    // The resolver's own failure is in errno, read right after the call.
    return os(errno);
  }
  IoError error;
  error.kind = Kind::Resolve;
  error.code = eai_code;
  return error;
}

IoError IoError::invalid_input(std::string message) {
  IoError error;
  error.kind = Kind::InvalidInput;
  error.message = std::move(message);
  return error;
}

IoError IoError::invalid_input(CodecError codec_error) {
  IoError error;
  error.kind = Kind::InvalidInput;
  error.codec = std::move(codec_error);
  return error;
}

std::string to_string(const IoError& error) {
  switch (error.kind) {
    case IoError::Kind::Os: {
      char buffer[256] = {};
      // GNU strerror_r: returns the message, which may or may not be the buffer.
      const char* text = strerror_r(error.code, buffer, sizeof buffer);
      return text != nullptr ? std::string(text) : std::string("unknown error");
    }
    case IoError::Kind::Resolve:
      return gai_strerror(error.code);
    case IoError::Kind::InvalidInput:
      if (error.codec) {
        return to_string(*error.codec);
      }
      return error.message;
  }
  return error.message;
}

}  // namespace orvane
