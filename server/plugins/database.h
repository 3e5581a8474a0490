// The one SQLite database that all plugins share, and the `db` table of the plugin API
// (`db.exec`, `db.query`): one statement per call, always prepared with its values bound,
// never able to load extensions or attach other files.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct lua_State;
struct sqlite3;
struct sqlite3_stmt;

namespace orvane {

// Statements that take longer than this to get a lock fail as busy.
inline constexpr int DB_BUSY_TIMEOUT_MS = 5000;
// A query returns at most this many rows.
inline constexpr int DB_QUERY_ROWS = 1000;
// A statement is interrupted once the run of plugin code it belongs to has gone on this long
// past its time budget: as long as a statement may wait for a lock, so that nothing that could
// finish by waiting is cut.
inline constexpr std::chrono::milliseconds DB_STATEMENT_GRACE{DB_BUSY_TIMEOUT_MS};
// SQLite virtual-machine steps between two looks at the clock.
inline constexpr int DB_PROGRESS_STEPS = 10000;
// What SQLite may allocate in the server, all statements and the page cache together: like a
// plugin's Lua state. Only the plugin database uses SQLite in the server, and its calls never
// overlap, so this is the share of the one statement running.
inline constexpr long long DB_HEAP_LIMIT = 64LL << 20;
// The longest string or blob (and row) a statement may make or store; past it the call fails
// with "db: string or blob too big".
inline constexpr int DB_LENGTH_LIMIT = 8 << 20;
// The longest SQL text of one call, as long as a plugin's server.lua.
inline constexpr int DB_SQL_LENGTH_LIMIT = 1 << 20;
// The longest LIKE or GLOB pattern. One match is a single step that no interrupt reaches, and
// its time grows with the pattern's length times the text's.
inline constexpr int DB_PATTERN_LIMIT = 64;

// The run of plugin code a database call belongs to: when its budget started, how long it
// is, and the clock to read.
struct DbRun {
  const std::chrono::steady_clock::time_point* started = nullptr;
  std::chrono::nanoseconds time_limit{0};
  const std::function<std::chrono::steady_clock::time_point()>* monotonic = nullptr;
};

class PluginDatabase {
 public:
  // Opens (creating when missing) the database at `path`, which must be UTF-8 without NUL;
  // the error is the reason.
  static std::expected<std::shared_ptr<PluginDatabase>, std::string> open(const std::filesystem::path& path);

  PluginDatabase(const PluginDatabase&) = delete;
  PluginDatabase& operator=(const PluginDatabase&) = delete;
  ~PluginDatabase();

  // Called when a run of plugin code has returned (`failed` when it ended in an error): a
  // statement a failed call left behind is finalized, and a transaction left open is
  // committed (rolled back after an error, or when the commit fails). The result says what
  // happened to a transaction, for the plugin's log; none when none was open.
  std::optional<std::string> end_call(bool failed);

  sqlite3* handle() const { return db_; }

  // The statement of the db call now running; a call that ends in a Lua error leaves it for
  // end_call or the next db call to finalize.
  sqlite3_stmt* current = nullptr;

  // The run the call now running belongs to; set by each call before SQLite runs.
  DbRun run;

 private:
  explicit PluginDatabase(sqlite3* db) : db_(db) {}
  void finalize_current();

  sqlite3* db_ = nullptr;
};

// Pushes a new table holding `exec` and `query`, bound to `database` (which must outlive the
// state). Raises a Lua error when memory runs out.
void push_db_table(lua_State* lua, PluginDatabase* database);

}  // namespace orvane
