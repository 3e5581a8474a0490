/*
 * Supplies the voice server's certificate and key, either as found on disk or freshly made.
 * load_voice_certificate reads both files before it decides anything, and calls
 * make_voice_certificate when it can't use the two as a pair. The maker builds everything in
 * memory and touches no file, so a failure in OpenSSL leaves the folder as it was. OpenSSL objects
 * are held by owning pointers, which free them on every early return, and failures come back as
 * text, never as exceptions thrown here.
 */
#include "server/voice/certificate.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "orvane-base/fs.h"
#include "server/voice/io_error.h"

namespace orvane {

namespace {

// The free function is part of the type, so the owning pointers below need no deleter passed in
// and stay as small as a plain pointer.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Freer<X509_NAME, X509_NAME_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;

constexpr char COMMON_NAME[] = "OrvaneMP voice";
// Both dates use the long form with a four-digit year, which the year 4096 needs.
// ASN1_TIME_set_string_X509 stores the earlier one in the short form that X.509 requires for years
// before 2050.
constexpr char NOT_BEFORE[] = "19750101000000Z";
constexpr char NOT_AFTER[] = "40960101000000Z";

// Far above a DER certificate or key (well under 2 KiB), so any file the server made or an
// operator put in its place fits.
constexpr std::size_t VOICE_FILE_LIMIT = 64 * 1024;

// One of the two files as it was found: its bytes, or none when it is not there, or why it
// can't be used. Only a missing file may be made anew; anything else in its place (a FIFO, a
// folder, a device, a file too large or unreadable) is the operator's to mend, not to overwrite.
std::expected<std::optional<std::string>, std::string> read_voice_file(const std::filesystem::path& path) {
  auto bytes = read_file(path, VOICE_FILE_LIMIT);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Missing, or a small regular file the server may not read: a new pair takes its place.
  // Anything else is the operator's and is left alone.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return std::optional<std::string>();
  if (status.type() == std::filesystem::file_type::regular &&
      std::filesystem::file_size(path, ec) <= VOICE_FILE_LIMIT && !ec) {
    return std::optional<std::string>();
  }
  return std::unexpected(fmt::format("can't read {}: {}", path.string(), bytes.error()));
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

template <class T, int (*I2d)(const T*, unsigned char**)>
std::optional<std::vector<std::uint8_t>> to_der(const T* value) {
  // OpenSSL encoders are called twice: with no buffer they only report the length, then they
  // write.
  const int length = I2d(value, nullptr);
  if (length <= 0) return std::nullopt;
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  // The encoder moves this pointer past what it wrote, so it gets a copy and the vector's own
  // start stays untouched.
  unsigned char* out = der.data();
  if (I2d(value, &out) != length) return std::nullopt;
  return der;
}

// Turns OpenSSL's text form of an extension, such as "critical,CA:FALSE", into an object and
// appends it.
bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so the extension made here is still freed by its pointer.
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

}  // namespace

void init_openssl_without_exit_handler() {
  // OpenSSL starts itself only once in a process. If another call had started it first, the exit
  // handler would already be registered and this option would come too late.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

std::expected<VoiceCertificate, std::string> make_voice_certificate() {
  // Drops errors left on this thread by earlier calls, so that the texts below describe failures
  // from here.
  ERR_clear_error();
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_error_text("can't make an EC key"));

  X509Ptr cert(X509_new());
  // Extensions exist only from version 3 on, and two are added below.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return std::unexpected(openssl_error_text("can't make a certificate"));
  }
  // A random positive serial number of 127 bits.
  std::array<unsigned char, 16> serial{};
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) {
    return std::unexpected(openssl_error_text("no random serial number"));
  }
  // Clearing the top bit keeps the number from reading as negative in DER. Setting the lowest bit
  // of this first byte then keeps it from being zero, so the serial always takes all 16 bytes:
  // 0x80 becomes 0x00 and then 0x01.
  serial[0] &= 0x7F;
  serial[0] |= 0x01;
  BIGNUM* number = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  // Writes straight into the certificate's own serial field. The temporary number is freed on
  // either outcome, and BN_free accepts null.
  const bool serial_set = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(number);
  if (!serial_set) return std::unexpected(openssl_error_text("can't set the serial number"));

  // The same name is set as subject and issuer, which is what makes the certificate self-issued.
  // Both calls copy it.
  NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(COMMON_NAME),
                                 -1, -1, 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return std::unexpected(openssl_error_text("can't set the certificate's name"));
  }
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), NOT_BEFORE) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), NOT_AFTER) != 1) {
    return std::unexpected(openssl_error_text("can't set the validity"));
  }
  // The DNS name here must stay equal to VOICE_CERT_DNS_NAME in the header; nothing ties the two
  // together.
  if (X509_set_pubkey(cert.get(), key.get()) != 1 ||
      !add_extension(cert.get(), NID_subject_alt_name, "DNS:orvane-voice") ||
      !add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE")) {
    return std::unexpected(openssl_error_text("can't fill the certificate"));
  }
  // Signing comes last because the signature covers the name, dates, key and extensions set above.
  // The call returns the signature's length, so success is any positive number, not 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return std::unexpected(openssl_error_text("can't sign the certificate"));
  }

  P8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
  auto cert_der = to_der<X509, i2d_X509>(cert.get());
  // A failed PKCS#8 conversion becomes an empty result here, so one check below covers all three
  // steps.
  auto key_der = pkcs8 ? to_der<PKCS8_PRIV_KEY_INFO, i2d_PKCS8_PRIV_KEY_INFO>(pkcs8.get()) : std::nullopt;
  if (!cert_der || !key_der) return std::unexpected(openssl_error_text("can't write the certificate"));

  VoiceCertificate made;
  made.cert_der = std::move(*cert_der);
  made.key_der = std::move(*key_der);
  SHA256(made.cert_der.data(), made.cert_der.size(), made.digest.data());
  return made;
}

std::expected<VoiceCertificate, std::string> load_voice_certificate(const std::filesystem::path& folder) {
  const auto cert_path = folder / VOICE_CERT_FILE;
  const auto key_path = folder / VOICE_KEY_FILE;
  auto cert = read_voice_file(cert_path);
  if (!cert) return std::unexpected(cert.error());
  auto key = read_voice_file(key_path);
  if (!key) return std::unexpected(key.error());
  VoiceCertificate loaded;
  // The two only work as a pair. If one is missing or empty, the other is not kept either, and the
  // fingerprint changes with the new certificate.
  if (*cert && *key && !(*cert)->empty() && !(*key)->empty()) {
    loaded.cert_der = bytes_of(**cert);
    loaded.key_der = bytes_of(**key);
  } else {
    auto made = make_voice_certificate();
    if (!made) return std::unexpected(made.error());
    loaded = std::move(*made);
    auto as_text = [](const std::vector<std::uint8_t>& bytes) {
      return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    // Only the certificate and key bytes are saved; the digest is derived again on every start.
    if (auto written = replace_file(cert_path, as_text(loaded.cert_der)); !written) {
      return std::unexpected(written.error());
    }
    if (auto written = replace_private_file(key_path, as_text(loaded.key_der)); !written) {
      return std::unexpected(written.error());
    }
  }
  // Hashes the bytes in use whichever way they came. A certificate read from disk has an all-zero
  // digest until this line.
  SHA256(loaded.cert_der.data(), loaded.cert_der.size(), loaded.digest.data());
  return loaded;
}

}  // namespace orvane
