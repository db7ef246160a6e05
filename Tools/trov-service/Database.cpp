/*
 * Wraps SQLite for the service in three layers. A Database call borrows a Connection through a
 * Lease, runs its function on it inside a transaction, and the Lease hands the connection back to
 * the idle list. A Connection turns SQL text into a prepared handle that it owns and keeps, and a
 * Statement borrows that handle to bind, step and read. Failures in stepping, preparing and
 * scripts surface as exceptions, a full disk as system_error with ENOSPC. The idle list is shared
 * between threads and is touched under idleMutex_.
 */
#include "Database.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace trov::service {

// ---------------------------------------------------------------- statement

Statement::Statement(Connection& connection, sqlite3_stmt* statement)
    : connection_(&connection), statement_(statement) {}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(other.statement_) {
  // The emptied source must not reset the handle in its destructor, since the new Statement still
  // carries the bindings and the position in the rows.
  other.statement_ = nullptr;
}

Statement::~Statement() {
  // Null after a move. The handle itself belongs to the connection's cache, so it is reset here
  // and not finalized.
  if (!statement_) return;
  sqlite3_reset(statement_);
  // A reset alone keeps the bound values, which would otherwise reach the next query that uses the
  // same SQL text.
  sqlite3_clear_bindings(statement_);
}

bool Statement::step() {
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // `fail` throws, so no return is needed after it.
  connection_->fail(rc, sqlite3_sql(statement_));
}

void Statement::run() {
  while (step()) {
  }
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(statement_, column);
}

double Statement::real(int column) const {
  return sqlite3_column_double(statement_, column);
}

std::string Statement::text(int column) const {
  // The text call comes before the length call: it may convert the value to UTF-8, and
  // sqlite3_column_bytes then counts the converted form. Taking the length from SQLite keeps text
  // with zero bytes in it whole.
  auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // A NULL column reads as an empty string here; `optionalText` is the one that tells the two
  // apart.
  if (!bytes) return {};
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::optional<std::int64_t> Statement::optionalInteger(int column) const {
  if (isNull(column)) return std::nullopt;
  return integer(column);
}

std::optional<std::string> Statement::optionalText(int column) const {
  if (isNull(column)) return std::nullopt;
  return text(column);
}

void Statement::bindInteger(int index, std::int64_t value) {
  sqlite3_bind_int64(statement_, index, value);
}

void Statement::bind(int index, double value) {
  sqlite3_bind_double(statement_, index, value);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the view need only live until this call
// returns.
void Statement::bind(int index, std::string_view value) {
  sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                    SQLITE_TRANSIENT);
}

void Statement::bind(int index, std::nullopt_t) {
  sqlite3_bind_null(statement_, index);
}

// ---------------------------------------------------------------- connection

Connection::Connection(const std::filesystem::path& file) {
  int rc =
      sqlite3_open_v2(file.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the better message and has to be
    // closed. Without a handle the code's general text is used, and closing null does nothing.
    std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    throw std::runtime_error("cannot open " + file.string() + ": " + why);
  }
  // Another program holding the file (an inspection with the sqlite3 tool)
  // is waited for a while; this process's own writers take turns instead.
  sqlite3_busy_timeout(db_, 10'000);
  // Every commit is synced: what the service acknowledged survives a crash
  // of the machine as well as of the process.
  script("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=OFF;");
}

Connection::~Connection() {
  // Statements go first, because sqlite3_close refuses to close a connection that still has
  // unfinalized ones.
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

void Connection::fail(int code, std::string_view what) const {
  std::string why = "database: " + std::string(sqlite3_errmsg(db_)) + " (" + std::to_string(code) +
                    ") in " + std::string(what.substr(0, 80));
  // A full disk is told apart, so that the service can answer what it is.
  if ((code & 0xff) == SQLITE_FULL)
    throw std::system_error(ENOSPC, std::generic_category(), std::move(why));
  throw std::runtime_error(std::move(why));
}

// The same text gives the same handle each time, so two live Statements with equal SQL on one
// connection would disturb each other. Only the first statement in the text is compiled; several
// go through `script`.
sqlite3_stmt* Connection::prepared(std::string_view sql) {
  std::string key(sql);
  if (auto it = statements_.find(key); it != statements_.end()) return it->second;
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v3(db_, key.c_str(), static_cast<int>(key.size()),
                              SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  // Throws before the cache is touched, so a text that did not compile is tried afresh next time.
  if (rc != SQLITE_OK) fail(rc, key);
  statements_.emplace(std::move(key), statement);
  return statement;
}

void Connection::script(const std::string& sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    // Copied before sqlite3_free releases the message.
    std::string why = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    if ((rc & 0xff) == SQLITE_FULL)
      throw std::system_error(ENOSPC, std::generic_category(), "database: " + why);
    throw std::runtime_error("database: " + why);
  }
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

// ---------------------------------------------------------------- database

Database::Database(std::filesystem::path file) : file_(std::move(file)) {
  // Opening one connection at once reports a file that cannot be used here,
  // not at the first request.
  Lease lease(*this);
}

Database::~Database() = default;

Database::Lease::Lease(Database& db) : db_(db) {
  {
    std::lock_guard lock(db_.idleMutex_);
    if (!db_.idle_.empty()) {
      connection_ = std::move(db_.idle_.back());
      db_.idle_.pop_back();
    }
  }
  // Opening happens outside the lock, so a slow open does not hold up threads returning or taking
  // idle connections.
  if (!connection_) connection_ = std::make_unique<Connection>(db_.file_);
}

Database::Lease::~Lease() {
  std::lock_guard lock(db_.idleMutex_);
  db_.idle_.push_back(std::move(connection_));
}

}  // namespace trov::service
