// Process-level set-up of the Linux platform: signals and thread names.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <thread>

namespace orvane {

// A write to a pipe whose reader has gone must fail with EPIPE, not kill the process.
void ignore_sigpipe();

// Names the calling thread (the system keeps at most 15 bytes of it).
void set_current_thread_name(std::string_view name);

// Starts a thread running `body` and names it (cut to 15 bytes) before returning, so nothing
// that looks at the process afterwards sees it unnamed; none when it could not be started.
std::optional<std::thread> start_named_thread(std::string_view name, std::function<void()> body);

}  // namespace orvane
