#include "server/plugins/run_deadline.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace orvane {

namespace {

// Plugin code runs on one thread at a time (the server's main thread), so one timer and
// one handler serve every plugin host of the process.
std::atomic<lua_State*> running_thread{nullptr};
std::atomic<lua_Hook> deadline_hook{nullptr};
std::atomic<int> deadline_mask{0};

bool timer_made = false;
timer_t timer{};
pid_t timer_thread = 0;  // the thread the timer signals

// A real-time signal nothing else in the process uses; glibc keeps the first two for itself.
int deadline_signal() { return SIGRTMIN + 4; }

static_assert(std::atomic<lua_State*>::is_always_lock_free && std::atomic<lua_Hook>::is_always_lock_free,
              "the signal handler reads these");

void on_deadline(int) {
  const int saved_errno = errno;
  lua_State* thread = running_thread.load(std::memory_order_relaxed);
  const lua_Hook hook = deadline_hook.load(std::memory_order_relaxed);
  if (thread != nullptr && hook != nullptr) {
    lua_sethook(thread, hook, deadline_mask.load(std::memory_order_relaxed), 1);
  }
  errno = saved_errno;
}

// The timer that signals the calling thread; made again when another thread runs plugins.
bool ensure_timer() {
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  if (timer_made && timer_thread == self) return true;
  if (timer_made) {
    timer_delete(timer);
    timer_made = false;
  } else {
    struct sigaction action {};
    action.sa_handler = on_deadline;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(deadline_signal(), &action, nullptr) != 0) return false;
  }
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = deadline_signal();
  event._sigev_un._tid = self;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return false;
  timer_made = true;
  timer_thread = self;
  return true;
}

void set_timer(std::chrono::nanoseconds after) {
  itimerspec spec{};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(after);
  spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
  spec.it_value.tv_nsec = static_cast<long>((after - seconds).count());
  timer_settime(timer, 0, &spec, nullptr);
}

}  // namespace

void arm_run_deadline(lua_State* main, std::chrono::nanoseconds after, lua_Hook hook, int mask) {
  if (!ensure_timer()) return;
  deadline_hook.store(hook, std::memory_order_relaxed);
  deadline_mask.store(mask, std::memory_order_relaxed);
  running_thread.store(main, std::memory_order_relaxed);
  // A zero time would disarm the timer rather than fire it.
  set_timer(after > std::chrono::nanoseconds::zero() ? after : std::chrono::nanoseconds(1));
}

void disarm_run_deadline() {
  running_thread.store(nullptr, std::memory_order_relaxed);
  if (timer_made) set_timer(std::chrono::nanoseconds::zero());
}

lua_State* swap_running_thread(lua_State* thread) {
  // Only while a run is armed: outside one the handler must find no thread.
  lua_State* previous = running_thread.load(std::memory_order_relaxed);
  if (previous != nullptr) running_thread.store(thread, std::memory_order_relaxed);
  return previous;
}

}  // namespace orvane
