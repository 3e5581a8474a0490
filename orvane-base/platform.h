// Process-level set-up of the Linux platform: signals and thread names.
#pragma once

#include <string_view>

namespace orvane {

// A write to a pipe whose reader has gone must fail with EPIPE, not kill the process.
void ignore_sigpipe();

// Names the calling thread (the system keeps at most 15 bytes of it).
void set_current_thread_name(std::string_view name);

}  // namespace orvane
