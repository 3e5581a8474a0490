// The voice certificate files: made once and kept, remade when either is missing or empty,
// anything but a small regular file in their place refused as it is, and the TLS
// configuration's refusal of a key it cannot use.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "server/voice/certificate.h"
#include "server/voice/listener.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"

namespace orvane {
namespace {

// Runs the voice certificate loader against a fresh temporary folder and checks both what it
// returns and what it leaves on disk. A first load has to create the certificate and key files;
// later loads then meet them untouched, missing, emptied or replaced by something else, and must
// reuse, remake or refuse accordingly. The last test skips the disk and hands mismatched pairs
// straight to the TLS context. The folder helper reads a file that can't be opened as no bytes,
// and its writes truncate, so writing an empty string empties a file.
struct Folder {
  Folder() { EXPECT_TRUE(dir.ok()) << dir.error(); }
  std::vector<std::uint8_t> read(std::string_view name) const {
    std::ifstream in(path / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write(std::string_view name, std::string_view bytes) const {
    std::ofstream(path / name, std::ios::binary) << bytes;
  }
  TempDir dir;
  const std::filesystem::path& path = dir.path();
};

TEST(VoiceCertificateFiles, AreMadeOnceWithAnOwnerOnlyKeyAndReused) {
  Folder folder;
  auto first = load_voice_certificate(folder.path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(folder.read(VOICE_CERT_FILE), first->cert_der);
  EXPECT_EQ(folder.read(VOICE_KEY_FILE), first->key_der);
  std::array<std::uint8_t, 32> digest{};
  SHA256(first->cert_der.data(), first->cert_der.size(), digest.data());
  // The digest is SHA-256 over the whole DER certificate, recomputed here from the returned bytes
  // rather than taken from the loader.
  EXPECT_EQ(first->digest, digest);
  struct stat key_stat {};
  ASSERT_EQ(::stat((folder.path / VOICE_KEY_FILE).c_str(), &key_stat), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits before
  // comparing.
  EXPECT_EQ(key_stat.st_mode & 0777, 0600u);
  EXPECT_TRUE(make_voice_tls_context(*first));

  auto again = load_voice_certificate(folder.path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->digest, first->digest);
  EXPECT_EQ(again->key_der, first->key_der);
  // Catches stray files, such as a temporary one from writing, that neither load may leave in the
  // folder.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path)) {
    EXPECT_TRUE(entry.path().filename() == VOICE_CERT_FILE || entry.path().filename() == VOICE_KEY_FILE)
        << "left behind: " << entry.path();
  }
}

TEST(VoiceCertificateFiles, AMissingOrEmptyFileRemakesBoth) {
  struct Case {
    const char* what;
    std::function<void(const Folder&)> spoil;
  };
  // The first two labels name the file that survives: removing the key leaves "only the
  // certificate".
  const Case cases[] = {
      {"only the certificate", [](const Folder& f) { std::filesystem::remove(f.path / VOICE_KEY_FILE); }},
      {"only the key", [](const Folder& f) { std::filesystem::remove(f.path / VOICE_CERT_FILE); }},
      {"an empty key file", [](const Folder& f) { f.write(VOICE_KEY_FILE, ""); }},
  };
  for (const Case& c : cases) {
    Folder folder;
    auto first = load_voice_certificate(folder.path);
    ASSERT_TRUE(first);
    c.spoil(folder);
    auto remade = load_voice_certificate(folder.path);
    ASSERT_TRUE(remade) << c.what;
    // A changed digest shows that a surviving certificate was not kept. The two reads below then
    // show that both files on disk come from the new pair, since a new key beside an old
    // certificate would not match.
    EXPECT_NE(remade->digest, first->digest) << c.what;
    EXPECT_EQ(folder.read(VOICE_CERT_FILE), remade->cert_der) << c.what;
    EXPECT_EQ(folder.read(VOICE_KEY_FILE), remade->key_der) << c.what;
  }
}

// Whatever stands in place of either file is named in the error, read without waiting and
// without end, and left as it is, and the other file is not rewritten.
TEST(VoiceCertificateFiles, AnythingButASmallRegularFileIsRefusedAndLeftAlone) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> put;
    const char* error;
  };
  // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never ends, so
  // a careless read would hang the test instead of failing it.
  const Case cases[] = {
      {"a FIFO", [](const std::filesystem::path& p) { EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
       "not a regular file"},
      {"a link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"a file of a megabyte",
       [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << std::string(1 << 20, 'x'); },
       "larger than "},
  };
  for (const Case& c : cases) {
    for (const std::string_view name : {VOICE_CERT_FILE, VOICE_KEY_FILE}) {
      Folder folder;
      ASSERT_TRUE(load_voice_certificate(folder.path));
      const std::string_view other = name == VOICE_CERT_FILE ? VOICE_KEY_FILE : VOICE_CERT_FILE;
      const auto kept = folder.read(other);
      // The name has to be free first: mkfifo and create_symlink fail on an existing path.
      std::filesystem::remove(folder.path / name);
      c.put(folder.path / name);
      // symlink_status does not follow links, so the /dev/zero case is recorded as a symlink and
      // not as the device behind it.
      const auto put = std::filesystem::symlink_status(folder.path / name).type();

      auto loaded = load_voice_certificate(folder.path);
      ASSERT_FALSE(loaded) << c.what << " as " << name;
      const std::string expected = "can't read " + (folder.path / name).string() + ": " + c.error;
      // Compared as a prefix because the oversize message continues after "larger than ".
      EXPECT_TRUE(loaded.error().starts_with(expected)) << loaded.error();
      EXPECT_EQ(folder.read(other), kept) << c.what << " as " << name;
      EXPECT_EQ(std::filesystem::symlink_status(folder.path / name).type(), put) << c.what << " as " << name;
      // For the megabyte case the type proves little, as a remade certificate or key would be a
      // regular file too. The size settles it: still 1 << 20, or 1048576, bytes.
      if (put == std::filesystem::file_type::regular) {
        EXPECT_EQ(std::filesystem::file_size(folder.path / name), 1u << 20) << name << " was replaced";
      }
    }
  }
}

TEST(VoiceCertificateFiles, AKeyTheTlsConfigurationCannotUseIsRefused) {
  auto pair = make_voice_certificate();
  auto other = make_voice_certificate();
  ASSERT_TRUE(pair && other);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> key;
    const char* error;
  };
  // The second key loads properly, having come from a generated pair, so that case gets past
  // parsing and reaches the check against the certificate.
  const Case cases[] = {
      {"bytes that are no key", {0x30, 0x03, 0x02, 0x01, 0x00}, "the voice key is not a PKCS#8 key that loads"},
      {"the key of another certificate", other->key_der, "the voice key does not belong to the certificate"},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps the certificate valid and changes the key alone, so a refusal
    // can be put down to the key.
    VoiceCertificate broken = *pair;
    broken.key_der = c.key;
    auto context = make_voice_tls_context(broken);
    ASSERT_FALSE(context) << c.what;
    EXPECT_TRUE(context.error().starts_with(c.error)) << c.what << ": " << context.error();
  }
}

}  // namespace
}  // namespace orvane
