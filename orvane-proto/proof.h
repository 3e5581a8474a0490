// The password proof a Hello carries: both the server and game clients compute it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orvane {

// SHA-256 over the password's bytes followed by the 16-byte challenge nonce.
std::array<std::uint8_t, 32> password_proof(std::string_view password, const std::array<std::uint8_t, 16>& nonce);

}  // namespace orvane
