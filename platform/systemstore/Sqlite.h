// A SQLite connection to one of the phone's system stores, with statements
// whose every value is bound (texts with their byte length), never spliced
// into SQL.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace systemstore {

// What a store's file holds: its schema number (kept in user_version) and
// the statements that make a new file, run once in one transaction.
struct Schema {
  int version = 1;
  std::vector<std::string_view> creation;
};

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* statement, std::string domain);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  // Positions count from 1.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::optional<int> value);

  // True while a row is there; false once done.
  foundation::Result<bool> step();
  // Steps to the end, for statements that answer no rows.
  foundation::Result<void> run();

  std::string text(int column) const;
  std::optional<std::string> optionalText(int column) const;
  double real(int column) const;
  std::int64_t integer(int column) const;
  std::optional<int> optionalInteger(int column) const;

 private:
  foundation::Error failure() const;
  sqlite3* db_;
  sqlite3_stmt* statement_;
  std::string domain_;
  int bindResult_ = 0;
};

// Every row a query answers, each made into a T by `read`.
template <class T, class Read>
foundation::Result<std::vector<T>> collectRows(foundation::Result<Statement> statement, Read read) {
  if (!statement) return statement.error();
  std::vector<T> rows;
  for (;;) {
    auto row = statement.value().step();
    if (!row) return row.error();
    if (!row.value()) return rows;
    rows.push_back(read(statement.value()));
  }
}

class Connection {
 public:
  // Opens (creating when missing) the store file at `path` in WAL mode with
  // synchronous=FULL, a busy time-out and foreign keys on. A file that is not
  // this store's (not SQLite, another database, a newer schema) is refused
  // and left as it is. Failures carry SQLite's message in `domain`.
  static foundation::Result<std::unique_ptr<Connection>> open(const std::string& path, const Schema& schema,
                                                              const std::string& domain);
  // Opens an existing store file for reading only; refuses what open refuses.
  static foundation::Result<std::unique_ptr<Connection>> openForReading(const std::string& path, const Schema& schema,
                                                                        const std::string& domain);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  foundation::Result<Statement> prepare(std::string_view sql);
  // Runs `work` inside BEGIN IMMEDIATE; commits when it succeeds and rolls
  // back when it fails.
  foundation::Result<void> write(const std::function<foundation::Result<void>()>& work);
  const std::string& domain() const { return domain_; }

 private:
  Connection(sqlite3* db, std::string domain) : db_(db), domain_(std::move(domain)) {}
  foundation::Error failure() const;
  foundation::Result<void> execute(std::string_view sql);
  foundation::Result<bool> checkSchema(const Schema& schema);
  foundation::Result<void> switchToWriteAheadLog();
  foundation::Result<void> configure();
  foundation::Result<void> create(const Schema& schema);

  sqlite3* db_;
  std::string domain_;
};

}  // namespace systemstore
