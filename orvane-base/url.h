// Which addresses the programs may hand to curl: https anywhere, plain http only to this
// machine. The server's heartbeat and the supervisor's release checks each keep their own
// character and port rules, side by side here so that the difference stays in view.
#pragma once

#include <string_view>

namespace orvane {

// An address the heartbeat may be sent to: "https://...", or plain http to this machine
// ("http://127.0.0.1:", "http://localhost:") with a port of any length followed by the end,
// '/', '?' or '#'. The text must be UTF-8 with no white space and no double quote anywhere.
bool is_list_url_allowed(std::string_view text);

// An address the supervisor may fetch releases from: "https://...", or plain http to this
// machine with a port of one to five digits followed by the end, '/' or '?'. No byte at or
// below the space, no DEL and no double quote; other bytes are not examined.
bool is_allowed_release_url(std::string_view url);

}  // namespace orvane
