#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace trov::service {

class Connection;

// One prepared statement in use: bind, step, read columns. It is reset when
// it goes out of scope, ready for the next use from the connection's cache.
class Statement {
 public:
  Statement(Connection& connection, sqlite3_stmt* statement);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;

  // True while it yields a row.
  bool step();
  // Runs it to the end.
  void run();

  bool isNull(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  std::optional<std::int64_t> optionalInteger(int column) const;
  std::optional<std::string> optionalText(int column) const;

  template <class T>
  requires std::is_integral_v<T>
  void bind(int index, T value) { bindInteger(index, static_cast<std::int64_t>(value)); }
  void bind(int index, double value);
  void bind(int index, std::string_view value);
  void bind(int index, const std::string& value) { bind(index, std::string_view(value)); }
  void bind(int index, const char* value) { bind(index, std::string_view(value)); }
  void bind(int index, std::nullopt_t);
  template <class T>
  void bind(int index, const std::optional<T>& value) {
    if (value)
      bind(index, *value);
    else
      bind(index, std::nullopt);
  }

 private:
  void bindInteger(int index, std::int64_t value);

  Connection* connection_;
  sqlite3_stmt* statement_;
};

// One connection to the database, used by one thread at a time. Statements
// are prepared once and kept.
class Connection {
 public:
  explicit Connection(const std::filesystem::path& file);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement with its parameters bound in order (?1, ?2 ...).
  template <class... Args>
  Statement query(std::string_view sql, const Args&... args) {
    Statement statement(*this, prepared(sql));
    int index = 0;
    (statement.bind(++index, args), ...);
    return statement;
  }
  // Runs a statement that yields no rows.
  template <class... Args>
  void run(std::string_view sql, const Args&... args) {
    query(sql, args...).run();
  }
  // The single integer the statement yields, or nothing without a row.
  template <class... Args>
  std::optional<std::int64_t> integer(std::string_view sql, const Args&... args) {
    auto statement = query(sql, args...);
    if (!statement.step() || statement.isNull(0)) return std::nullopt;
    return statement.integer(0);
  }
  // Several statements separated by ";", without parameters.
  void script(const std::string& sql);
  std::int64_t changes() const;

  [[noreturn]] void fail(int code, std::string_view what) const;

 private:
  sqlite3_stmt* prepared(std::string_view sql);

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

// The service's database: one file in WAL mode, opened by as many
// connections as threads use it at once. Readers run side by side; writers
// take turns on a mutex of their own (SQLite allows one writer at a time,
// and its busy handler would have them sleep and poll instead). A write is
// committed, with its sync, before `write` returns.
class Database {
 public:
  explicit Database(std::filesystem::path file);
  ~Database();

  template <class Fn>
  auto read(Fn&& fn) {
    Lease lease(*this);
    return transaction(*lease, "BEGIN", std::forward<Fn>(fn));
  }
  template <class Fn>
  auto write(Fn&& fn) {
    std::lock_guard turn(writer_);
    Lease lease(*this);
    return transaction(*lease, "BEGIN IMMEDIATE", std::forward<Fn>(fn));
  }
  // Keeps the writers' turn across several writes and what happens between
  // them (a rename on disk that two commits bracket).
  std::unique_lock<std::recursive_mutex> exclusive() { return std::unique_lock(writer_); }

 private:
  class Lease {
   public:
    explicit Lease(Database& db);
    ~Lease();
    Connection& operator*() { return *connection_; }

   private:
    Database& db_;
    std::unique_ptr<Connection> connection_;
  };

  template <class Fn>
  static auto transaction(Connection& c, const char* begin, Fn&& fn) {
    c.run(begin);
    try {
      if constexpr (std::is_void_v<decltype(fn(c))>) {
        fn(c);
        c.run("COMMIT");
      } else {
        auto result = fn(c);
        c.run("COMMIT");
        return result;
      }
    } catch (...) {
      try {
        c.run("ROLLBACK");
      } catch (...) {  // nothing open any more: the failure said why
      }
      throw;
    }
  }

  std::filesystem::path file_;
  std::recursive_mutex writer_;
  std::mutex idleMutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace trov::service
