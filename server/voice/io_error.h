// How a voice connection ends when it ends badly: the kind of I/O error (which decides
// whether the ended-connection notice is printed) and its text.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

struct VoiceError {
  enum class Kind : unsigned char {
    Other,              // TLS errors and everything else
    Os,                 // an operating-system error without a kind of its own
    TimedOut,           // the client fell silent
    UnexpectedEof,      // the stream ended
    InvalidData,        // unreadable frames, too much unread data
    WriteZero,          // the unsent data reached its limit: the client does not read
    ConnectionReset,    // ECONNRESET
    ConnectionAborted,  // ECONNABORTED
    BrokenPipe,         // EPIPE
  };
  Kind kind = Kind::Other;
  std::string text;
};

// An operating-system error: the system's message and "(os error N)"; the three ways a peer
// can vanish get kinds of their own.
VoiceError os_voice_error(int error_number);

// `what`, then ": " and the text of the calling thread's oldest OpenSSL error, if any; the
// thread's error queue is emptied.
std::string openssl_error_text(std::string_view what);

// A peer that went away: reset, aborted, broken pipe or an ended stream. Nobody is told.
bool is_quiet_disconnect(const VoiceError& error);

}  // namespace orvane
