// Closing a plugin's Lua state under a time budget.
//
// Lua runs finalizers with hooks switched off, so the count hook that bounds every other run
// of plugin code never fires inside one, and a finalizer that loops would hold the main thread
// for good. So a close runs under a watchdog thread: once the budget is spent it signals the
// main thread, and when the signal finds the thread inside Lua's own code (not inside the
// allocator, the database, the C library or any of our functions, which may hold locks or
// objects) the handler jumps back out of the close. The state is then abandoned as it is,
// never touched again; its memory stays reachable so that nothing frees it under a half-closed
// state.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <lua.hpp>

#include "server/plugins/lua_api.h"

namespace orvane {

namespace {

// Sent by the watchdog to the thread that closes the state.
int stop_signal() { return SIGRTMIN + 2; }

// The watchdog signals again this often until the jump is taken or the close ends.
constexpr std::chrono::milliseconds RESIGNAL_INTERVAL{1};

struct CodeRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

// The executable segments of the shared Lua library.
struct LuaCode {
  CodeRange ranges[4];
  int count = 0;
};

LuaCode lua_code;
// Armed while a close runs; the signal handler jumps here.
std::atomic<sigjmp_buf*> close_jump{nullptr};

int collect_lua_code(dl_phdr_info* info, std::size_t, void* data) {
  const auto target = reinterpret_cast<std::uintptr_t>(data);
  bool holds_target = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    if (target >= begin && target < begin + segment.p_memsz) holds_target = true;
  }
  if (!holds_target) return 0;
  for (int i = 0; i < info->dlpi_phnum && lua_code.count < 4; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    lua_code.ranges[lua_code.count++] = CodeRange{begin, begin + segment.p_memsz};
  }
  return 1;
}

// Finds Lua's code once. Only a shared library can be told apart from ours: linked into the
// program itself it cannot, and then a close is never cut short.
void find_lua_code() {
  Dl_info info{};
  void* target = dlsym(RTLD_DEFAULT, "lua_close");
  if (target == nullptr || dladdr(target, &info) == 0 || info.dli_fname == nullptr) return;
  Dl_info program{};
  if (dladdr(reinterpret_cast<void*>(&find_lua_code), &program) != 0 && program.dli_fbase == info.dli_fbase) return;
  dl_iterate_phdr(collect_lua_code, target);
}

bool in_lua_code(std::uintptr_t pc) {
  for (int i = 0; i < lua_code.count; ++i) {
    if (pc >= lua_code.ranges[i].begin && pc < lua_code.ranges[i].end) return true;
  }
  return false;
}

std::uintptr_t interrupted_pc(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

void on_stop_signal(int, siginfo_t*, void* context) {
  sigjmp_buf* jump = close_jump.load();
  if (jump == nullptr || !in_lua_code(interrupted_pc(context))) return;  // the watchdog tries again
  close_jump.store(nullptr);
  siglongjmp(*jump, 1);
}

}  // namespace

bool closes_can_be_cut() {
  static const bool ready = [] {
  // The thread sanitizer holds a signal back until the thread calls into it, which code
  // spinning inside Lua never does.
#if (!defined(__x86_64__) && !defined(__aarch64__)) || defined(__SANITIZE_THREAD__)
    return false;
#endif
    find_lua_code();
    if (lua_code.count == 0) return false;
    struct sigaction action {};
    action.sa_sigaction = on_stop_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(stop_signal(), &action, nullptr) == 0;
  }();
  return ready;
}

namespace {

// States whose close was cut short: kept so their memory is never freed or reported lost.
std::vector<lua_State*>& abandoned_states() {
  static auto* states = new std::vector<lua_State*>();
  return *states;
}

// Signals `thread` once `limit` has passed, and again until `done` is set.
class Watchdog {
 public:
  Watchdog(pthread_t thread, std::chrono::nanoseconds limit)
      : worker_([this, thread, limit] {
          std::unique_lock lock(mutex_);
          if (changed_.wait_for(lock, limit, [this] { return done_; })) return;
          while (!done_) {
            pthread_kill(thread, stop_signal());
            changed_.wait_for(lock, RESIGNAL_INTERVAL, [this] { return done_; });
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread worker_;
};

// lua_close under the jump; false when the signal cut it short. Kept apart so that no local
// of the caller lives across the jump.
bool close_under_jump(lua_State* lua) {
  sigjmp_buf jump;
  if (sigsetjmp(jump, 1) != 0) return false;
  close_jump.store(&jump);
  lua_close(lua);
  close_jump.store(nullptr);
  return true;
}

}  // namespace

bool close_plugin_state(PluginContext& context, lua_State* lua) {
  start_budget(context, lua);
  if (!closes_can_be_cut()) {
    lua_close(lua);
    return true;
  }
  sigset_t stop{};
  sigset_t before{};
  sigemptyset(&stop);
  sigaddset(&stop, stop_signal());
  pthread_sigmask(SIG_UNBLOCK, &stop, &before);
  bool closed = true;
  {
    Watchdog watchdog(pthread_self(), context.options->time_limit);
    closed = close_under_jump(lua);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!closed) {
    abandoned_states().push_back(lua);
    queue_host_log(context, "warning: a finalizer took too long and was stopped");
  }
  return closed;
}

}  // namespace orvane
