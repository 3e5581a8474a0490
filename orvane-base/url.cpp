#include "orvane-base/url.h"

#include <optional>

#include "orvane-base/chars.h"
#include "orvane-base/utf8.h"

namespace orvane {
namespace {

struct LocalPort {
  std::string_view digits;  // possibly empty
  std::string_view after;   // what follows them
};

// The port of plain http to this machine, split from what follows it; nothing for any other
// address. The port has to end the authority, or "http://localhost:80@other-host/" would name
// another host.
std::optional<LocalPort> local_http_port(std::string_view url) {
  for (const std::string_view local : {std::string_view("http://127.0.0.1:"), std::string_view("http://localhost:")}) {
    if (!url.starts_with(local)) continue;
    const std::string_view rest = url.substr(local.size());
    std::size_t digits = 0;
    while (digits < rest.size() && is_ascii_digit(rest[digits])) ++digits;
    return LocalPort{rest.substr(0, digits), rest.substr(digits)};
  }
  return std::nullopt;
}

bool starts_with_any(std::string_view text, std::string_view chars) {
  return !text.empty() && chars.find(text.front()) != std::string_view::npos;
}

}  // namespace

bool is_list_url_allowed(std::string_view text) {
  if (text.empty()) return false;
  for (const Utf8Char ch : Utf8Chars(text)) {
    // Outside text that is not UTF-8 is no address either.
    if (!ch.code || *ch.code == '"' || is_unicode_white_space(*ch.code)) return false;
  }
  if (text.starts_with("https://")) return true;
  const auto port = local_http_port(text);
  return port && !port->digits.empty() && (port->after.empty() || starts_with_any(port->after, "/?#"));
}

bool is_allowed_release_url(std::string_view url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '"') return false;
  }
  if (url.starts_with("https://")) return true;
  const auto port = local_http_port(url);
  return port && !port->digits.empty() && port->digits.size() <= 5 &&
         (port->after.empty() || starts_with_any(port->after, "/?"));
}

}  // namespace orvane
