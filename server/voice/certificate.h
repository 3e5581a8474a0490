// The voice server's certificate: a self-signed ECDSA P-256 certificate and its PKCS#8 key,
// kept as two DER files in the configuration folder and reused on every start, since game
// clients are told its SHA-256 fingerprint.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

inline constexpr std::string_view VOICE_CERT_FILE = "orvane-voice.cert.der";
inline constexpr std::string_view VOICE_KEY_FILE = "orvane-voice.key.der";
// The one name the certificate is issued for.
inline constexpr std::string_view VOICE_CERT_DNS_NAME = "orvane-voice";

struct VoiceCertificate {
  std::vector<std::uint8_t> cert_der;     // X.509, DER
  std::vector<std::uint8_t> key_der;      // the private key, PKCS#8 DER
  std::array<std::uint8_t, 32> digest{};  // SHA-256 of cert_der
};

// Makes the process's OpenSSL start without its exit handler, so that an exit while voice
// threads still use it frees nothing under them. Call before any other OpenSSL use.
void init_openssl_without_exit_handler();

// Reads the two files in `folder` and uses them as they are when both hold bytes; when either
// is missing or empty, makes a new pair and writes both files whole (the certificate first; the
// key file readable by its owner only). Each file is read without blocking, as a regular file of
// bounded size: anything else in its place (a FIFO, a folder, a device, a file too large) is an
// error naming the file, and nothing is written. The error is the reader's, the generator's or
// the file system's text.
std::expected<VoiceCertificate, std::string> load_voice_certificate(const std::filesystem::path& folder);

// A new self-signed pair (no files).
std::expected<VoiceCertificate, std::string> make_voice_certificate();

}  // namespace orvane
