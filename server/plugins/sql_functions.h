// SQL functions that replace SQLite's built-in instr, replace, trim, ltrim and rtrim on the
// plugin database, with the same results but a cost linear in their arguments. The built-in
// ones compare the second argument at every position of the first, so one call on two long
// texts runs for minutes as a single step that no progress handler can interrupt.
#pragma once

struct sqlite3;

namespace orvane {

// Registers the five functions on `db`; the SQLite result code.
int register_linear_functions(sqlite3* db);

}  // namespace orvane
