/*
 * Turns errno values and OpenSSL's error queue into errors with a readable text, and tells which
 * of them end a connection too ordinarily to be worth a log line.
 */
#include "server/voice/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/err.h>

namespace orvane {

VoiceError os_voice_error(int error_number) {
  VoiceError::Kind kind = VoiceError::Kind::Os;
  if (error_number == ECONNRESET) kind = VoiceError::Kind::ConnectionReset;
  if (error_number == ECONNABORTED) kind = VoiceError::Kind::ConnectionAborted;
  if (error_number == EPIPE) kind = VoiceError::Kind::BrokenPipe;
  if (error_number == ETIMEDOUT) kind = VoiceError::Kind::TimedOut;
  return {kind, fmt::format("{} (os error {})", std::strerror(error_number), error_number)};
}

std::string openssl_error_text(std::string_view what) {
  // The oldest entry is normally the root cause. The rest are dropped so that they don't turn up
  // in a later, unrelated failure on this thread.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return fmt::format("{}: {}", what, text);
}

bool is_quiet_disconnect(const VoiceError& error) {
  switch (error.kind) {
    case VoiceError::Kind::ConnectionReset:
    case VoiceError::Kind::ConnectionAborted:
    case VoiceError::Kind::BrokenPipe:
    case VoiceError::Kind::UnexpectedEof:
      return true;
    // Timeouts, TLS errors and other system errors get reported, as does a kind added later.
    default:
      return false;
  }
}

}  // namespace orvane
