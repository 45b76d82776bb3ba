/*
 * Wraps SQLite connections and prepared statements so that failures travel as Result values in the
 * store's error domain. Opening for writing keeps a fixed order: check the schema number, set the
 * connection's modes, then create the tables if the file was new. A statement remembers its first
 * failed bind and reports it at the next step, which lets binds be chained unchecked. Writes run
 * inside one transaction that is committed or rolled back as a whole.
 */
#include "systemstore/Sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <utility>

namespace systemstore {
namespace {

// Long enough that a writer in another process or thread never makes a call fail.
constexpr int kBusyTimeoutMs = 30000;
constexpr int kSwitchRetryMs = 5;

// SQLite keeps just the latest failure of a connection, so this must run before another call on
// the same handle.
foundation::Error errorOf(sqlite3* db, const std::string& domain) {
  return {domain, sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

}  // namespace

Statement::Statement(sqlite3* db, sqlite3_stmt* statement, std::string domain)
    : db_(db), statement_(statement), domain_(std::move(domain)) {}

Statement::~Statement() { sqlite3_finalize(statement_); }

// The source is left with a null handle, which sqlite3_finalize ignores, so the statement is
// finalized once.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      statement_(std::exchange(other.statement_, nullptr)),
      domain_(std::move(other.domain_)),
      bindResult_(other.bindResult_) {}

Statement& Statement::bind(int index, std::string_view text) {
  if (bindResult_ == SQLITE_OK) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the caller's text may go
    // away before step.
    bindResult_ = sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) return bind(index, std::string_view(*text));
  if (bindResult_ == SQLITE_OK) bindResult_ = sqlite3_bind_null(statement_, index);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (bindResult_ == SQLITE_OK) bindResult_ = sqlite3_bind_double(statement_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (bindResult_ == SQLITE_OK) bindResult_ = sqlite3_bind_int64(statement_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::optional<int> value) {
  if (value) return bind(index, static_cast<std::int64_t>(*value));
  if (bindResult_ == SQLITE_OK) bindResult_ = sqlite3_bind_null(statement_, index);
  return *this;
}

foundation::Error Statement::failure() const { return errorOf(db_, domain_); }

foundation::Result<bool> Statement::step() {
  if (bindResult_ != SQLITE_OK) return failure();
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  return failure();
}

foundation::Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return row.error();
    if (!row.value()) return {};
  }
}

std::string Statement::text(int column) const {
  // The pointer is fetched before the size, the order SQLite asks for. The byte count keeps zero
  // bytes inside a text; NULL becomes an empty string, which optionalText tells apart.
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  return bytes ? std::string(bytes, static_cast<std::size_t>(size)) : std::string();
}

std::optional<std::string> Statement::optionalText(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

double Statement::real(int column) const { return sqlite3_column_double(statement_, column); }

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::optional<int> Statement::optionalInteger(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int(statement_, column);
}

// ---- connection

foundation::Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, const Schema& schema,
                                                                 const std::string& domain) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite usually hands out a handle even when opening fails, and it must be closed, so the
  // wrapper owns it before the result is looked at.
  std::unique_ptr<Connection> connection(new Connection(db, domain));
  if (opened != SQLITE_OK) return connection->failure();
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Read before anything is written, so that a foreign file stays untouched.
  auto fresh = connection->checkSchema(schema);
  if (!fresh) return fresh.error();
  if (auto configured = connection->configure(); !configured) return configured.error();
  if (fresh.value()) {
    if (auto created = connection->create(schema); !created) return created.error();
  }
  return connection;
}

foundation::Result<std::unique_ptr<Connection>> Connection::openForReading(const std::string& path,
                                                                           const Schema& schema,
                                                                           const std::string& domain) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<Connection> connection(new Connection(db, domain));
  if (opened != SQLITE_OK) return connection->failure();
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  auto fresh = connection->checkSchema(schema);
  if (!fresh) return fresh.error();
  if (fresh.value()) return foundation::Error{domain, SQLITE_EMPTY, "The store has not been set up yet."};
  return connection;
}

// sqlite3_close_v2 defers the real closing until the connection's last statement is finalized, so
// a Statement may be destroyed later than its Connection.
Connection::~Connection() { sqlite3_close_v2(db_); }

foundation::Error Connection::failure() const { return errorOf(db_, domain_); }

foundation::Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  // The length is passed, so the view needs no terminator. SQLite compiles the first statement
  // alone, so the text must hold just one.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
    return failure();
  }
  return Statement(db_, statement, domain_);
}

foundation::Result<void> Connection::execute(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return statement.error();
  return statement.value().run();
}

// True when the file is new (no schema, nothing in it); an error for a file
// that belongs to something else or to a newer version of the store. Both
// numbers come from one snapshot: another connection may be making the store.
foundation::Result<bool> Connection::checkSchema(const Schema& schema) {
  auto statement =
      prepare("SELECT (SELECT user_version FROM pragma_user_version), (SELECT count(*) FROM sqlite_master)");
  if (!statement) return statement.error();
  auto row = statement.value().step();
  if (!row) return row.error();
  const std::int64_t version = statement.value().integer(0);
  const std::int64_t objects = statement.value().integer(1);
  // Schema numbers must start at 1, since 0 is what an untouched file reports.
  if (version == schema.version) return false;
  if (version > schema.version) {
    return foundation::Error{domain_, SQLITE_CANTOPEN,
                             "The store was written by a newer version (schema " + std::to_string(version) + ")."};
  }
  // Older numbers land here too: a file at 1 is refused when the schema asks for 2, as is one at 0
  // that already has tables.
  if (version != 0 || objects != 0) {
    return foundation::Error{domain_, SQLITE_NOTADB, "The file is not this store's database."};
  }
  return true;
}

foundation::Result<void> Connection::switchToWriteAheadLog() {
  auto mode = prepare("PRAGMA journal_mode=WAL");
  if (!mode) return mode.error();
  auto row = mode.value().step();
  if (!row) return row.error();
  // When the mode cannot be changed SQLite may answer the old mode as a row instead of failing, so
  // the text is compared.
  if (!row.value() || mode.value().text(0) != "wal") {
    return foundation::Error{domain_, SQLITE_ERROR, "The store cannot keep a write-ahead log."};
  }
  return {};
}

foundation::Result<void> Connection::configure() {
  // Switching a new file to the log needs it to itself, and SQLite answers
  // busy there without waiting; so this waits, as long as the busy time-out.
  for (int waitedMs = 0;; waitedMs += kSwitchRetryMs) {
    auto switched = switchToWriteAheadLog();
    if (switched) break;
    // The low byte is the primary code: 517, a busy variant, & 0xff gives 5, SQLITE_BUSY. With 5
    // ms counted per sleep, up to 30000 / 5 = 6000 retries follow the first try.
    if ((switched.error().code & 0xff) != SQLITE_BUSY || waitedMs >= kBusyTimeoutMs) return switched;
    std::this_thread::sleep_for(std::chrono::milliseconds(kSwitchRetryMs));
  }
  // Neither setting is stored in the file, so each connection opened for writing sets both.
  // Foreign keys cannot be switched inside a transaction, so this must come before create.
  if (auto full = execute("PRAGMA synchronous=FULL"); !full) return full;
  return execute("PRAGMA foreign_keys=ON");
}

foundation::Result<void> Connection::create(const Schema& schema) {
  // write takes the write lock first, so of two connections making one file the later waits, then
  // finds the version set and adds nothing.
  return write([&]() -> foundation::Result<void> {
    // Another connection may have made the store since the first look.
    auto fresh = checkSchema(schema);
    if (!fresh) return fresh.error();
    if (!fresh.value()) return {};
    for (std::string_view statement : schema.creation) {
      if (auto done = execute(statement); !done) return done;
    }
    return execute("PRAGMA user_version=" + std::to_string(schema.version));
  });
}

foundation::Result<void> Connection::write(const std::function<foundation::Result<void>()>& work) {
  // IMMEDIATE takes the write lock now rather than at the first write. Transactions do not nest,
  // so work must not call write.
  if (auto begun = execute("BEGIN IMMEDIATE"); !begun) return begun;
  auto done = work();
  if (!done) {
    (void)execute("ROLLBACK");
    return done;
  }
  if (auto committed = execute("COMMIT"); !committed) {
    (void)execute("ROLLBACK");
    return committed;
  }
  return {};
}

}  // namespace systemstore
