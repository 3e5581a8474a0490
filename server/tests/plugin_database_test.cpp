// The plugins' shared database through db.exec and db.query: tables, bound values and their
// types both ways, the error texts, the row limit, one file shared by several plugins, open
// transactions ended when a call returns (rolled back when anything in it failed), statements
// interrupted past their run's budget and grace, no way to other files, the length and memory
// limits, and instr, replace and trim giving SQLite's results in linear time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/plugins/database.h"
#include "server/plugins/plugin_host.h"
#include "server/tests/plugin_fixture.h"

namespace orvane {
namespace {

using test::LoadedPlugins;
using test::log_texts;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The rows of `sql` (one text column) in the database file, read by a connection of its own.
std::vector<std::string> rows_in_file(const std::filesystem::path& path, const char* sql) {
  // The file must already hold the table: sqlite3_open creates a missing file, so a wrong path
  // shows up as a failed prepare, not a failed open.
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK);
  // A failed prepare leaves `statement` null. The check ends the helper with no rows after the
  // failure is recorded, instead of stepping a null statement.
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    // The text pointer is null for an SQL NULL and std::string can't be built from that, so `sql`
    // must select a column without NULLs. The copy also has to be made here, because the next step
    // invalidates the pointer.
    rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  // Finalizing comes before closing: sqlite3_close refuses a connection that still has a
  // statement. Finalizing null does nothing.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// GoogleTest builds a new fixture for each test, so each starts with its own temporary folder and
// an empty database. Within one test the tables stay from one run() to the next.
struct Database : ::testing::Test {
  // A snippet that fails also yields a Log action, so the returned lines carry error texts as well
  // as what the snippet logged itself.
  std::vector<std::string> run(const std::string& code) { return log_texts(p.run(code)); }
  // The plugin's name becomes the prefix of its log lines, hence the "[a] " in the expectations of
  // this fixture.
  test::Runner p{"a"};
};

TEST_F(Database, TablesRowsAndBoundValuesWithTheirTypes) {
  EXPECT_THAT(run("log(db.exec('CREATE TABLE t (a, b, c)'))"), ElementsAre("[a] 0"));
  // The nil in the middle has to count as a value. If the arguments ended at the first nil, three
  // parameters would meet one value and the call would fail.
  EXPECT_THAT(run("log(db.exec('INSERT INTO t VALUES (?, ?, ?)', true, nil, 'x'))"), ElementsAre("[a] 1"));
  // The doubled backslash leaves the escape to Lua, which makes a string starting with a zero
  // byte. The columns have no declared type, so SQLite converts nothing and 2.0 stays a float
  // beside the integer 2.
  EXPECT_THAT(run("log(db.exec('INSERT INTO t VALUES (?, ?, ?)', 2, 2.0, '\\0bin'))"), ElementsAre("[a] 1"));
  // Lua's long brackets let the SQL keep its own single quotes. The last value is the smallest
  // 64-bit integer, which would lose its integer type if it passed through a float.
  EXPECT_THAT(run("log(db.exec([[INSERT INTO t VALUES (3, x'00ff61', -9223372036854775808)]]))"), ElementsAre("[a] 1"));
  // Rows are counted when the WHERE clause matches them, even if their values stay the same: a is
  // 1, 2 and 3 here, so two match.
  EXPECT_THAT(run("log(db.exec('UPDATE t SET c = c WHERE a >= 2'))"), ElementsAre("[a] 2"));

  // Each value as it arrives: its Lua type and its form (the log line makes the blob's byte
  // that is not UTF-8 a replacement character).
  const std::string show = R"lua(
local function show(v)
  if v == nil then return "none" end
  if type(v) == "number" then return math.type(v) .. ":" .. tostring(v) end
  return type(v) .. ":" .. string.format("%q", v)
end
for _, row in ipairs(db.query("SELECT a, b, c FROM t ORDER BY rowid")) do
  log(show(row.a) .. " " .. show(row.b) .. " " .. show(row.c))
end
)lua";
  // `true` comes back as the integer 1, since SQLite has no boolean type. The blob's bytes 00 ff
  // 61 appear as \0, the replacement character and a. The expected literal is split before that
  // "a" because C++ would otherwise read it as another digit of the \xbd escape.
  EXPECT_THAT(run(show), ElementsAre("[a] integer:1 none string:\"x\"", "[a] integer:2 float:2.0 string:\"\\0bin\"",
                                     "[a] integer:3 string:\"\\0\xef\xbf\xbd"
                                     "a\" integer:-9223372036854775808"));

  // A NULL column sets no key; a later column of the same name wins unless it is NULL.
  EXPECT_THAT(run("local r = db.query('SELECT 1 AS a, NULL AS b')[1] log(r.a .. ' ' .. tostring(r.b))"),
              ElementsAre("[a] 1 nil"));
  EXPECT_THAT(run("local r = db.query('SELECT 1 AS k, 2 AS k, NULL AS k')[1] log(r.k)"), ElementsAre("[a] 2"));
  // A query without matches gives an empty table, not nil, so a plugin can take its length or loop
  // over it unchecked.
  EXPECT_THAT(run("log(#db.query('SELECT * FROM t WHERE a > ?', 99))"), ElementsAre("[a] 0"));
}

TEST_F(Database, ErrorsAreLuaErrorsWithTheirTexts) {
  // One table with one column serves all the cases, so a case that stored a row by mistake would
  // be seen by the count after the loop.
  run("db.exec('CREATE TABLE t (a)')");
  const struct {
    const char* code;
    const char* error;
  } cases[] = {
      {"db.exec(5)", "db.exec(sql, ...)"},
      {"db.exec()", "db.exec(sql, ...)"},
      {"db.query({})", "db.query(sql, ...)"},
      {"db.exec('INSERT INTO t VALUES (?)', {})", "db: a table can't be stored"},
      {"db.exec('INSERT INTO t VALUES (?)', print)", "db: a function can't be stored"},
      {"db.exec('INSERT INTO t VALUES (?)', coroutine.create(print))", "db: a thread can't be stored"},
      {"db.exec('SELECT 1')", "db: Execute returned results - did you mean to call query?"},
      {"db.exec('INSERT INTO t VALUES (?)')", "db: the statement has 1 parameters but 0 values were given"},
      {"db.exec('INSERT INTO t VALUES (?)', 1, 2)", "db: the statement has 1 parameters but 2 values were given"},
      {"db.exec('INSERT INTO nowhere VALUES (1)')", "db: no such table: nowhere"},
      {"db.query('SELEC 1')", "db: near \"SELEC\": syntax error"},
      {"db.exec('INSERT INTO t VALUES (?)', 'bad \\xff')", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // ElementsAre asks for exactly one line, so a failing call must not log anything besides its
    // error. The substring match leaves out the prefix in front of the database's text.
    EXPECT_THAT(run(c.code), ElementsAre(HasSubstr(c.error))) << c.code;
  }
  // A value that can't be stored changes nothing.
  EXPECT_THAT(run("log(#db.query('SELECT * FROM t'))"), ElementsAre("[a] 0"));
  // A caught error leaves the database usable.
  EXPECT_THAT(run("pcall(db.query, 'SELEC') log(db.exec('INSERT INTO t VALUES (1)'))"), ElementsAre("[a] 1"));
}

TEST_F(Database, OnlyTheFirstStatementRunsAndQueriesStopAtAThousandRows) {
  // The text after the first semicolon is dropped without an error: the count of tables that
  // follows is 1, not 2.
  run("db.exec('CREATE TABLE one (x); CREATE TABLE two (x)')");
  EXPECT_THAT(run("log(#db.query(\"SELECT name FROM sqlite_schema WHERE type = 'table'\"))"), ElementsAre("[a] 1"));
  // db.query also accepts a statement that returns no rows. It runs to its end and gives an empty
  // table; the next query finds the inserted row.
  EXPECT_THAT(run("log(#db.query('INSERT INTO one VALUES (1)'))"), ElementsAre("[a] 0"));
  EXPECT_THAT(run("log(#db.query('SELECT * FROM one'))"), ElementsAre("[a] 1"));

  // Counts from 1 to 1500, so the result is longer than the row limit and each row's value equals
  // its place.
  const std::string many =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) SELECT i FROM n";
  // Reaching the limit is not an error: the rows past it are left out. That rows[1000].i is 1000
  // shows the first thousand were kept, in order.
  EXPECT_THAT(run("local rows = db.query('" + many + "') log(#rows .. ' ' .. rows[1000].i)"),
              ElementsAre("[a] 1000 1000"));
  // Blanks and comments hold no statement.
  EXPECT_THAT(run("log(db.exec('  -- nothing')) log(#db.query(''))"), ElementsAre("[a] 0", "[a] 0"));
}

TEST_F(Database, OtherFilesAndExtensionsAreOutOfReach) {
  // The path goes inside single quotes in the SQL, which in turn sits in a Lua string in double
  // quotes, so it must contain neither.
  const std::string other = (p.folder.root() / "other.db").string();
  const struct {
    std::string code;
  } cases[] = {
      {"db.exec(\"ATTACH DATABASE '" + other + "' AS other\")"},
      {"db.exec(\"VACUUM INTO '" + other + "'\")"},
      {"db.query(\"SELECT load_extension('libm.so.6')\")"},
  };
  for (const auto& c : cases) {
    // The "db: " prefix shows that the database refused the statement, rather than the snippet
    // failing as Lua. The rest of the text is left open.
    EXPECT_THAT(run(c.code), ElementsAre(StartsWith("[a] error in command: db: "))) << c.code;
  }
  // An error alone would not prove that nothing was written, so the target must not exist either.
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST(DatabaseShared, TwoPluginsShareOneFileAndAnOpenTransactionEndsWithTheCall) {
  LoadedPlugins p;
  // The wrapper around __fire receives the event's name and then player, command and arguments, so
  // select(3, ...) is the arguments. Raising the error there, outside the handlers, makes the
  // dispatcher itself fail.
  p.folder.add("a-writer", R"lua(
db.exec("CREATE TABLE IF NOT EXISTS scores (who TEXT, points INTEGER)")
on("command", function(player, cmd, args)
  if cmd == "score" then
    db.exec("INSERT INTO scores VALUES (?, ?)", player.name, tonumber(args))
  elseif cmd == "begin" then
    db.exec("BEGIN")
    db.exec("INSERT INTO scores VALUES ('kept', 1)")
  end
end)
-- A dispatcher that fails after writing: its transaction is rolled back.
local fire = __fire
function __fire(event, ...)
  if event == "command" and select(3, ...) == "lost" then
    db.exec("BEGIN")
    db.exec("INSERT INTO scores VALUES ('lost', 1)")
    error("dispatcher fails")
  end
  return fire(event, ...)
end
)lua");
  // Puts the whole table into one log line in order of insertion, so each dispatch shows what the
  // other plugin has left in the file by then.
  p.folder.add("b-reader", R"lua(
on("command", function()
  local names = {}
  for _, row in ipairs(db.query("SELECT who, points FROM scores ORDER BY rowid")) do
    names[#names + 1] = row.who .. "=" .. row.points
  end
  log(table.concat(names, " "))
end)
)lua");
  p.load();
  // The writer's handler runs before the reader's in the same dispatch, so the reader already sees
  // the new row.
  EXPECT_THAT(log_texts(p.dispatch(plugin_event::Command{1, "Ann", "score", "7"})), ElementsAre("[b-reader] Ann=7"));
  // The handler never sends COMMIT. The commit's line stands before the reader's, and the reader
  // sees kept=1: the transaction ends when the writer's call returns, not when the whole dispatch
  // is over.
  EXPECT_THAT(log_texts(p.dispatch(plugin_event::Command{1, "Ann", "begin", ""})),
              ElementsAre("[a-writer] db: a transaction left open was committed", "[b-reader] Ann=7 kept=1"));
  // The command "x" matches no branch of the handler; the argument "lost" alone triggers the
  // failure. The reader still gets the event afterwards and finds the table as it was.
  EXPECT_THAT(log_texts(p.dispatch(plugin_event::Command{1, "Ann", "x", "lost"})),
              ElementsAre(HasSubstr("dispatcher fails"), "[a-writer] db: a transaction left open was rolled back",
                          "[b-reader] Ann=7 kept=1"));
  // The loaded host is replaced before the file is opened again, so the check below reads what
  // remains once that host is gone.
  p.host = PluginHost{};

  // What was committed is in the file for the next run.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(p.folder.database().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM scores", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  // Two rows: Ann's 7 and 'kept'. The 'lost' row was rolled back.
  EXPECT_EQ(sqlite3_column_int(statement, 0), 2);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

TEST(DatabaseShared, ATransactionLeftOpenIsCommittedOnlyWhenNothingInTheCallFailed) {
  // Each plugin opens a transaction, writes one row and leaves it open in a different way. In the
  // first, the failing INSERT ends the handler before its COMMIT. In the second, both handlers
  // belong to one call, so the error in one also discards the other's row.
  const struct {
    const char* name;
    const char* handlers;
    bool kept;
  } cases[] = {
      // The dispatcher catches the error, yet the call failed: what it wrote is not kept.
      {"fails-after-writing", R"lua(
on("command", function()
  db.exec("BEGIN")
  db.exec("INSERT INTO acct VALUES('debited')")
  db.exec("INSERT INTO nosuch VALUES(1)")
  db.exec("COMMIT")
end))lua",
       false},
      {"a-later-handler-fails", R"lua(
on("command", function()
  db.exec("BEGIN")
  db.exec("INSERT INTO acct VALUES('debited')")
end)
on("command", function() error("second handler fails") end))lua",
       false},
      {"stopped-by-the-time-limit", R"lua(
on("command", function()
  db.exec("BEGIN")
  db.exec("INSERT INTO acct VALUES('debited')")
  pcall(function() while true do end end)
end))lua",
       false},
      // A handler that handles its own error has not failed.
      {"catches-its-own-error", R"lua(
on("command", function()
  db.exec("BEGIN")
  db.exec("INSERT INTO acct VALUES('debited')")
  pcall(db.exec, "INSERT INTO nosuch VALUES(1)")
end))lua",
       true},
  };
  for (const auto& c : cases) {
    // A new folder and host for each case: CREATE TABLE has no IF NOT EXISTS and would fail on a
    // file that already had the table.
    LoadedPlugins p;
    // The table is created while the plugin loads, outside the handler's transaction. It therefore
    // survives a rollback, and the final SELECT works for both outcomes.
    p.folder.add("bank", std::string("db.exec('CREATE TABLE acct (what TEXT)')\n") + c.handlers);
    p.load();
    ASSERT_THAT(p.lines, ElementsAre("plugin bank: loaded")) << c.name;
    // Set after loading, so that the load is not measured against a running clock. The loop sits
    // in a pcall, yet being stopped still counts as a failure of the call.
    p.clock->per_read = 100ms;  // a loop reaches the time limit at its first checks
    const auto texts = log_texts(p.dispatch(plugin_event::Command{1, "Ann", "pay", ""}));
    // Ends the test here when nothing was logged, since front() and back() need at least one line.
    ASSERT_FALSE(texts.empty()) << c.name;
    // The transaction's line comes last because it is decided once the whole call has returned.
    EXPECT_EQ(texts.back(), c.kept ? "[bank] db: a transaction left open was committed"
                                   : "[bank] db: a transaction left open was rolled back")
        << c.name;
    if (!c.kept) {
      EXPECT_THAT(texts.front(), StartsWith("[bank] ")) << c.name;
      EXPECT_NE(texts.front(), texts.back()) << c.name;  // the failure's own line first
    }
    p.host = PluginHost{};
    // The log line could claim an outcome the file does not have, so the rows are read through a
    // separate connection: one 'debited' row or none.
    EXPECT_EQ(rows_in_file(p.folder.database(), "SELECT what FROM acct"),
              c.kept ? std::vector<std::string>{"debited"} : std::vector<std::string>{})
        << c.name;
  }
}

TEST(DatabaseShared, AFailedLoadDoesNotLeaveItsTransactionToTheNextPlugin) {
  LoadedPlugins p;
  // The table is created before BEGIN and so stays after the rollback; otherwise the second plugin
  // would have no table to insert into.
  p.folder.add("a-fails", R"lua(
db.exec("CREATE TABLE notes (what TEXT)")
db.exec("BEGIN")
db.exec("INSERT INTO notes VALUES('from the failed load')")
error("load fails")
)lua");
  // This INSERT opens no transaction of its own. If the failed plugin's were still open, the row
  // would become part of it and be lost with the rollback.
  p.folder.add("b-good", "db.exec(\"INSERT INTO notes VALUES('b loaded')\")");
  p.load();
  EXPECT_THAT(p.lines, ElementsAre(HasSubstr("plugin a-fails: not loaded: "), "plugin b-good: loaded"));
  // The rollback happened during loading, but its line is not among the load's lines; it arrives
  // with the actions of the first event. The second plugin has no handler and adds nothing.
  EXPECT_THAT(log_texts(p.dispatch(plugin_event::Command{1, "Ann", "x", ""})),
              ElementsAre("[a-fails] db: a transaction left open was rolled back"));
  p.host = PluginHost{};
  EXPECT_EQ(rows_in_file(p.folder.database(), "SELECT what FROM notes"), std::vector<std::string>{"b loaded"});
}

// The first row of `sql` on `db` as "type:quoted value" per column; the error text when it fails.
std::string first_row(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  // Returns without finalizing, because a failed prepare leaves no statement behind.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
  std::string row;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    // Takes the columns in pairs, a type and then its quoted value: typeof and quote of
    // instr('hello', 'l') give "integer:3 ". A last column without a partner is skipped.
    for (int column = 0; column + 1 < sqlite3_column_count(statement); column += 2) {
      // typeof() and quote() give text even for NULL ("null" and "NULL"), so neither pointer is
      // null for the queries built below.
      row += std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column))) + ":" +
             reinterpret_cast<const char*>(sqlite3_column_text(statement, column + 1)) + " ";
    }
  } else {
    // The message belongs to the connection and later calls can replace it, so it is copied before
    // the statement is finalized.
    row = sqlite3_errmsg(db);
  }
  sqlite3_finalize(statement);
  return row;
}

TEST(DatabaseFunctions, InstrReplaceAndTrimGiveTheBuiltInsResults) {
  // Texts with bytes that are not UTF-8, made in SQL as plugins can.
  const char* const cases[] = {
      "instr('hello', 'l')", "instr('hello', '')", "instr('', '')", "instr('', 'a')", "instr(NULL, 'a')",
      "instr('a', NULL)", "instr('abc', 'abcd')", "instr('aaab', 'aab')", "instr('héllo wörld', 'wö')",
      "instr('日本語テキスト', 'テ')", "instr(x'00ff6100', x'61')", "instr(x'616263', 'bc')", "instr('xabc', x'6263')",
      "instr(12345, 34)", "instr(1.5, '.')", "instr(12345, x'33')", "instr(x'', x'')", "instr(x'01', x'')",
      "instr('a' || char(0) || 'b', 'b')", "instr(CAST(x'80c3a9c3a9' AS TEXT), CAST(x'a9' AS TEXT))",
      "instr(CAST(x'a9c3' AS TEXT), CAST(x'a9' AS TEXT))", "instr(CAST(x'c3a9a9' AS TEXT), CAST(x'a941' AS TEXT))",
      "instr(CAST(x'41a9a942' AS TEXT), 'B')",

      "replace('hello', 'l', 'L')", "replace('hello', '', 'x')", "replace('hello', NULL, 'x')",
      "replace(NULL, 'a', 'x')", "replace('hello', 'l', NULL)", "replace(5, '', 'x')", "replace(123, 2, 9)",
      "replace(1.25, '.', ',')", "replace('aaaa', 'aa', 'b')", "replace('aaa', 'aa', 'b')",
      "replace('abc', char(0) || 'a', 'x')", "replace('a' || char(0) || 'b', char(0), '-')",
      "replace(x'616263', 'b', 'X')", "replace('héllo', 'é', 'e')", "replace('abc', 'abc', '')",
      "replace('abcabc', 'c', '12345')", "replace('abc', 'abcd', 'x')", "replace(x'', 'a', 'b')",

      "trim('  a  ')", "ltrim('  a  ')", "rtrim('  a  ')", "trim('xxaxx', 'x')", "trim('abcba', 'ab')",
      "ltrim('abcba', 'cba')", "trim('éaé', 'é')", "trim('a', '')", "trim(NULL)", "trim('a', NULL)",
      "trim(NULL, 'a')", "trim(1231, '1')", "trim(x'206120', ' ')", "trim('', 'a')", "rtrim('aaa', 'a')",
      "trim('ab' || char(0) || 'ba', 'a' || char(0) || 'b')", "trim('日本日', '日本')",
      "ltrim(CAST(x'c3a9a9' AS TEXT), CAST(x'c3a9' AS TEXT))", "rtrim(CAST(x'41c3a9' AS TEXT), CAST(x'a9' AS TEXT))",
      "ltrim(CAST(x'c3a9' AS TEXT), CAST(x'c3c3a9' AS TEXT))", "ltrim(CAST(x'c3a9' AS TEXT), CAST(x'c3a9c3' AS TEXT))",
      "rtrim(CAST(x'41c3a9' AS TEXT), CAST(x'a9c3a9' AS TEXT))", "rtrim(CAST(x'41c3a9' AS TEXT), CAST(x'c3a941a9' AS TEXT))",
      "trim(CAST(x'c3a9a9a9c3' AS TEXT), CAST(x'c3a9a9c3' AS TEXT))",
  };
  test::PluginFolder folder;
  auto opened = PluginDatabase::open(folder.database());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  // A plain connection has SQLite's own functions and serves as the reference, so no expected
  // value is written by hand.
  sqlite3* builtin = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &builtin), SQLITE_OK);
  for (const char* expression : cases) {
    // The type is compared along with the value, as a result can look right and still be text
    // instead of a blob. For replace('aaa', 'aa', 'b') both sides must give "text:'ba' ".
    const std::string sql = std::string("SELECT typeof(") + expression + "), quote(" + expression + ")";
    const std::string expected = first_row(builtin, sql);
    // first_row returns the error text when a statement fails, so where the built-in raises an
    // error the plugins' function must raise the same one.
    EXPECT_EQ(first_row((*opened)->handle(), sql), expected) << expression;
  }
  sqlite3_close(builtin);
}

TEST_F(Database, LongTextsAndBlobsAreRefusedAndSqlsMemoryIsCapped) {
  // Kept as text because it is pasted into SQL and into Lua code, where the arithmetic on it is
  // then done.
  const std::string limit = std::to_string(DB_LENGTH_LIMIT);
  const std::string too_long = "[a] error in command: db: string or blob too big";
  const std::string pattern_too_long = "[a] error in command: db: LIKE or GLOB pattern too complex";
  // One row of values each within the length limit but together past the memory cap.
  std::string columns;
  // The `<=` makes one value more than the whole quotient, which takes the sum past the cap even
  // when the division rounds down. With a cap of 10 and a limit of 3 it would make 4 values, 12 in
  // all.
  for (long long i = 0; i <= DB_HEAP_LIMIT / DB_LENGTH_LIMIT; ++i) columns += ", randomblob(" + limit + ")";
  // The alias lands on the last column, so `.n` also works for the query with many columns. Long
  // brackets keep the SQL's quotes intact.
  const auto query = [](const std::string& sql) { return "log(db.query([[" + sql + " AS n]])[1].n)"; };
  // Most limits are tried from both sides. Half the limit in a's, each replaced by two characters,
  // gives exactly the limit, while three characters overshoot it. DB_PATTERN_LIMIT - 1 letters
  // plus the % are just accepted and log 0, as 'ab' does not match; one more letter is refused.
  const struct {
    std::string code;
    std::string logged;
  } cases[] = {
      {query("SELECT length(randomblob(999000000))"), too_long},
      {query("SELECT length(randomblob(" + limit + "))"), "[a] " + limit},
      {query("SELECT length(randomblob(" + limit + " + 1))"), too_long},
      {query("SELECT length(replace(printf('%.*c', " + limit + " / 2, 'a'), 'a', 'ab'))"), "[a] " + limit},
      {query("SELECT length(replace(printf('%.*c', " + limit + " / 2, 'a'), 'a', 'abc'))"), too_long},
      {"db.query('SELECT ?', string.rep('x', " + limit + " + 1))", too_long},
      {"db.query('SELECT 1' .. string.rep(' ', " + std::to_string(DB_SQL_LENGTH_LIMIT) + "))",
       "[a] error in command: db: statement too long"},
      {query("SELECT 1" + columns), "[a] error in command: db: out of memory"},
      {query("SELECT 'ab' LIKE '" + std::string(DB_PATTERN_LIMIT - 1, 'a') + "%'"), "[a] 0"},
      {query("SELECT 'ab' LIKE '" + std::string(DB_PATTERN_LIMIT, 'a') + "%'"), pattern_too_long},
      {query("SELECT 'ab' GLOB '" + std::string(DB_PATTERN_LIMIT, 'a') + "*'"), pattern_too_long},
  };
  for (const auto& c : cases) {
    // Some snippets contain a whole pattern or a long list of columns, so a failure message shows
    // just their first 120 characters.
    EXPECT_THAT(run(c.code), ElementsAre(c.logged)) << c.code.substr(0, 120);
    // After each case, running out of memory included, the same connection must still answer a
    // small query.
    EXPECT_THAT(run("log(db.query('SELECT 1 AS n')[1].n)"), ElementsAre("[a] 1")) << c.code.substr(0, 120);
  }
}

TEST_F(Database, SearchesThroughLongTextsTakeTimeInProportionToTheirLength) {
  // The built-in functions compare the second text (or every character of the trim set) at
  // every place of the first: minutes for each of these, as one step no interrupt reaches.
  const std::string setup =
      "local a, b = string.rep('a', 1 << 19), string.rep('a', 1 << 18) .. 'b'\n"
      "local set = string.rep('b', 1 << 18) .. 'a'\n";
  // a is 524288 letters and b is 262144 of them followed by a 'b' that a lacks, so a naive search
  // would fail at the end of each comparison, about 2^36 steps in all. In the trim set the one
  // matching letter comes last. Nothing is found or replaced, and trimming removes everything.
  const struct {
    const char* call;
    const char* logged;
  } cases[] = {
      {"db.query('SELECT instr(?, ?) AS n', a, b)", "[a] 0"},
      {"db.query('SELECT length(replace(?, ?, 1)) AS n', a, b)", "[a] 524288"},
      {"db.query('SELECT length(trim(?, ?)) AS n', a, set)", "[a] 0"},
      {"db.query('SELECT length(rtrim(?, ?)) AS n', a, set)", "[a] 0"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(run(setup + "log(" + c.call + "[1].n)"), ElementsAre(c.logged)) << c.call;
  }
}

// A clock that reads `start` when a run begins and `start + after` at every later read, so a
// statement sees its run as exactly that far along.
struct RunClock {
  std::chrono::steady_clock::time_point start{std::chrono::hours(1)};
  std::chrono::nanoseconds after{0};
  // Has to be false when a run begins. Left true, the first read would already include `after`,
  // and the run would seem to have used no time.
  bool begun = false;
};

// The clock is shared with the lambda, so a test can still change it after the options have been
// moved into the host.
PluginHostOptions run_clock_options(const std::shared_ptr<RunClock>& clock) {
  PluginHostOptions options;
  options.monotonic = [clock] {
    if (!clock->begun) {
      clock->begun = true;
      return clock->start;
    }
    return clock->start + clock->after;
  };
  // A budget the real clock does not reach while the test runs, so that the run's deadline
  // never makes the hook look early: this clock alone decides.
  options.time_limit = std::chrono::minutes(10);
  return options;
}

TEST(DatabaseInterrupt, AStatementRunsUntilItsRunIsPastTheBudgetAndTheGrace) {
  auto clock = std::make_shared<RunClock>();
  PluginHostOptions options = run_clock_options(clock);
  // Copied out because `options` is moved into the runner below, after the cases have been built
  // from it.
  const auto limit = options.time_limit;
  // The boundary belongs to the permitted side: exactly budget plus grace still finishes, and one
  // nanosecond more is interrupted.
  const struct {
    std::chrono::nanoseconds after;
    const char* logged;
  } cases[] = {
      {0ns, "[db] 300000"},
      {limit + DB_STATEMENT_GRACE, "[db] 300000"},
      {limit + DB_STATEMENT_GRACE + 1ns, "[db] error in command: db: interrupted"},
      {24h, "[db] error in command: db: interrupted"},
  };
  test::Runner p("db", std::move(options));
  for (const auto& c : cases) {
    clock->after = c.after;
    // Loading the plugin and the previous case have already used up the first read, so it is armed
    // again for each run.
    clock->begun = false;
    // The recursion is finite, so the permitted cases end with a count, yet long enough for the
    // clock to be checked while the statement is still running.
    const auto texts =
        log_texts(p.run("log(db.query('WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 300000) "
                        "SELECT count(*) AS n FROM c')[1].n)"));
    EXPECT_THAT(texts, ElementsAre(c.logged)) << c.after.count();
  }
}

TEST(DatabaseInterrupt, AnEndlessStatementEndsTheCallAndItsTransactionIsRolledBack) {
  auto clock = std::make_shared<test::TestClock>();
  // Time moves by a second at each read and not otherwise, so the endless query passes its limit
  // after a number of checks, however fast the machine is.
  clock->per_read = 1s;
  test::Runner p("db", test::test_options(clock));
  // The table is created before BEGIN, so it outlives the rollback and the later count has
  // something to query. The recursion has no LIMIT: nothing but the interrupt can end it.
  const auto texts = log_texts(p.run(R"lua(
db.exec("CREATE TABLE IF NOT EXISTS t (x)")
db.exec("BEGIN")
db.exec("INSERT INTO t VALUES (1)")
db.query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c")
)lua"));
  // Stops the test unless there are exactly two lines, as both are indexed below.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0], HasSubstr("db: interrupted"));
  // The first "db" is this plugin's name and the second is the database's own prefix.
  EXPECT_EQ(texts[1], "[db] db: a transaction left open was rolled back");
  // The next event gets a fresh run; the connection works and holds nothing of the last one.
  EXPECT_THAT(log_texts(p.run("log(db.query('SELECT count(*) AS n FROM t')[1].n)")), ElementsAre("[db] 0"));
}

}  // namespace
}  // namespace orvane
