// The built server program for tests that talk to it over loopback: started in a temporary
// folder on a port the system picks, and fake game clients joined to it. Every wait has a
// deadline.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvane-net/udp_endpoint.h"
#include "testing/fake_client.h"
#include "testing/server_process.h"

namespace orvane::test {

// Sanitizer builds start slowly.
inline constexpr std::chrono::seconds PROCESS_WAIT{10};

struct RunningServer {
  std::unique_ptr<ServerProcess> process;
  std::uint16_t port = 0;
};

// Starts the server on 127.0.0.1 with port 0 (plus `extra` arguments, in `dir` when given) and
// waits for its listening line; `process` is empty (and the test has failed) when it did not
// come up. `program` is the server program to start.
inline RunningServer start_server(std::vector<std::string> extra = {},
                                  std::optional<std::filesystem::path> dir = std::nullopt,
                                  const std::filesystem::path& program = ORVANE_SERVER_BIN) {
  std::vector<std::string> args{"--port", "0", "--bind", "127.0.0.1"};
  args.insert(args.end(), extra.begin(), extra.end());
  RunningServer running;
  auto process = ServerProcess::start(program, args, std::move(dir));
  EXPECT_TRUE(process) << (process ? "" : process.error());
  if (!process) return running;
  running.process = std::move(*process);
  const auto port = running.process->wait_listening(PROCESS_WAIT);
  EXPECT_TRUE(port) << running.process->stderr_text();
  running.port = port.value_or(0);
  return running;
}

// A fake client named `name` that joined the server at `server` (the test fails when it was not
// welcomed).
inline std::unique_ptr<FakeClient> join_as(const std::string& name, const SocketAddr& server) {
  ClientIdentity identity;
  identity.name = name;
  auto client = std::make_unique<FakeClient>(identity);
  EXPECT_TRUE(client->connect(server));
  auto reply = client->join(PROCESS_WAIT);
  EXPECT_TRUE(reply && *reply && std::holds_alternative<Welcome>(**reply)) << name << " was not welcomed";
  return client;
}

// The same on 127.0.0.1 and `port`.
inline std::unique_ptr<FakeClient> join_as(const std::string& name, std::uint16_t port) {
  return join_as(name, SocketAddr::v4({127, 0, 0, 1}, port));
}

// The IPv6 loopback address at `port`, when this machine can listen there (some containers and
// CI machines have no IPv6 at all).
inline std::optional<SocketAddr> ipv6_loopback(std::uint16_t port) {
  if (!UdpEndpoint::open("[::1]:0")) return std::nullopt;
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  return SocketAddr::v6(loopback, port);
}

}  // namespace orvane::test
