#include "server/plugins/database.h"

#include <sqlite3.h>

#include <climits>
#include <cstddef>
#include <string_view>

#include <lua.hpp>

#include "orvane-base/text.h"
#include "server/plugins/lua_api.h"
#include "server/plugins/sql_functions.h"

// Everything that can raise a Lua error here (a longjmp) runs while no C++ object that owns
// memory is alive in these frames; a statement in use is held in PluginDatabase::current so
// that a call cut short by an error still gets it finalized.

namespace orvane {

namespace {

// Plugins may not reach other files through the database.
int authorize(void*, int action, const char*, const char*, const char*, const char*) {
  return action == SQLITE_ATTACH || action == SQLITE_DETACH ? SQLITE_DENY : SQLITE_OK;
}

// Called by SQLite every few thousand steps: a statement that would hold the server past its
// run's budget and the grace is interrupted, and the call fails with "db: interrupted".
int past_grace(void* data) {
  const DbRun& run = static_cast<PluginDatabase*>(data)->run;
  if (run.started == nullptr) return 0;
  const auto now = (*run.monotonic)();
  const auto started = *run.started;
  return now > started && now - started > run.time_limit + DB_STATEMENT_GRACE ? 1 : 0;
}

// The kind of a Lua value that has no SQL form; none when it has one.
const char* unstorable_kind(lua_State* lua, int index) {
  switch (lua_type(lua, index)) {
    case LUA_TNIL:
    case LUA_TBOOLEAN:
    case LUA_TNUMBER:
    case LUA_TSTRING:
      return nullptr;
    case LUA_TLIGHTUSERDATA:
      return "lightuserdata";
    case LUA_TTABLE:
      return "table";
    case LUA_TFUNCTION:
      return "function";
    case LUA_TTHREAD:
      return "thread";
    case LUA_TUSERDATA:
      return "userdata";
    default:
      return "other";
  }
}

// Checks every parameter before the database is touched; the first bad one raises.
void check_params(lua_State* lua, int top) {
  for (int index = 2; index <= top; ++index) {
    if (const char* kind = unstorable_kind(lua, index)) {
      luaL_error(lua, "db: a %s can't be stored", kind);
    }
    if (lua_type(lua, index) == LUA_TSTRING) {
      std::size_t size = 0;
      const char* text = lua_tolstring(lua, index, &size);
      if (!is_valid_utf8(std::string_view(text, size))) luaL_argerror(lua, index, "not valid UTF-8 text");
    }
  }
}

// Raises "db: {message}" after finalizing the statement in use.
[[noreturn]] void raise_db_error(lua_State* lua, PluginDatabase& db, const char* message) {
  lua_pushfstring(lua, "db: %s", message);
  if (db.current != nullptr) {
    sqlite3_finalize(db.current);
    db.current = nullptr;
  }
  lua_error(lua);
  __builtin_unreachable();
}

void raise_sqlite_error(lua_State* lua, PluginDatabase& db) { raise_db_error(lua, db, sqlite3_errmsg(db.handle())); }

void bind_params(lua_State* lua, PluginDatabase& db, int top) {
  sqlite3_stmt* statement = db.current;
  const int wanted = sqlite3_bind_parameter_count(statement);
  const int given = top - 1;
  if (wanted != given) {
    lua_pushfstring(lua, "the statement has %d parameters but %d values were given", wanted, given);
    raise_db_error(lua, db, lua_tostring(lua, -1));
  }
  for (int index = 2; index <= top; ++index) {
    const int position = index - 1;
    int rc = SQLITE_OK;
    switch (lua_type(lua, index)) {
      case LUA_TNIL:
        rc = sqlite3_bind_null(statement, position);
        break;
      case LUA_TBOOLEAN:
        rc = sqlite3_bind_int64(statement, position, lua_toboolean(lua, index) ? 1 : 0);
        break;
      case LUA_TNUMBER:
        rc = lua_isinteger(lua, index) ? sqlite3_bind_int64(statement, position, lua_tointeger(lua, index))
                                       : sqlite3_bind_double(statement, position, lua_tonumber(lua, index));
        break;
      default: {
        std::size_t size = 0;
        const char* text = lua_tolstring(lua, index, &size);
        if (size >= static_cast<std::size_t>(INT_MAX)) raise_db_error(lua, db, "string or blob too big");
        rc = sqlite3_bind_text(statement, position, text, static_cast<int>(size), SQLITE_TRANSIENT);
        break;
      }
    }
    if (rc != SQLITE_OK) raise_sqlite_error(lua, db);
  }
}

// Prepares the first statement of the SQL text with its parameters bound into db.current;
// false when the text holds no statement at all.
bool prepare(lua_State* lua, PluginDatabase& db, const char* usage) {
  const int top = lua_gettop(lua);
  if (top < 1 || lua_type(lua, 1) != LUA_TSTRING) luaL_error(lua, "%s", usage);
  std::size_t size = 0;
  const char* sql = lua_tolstring(lua, 1, &size);
  if (!is_valid_utf8(std::string_view(sql, size))) luaL_argerror(lua, 1, "not valid UTF-8 text");
  check_params(lua, top);

  if (db.current != nullptr) {
    sqlite3_finalize(db.current);
    db.current = nullptr;
  }
  const PluginContext& context = plugin_context(lua);
  db.run = DbRun{&context.started, context.options->time_limit, &context.options->monotonic};
  if (size >= static_cast<std::size_t>(INT_MAX)) raise_db_error(lua, db, "string or blob too big");
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db.handle(), sql, static_cast<int>(size), &statement, nullptr) != SQLITE_OK) {
    raise_sqlite_error(lua, db);
  }
  if (statement == nullptr) return false;
  db.current = statement;
  bind_params(lua, db, top);
  return true;
}

PluginDatabase& upvalue_db(lua_State* lua) {
  return *static_cast<PluginDatabase*>(lua_touserdata(lua, lua_upvalueindex(1)));
}

int db_exec(lua_State* lua) {
  PluginDatabase& db = upvalue_db(lua);
  if (!prepare(lua, db, "db.exec(sql, ...)")) {
    lua_pushinteger(lua, 0);
    return 1;
  }
  const int rc = sqlite3_step(db.current);
  if (rc == SQLITE_ROW) raise_db_error(lua, db, "Execute returned results - did you mean to call query?");
  if (rc != SQLITE_DONE) raise_sqlite_error(lua, db);
  sqlite3_finalize(db.current);
  db.current = nullptr;
  lua_pushinteger(lua, static_cast<lua_Integer>(sqlite3_changes64(db.handle())));
  return 1;
}

int db_query(lua_State* lua) {
  PluginDatabase& db = upvalue_db(lua);
  const bool has_statement = prepare(lua, db, "db.query(sql, ...)");
  lua_createtable(lua, 0, 0);
  if (!has_statement) return 1;
  sqlite3_stmt* statement = db.current;
  const int columns = sqlite3_column_count(statement);
  for (int row = 1; row <= DB_QUERY_ROWS; ++row) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) raise_sqlite_error(lua, db);
    lua_createtable(lua, 0, columns);
    for (int column = 0; column < columns; ++column) {
      const int type = sqlite3_column_type(statement, column);
      // A NULL sets nothing, so an earlier column of the same name keeps its value.
      if (type == SQLITE_NULL) continue;
      const char* name = sqlite3_column_name(statement, column);
      if (name == nullptr) raise_db_error(lua, db, "out of memory");
      lua_pushstring(lua, name);
      switch (type) {
        case SQLITE_INTEGER:
          lua_pushinteger(lua, static_cast<lua_Integer>(sqlite3_column_int64(statement, column)));
          break;
        case SQLITE_FLOAT:
          lua_pushnumber(lua, sqlite3_column_double(statement, column));
          break;
        case SQLITE_TEXT: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
          lua_pushlstring(lua, text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
          break;
        }
        default: {
          const auto* blob = static_cast<const char*>(sqlite3_column_blob(statement, column));
          lua_pushlstring(lua, blob, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
          break;
        }
      }
      lua_rawset(lua, -3);
    }
    lua_rawseti(lua, -2, row);
  }
  sqlite3_finalize(db.current);
  db.current = nullptr;
  return 1;
}

}  // namespace

std::expected<std::shared_ptr<PluginDatabase>, std::string> PluginDatabase::open(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) return std::unexpected(std::string("the path holds a NUL character"));
  if (!is_valid_utf8(name)) return std::unexpected(std::string("the path is not UTF-8 text"));
  sqlite3* handle = nullptr;
  const int rc =
      sqlite3_open_v2(name.c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string reason = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close(handle);
    return std::unexpected(std::move(reason));
  }
  std::shared_ptr<PluginDatabase> db(new PluginDatabase(handle));
  if (const int registered = register_linear_functions(handle); registered != SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errstr(registered)));
  }
  sqlite3_hard_heap_limit64(DB_HEAP_LIMIT);
  sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, DB_LENGTH_LIMIT);
  sqlite3_limit(handle, SQLITE_LIMIT_SQL_LENGTH, DB_SQL_LENGTH_LIMIT);
  sqlite3_limit(handle, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, DB_PATTERN_LIMIT);
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, DB_BUSY_TIMEOUT_MS);
  // Plugin SQL may neither load code into the server nor reach files beyond this one.
  sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_limit(handle, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_set_authorizer(handle, authorize, nullptr);
  sqlite3_progress_handler(handle, DB_PROGRESS_STEPS, past_grace, db.get());
  return db;
}

PluginDatabase::~PluginDatabase() {
  finalize_current();
  sqlite3_close(db_);
}

void PluginDatabase::finalize_current() {
  if (current != nullptr) {
    sqlite3_finalize(current);
    current = nullptr;
  }
}

std::optional<std::string> PluginDatabase::end_call(bool failed) {
  finalize_current();
  // The run is over; ending its transaction is not cut short.
  run = DbRun{};
  if (sqlite3_get_autocommit(db_) != 0) return std::nullopt;
  // An open transaction would hold every other plugin's writes and be lost at shutdown.
  if (!failed && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
    return std::string("db: a transaction left open was committed");
  }
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return std::string("db: a transaction left open was rolled back");
}

void push_db_table(lua_State* lua, PluginDatabase* database) {
  lua_createtable(lua, 0, 2);
  lua_pushlightuserdata(lua, database);
  lua_pushcclosure(lua, db_exec, 1);
  lua_setfield(lua, -2, "exec");
  lua_pushlightuserdata(lua, database);
  lua_pushcclosure(lua, db_query, 1);
  lua_setfield(lua, -2, "query");
}

}  // namespace orvane
