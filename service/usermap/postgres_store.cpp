// The user map's PostgreSQL store: one database that several services share, each commit synchronous.
#include "usermap/postgres_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "common/fd_wait.h"
#include "usermap/sql/address_rule.h"
#include "usermap/sql/entry_row.h"
#include "usermap/sql/history_sql.h"
#include "usermap/sql/map_schema.h"
#include "usermap/sql/map_sql.h"

namespace {

using Clock = std::chrono::steady_clock;

// The map's layout, kept in logon_map_format; a database written by a newer service is refused.
// The first maps kept here were of format 2 of schema_steps(), which logon_map_format numbered 1:
// it keeps the format less one.
constexpr int kFormatKept = 1;

// A statement the server has not answered within this time costs its connection, so that a
// stalled server (a hung disk, a stopped process) cannot hold the logins up: they get 503. The
// server gives up a little earlier on its own (statement_timeout), so that a long wait for a lock
// ends as an error on a connection that stays usable.
constexpr std::chrono::seconds kAnswerDeadline{5};

// Set on every connection. A commit returns only once it is on the server's disk: synchronous_commit
// is turned back on where the server's default turned it off. A transaction left open by a service
// that hangs gives up its locks after 10 s, so that the other services' logins go on. Each
// statement outside a transaction is planned for the values it is given: the server would
// otherwise keep, for the life of the connection, a generic plan made while the map was small, and
// a new map's lookups by address would go on reading the whole table as it grows.
constexpr const char* kSessionSettings =
    "SET statement_timeout = '4s'; SET idle_in_transaction_session_timeout = '10s';"
    "SET plan_cache_mode = force_custom_plan;"
    "SELECT set_config('synchronous_commit', 'on', false) WHERE current_setting('synchronous_commit') = 'off'";

// Set in each transaction, where the writer's statements run many times a second: each of them is
// planned once, on its first use, and that plan serves the connection's life, for the planning
// would cost more than the statement. Such a plan is made without the values; one made while the
// map was small would go on reading whole tables, or whole indexes, as the map grows. Every
// statement of the map finds its rows through an index, one row or a few at a time, so the plans
// are held to that: index probes joined by nested loops.
constexpr const char* kTransactionSettings =
    "SELECT set_config('plan_cache_mode', 'force_generic_plan', true), set_config('enable_seqscan', 'off', true),"
    " set_config('enable_hashjoin', 'off', true), set_config('enable_mergejoin', 'off', true)";

// Any number, the same in every service: the advisory lock that services starting at once take
// in turn to create the tables.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(5071996431)";

// PostgreSQL's way of writing the map's SQL. Names are compared with the ASCII letters folded, as
// SQLite's NOCASE does: lower() under the "C" collation folds nothing else. The unique index on the
// folded names serves the lookups by name, the listing's order and each account's count.
class PgDialect : public SqlDialect {
 public:
  std::string param(std::size_t n, SqlType type) const override {
    static const char* const kCasts[] = {"::text", "::bigint", "::boolean", "::text[]", "::bigint[]", "::boolean[]"};
    return "$" + std::to_string(n) + kCasts[static_cast<int>(type)];
  }
  std::string name(const std::string& expr) const override { return "lower(" + expr + " COLLATE \"C\")"; }
  std::string folded(const std::string& expr) const override { return name(expr); }
  std::string comma_list(const std::string& expr) const override { return "string_agg(" + expr + ", ',')"; }
  std::string bytewise(const std::string& expr) const override { return expr + " COLLATE \"C\""; }
  std::string id_column() const override { return "bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY"; }
  std::string name_column() const override { return "text NOT NULL"; }
  std::string truth_column() const override { return "boolean"; }
  std::string number_column() const override { return "bigint"; }
  const char* keyed_table_end() const override { return ""; }
  std::string unique_names_in_table() const override { return ""; }
  std::string unique_names_index() const override {
    return "CREATE UNIQUE INDEX IF NOT EXISTS logons_by_name ON logons (" + name("\"user\"") + ", " + name("domain") +
           ", " + name("host") + ");";
  }
  // The entry is locked too, so that another service's purge passes it by instead of deleting it under a refresh.
  std::string lock_row() const override { return " FOR UPDATE"; }
  // Entries another writer holds are left to a later purge: the purge never waits for a lock. At
  // most 1,000 go at once (the next purge, a second later, takes the next ones), so that a mass of
  // expired entries (after a long outage) neither holds up the logins committed with it nor runs
  // into the statement time-out, which would undo it every time.
  std::string purge_limit() const override { return " LIMIT 1000 FOR UPDATE SKIP LOCKED"; }
  // A subquery of its own (OFFSET 0 keeps the planner from merging it), which can only come after
  // the address rows it refers to and has nothing to go by but the key. Joined plainly, the plan
  // is the planner's choice, and statistics taken while the map was small or full of dead rows
  // (the entries a few hosts log on again and again) can make it find the entry among all the
  // live ones, through the index on their expiry, at each address row: a lookup that reads the
  // whole map, and goes on doing so in the writer's plans, which serve a connection's life.
  std::string entry_of(const std::string& row, const std::string& alias) const override {
    return " CROSS JOIN LATERAL (SELECT * FROM logons WHERE id = " + row + ".logon OFFSET 0) AS " + alias;
  }
};

const PgDialect kDialect;
const MapStatements kSql(kDialect);

// The writer's statements for many entries at once, each array one column, its rows in order:
// every change of one kind that a run of logins makes goes in one statement (see run_apart()).
// Keys for new entries, taken with the writer's lookups, so that they can be inserted without
// waiting for the keys they are given: from the sequence of kKeySequence, which is looked up once
// per connection (a search of the catalog that costs more than the keys), by its name, so that the
// statement follows a table made anew.
constexpr const char* kKeySequence = "SELECT quote_literal(pg_get_serial_sequence('logons', 'id'))";
std::string next_ids_sql(const std::string& sequence) {
  return "SELECT nextval(" + sequence + "::regclass) FROM generate_series(1, $1::bigint)";
}
// Each statement that reads by names or addresses given in arrays reads them one at a time, in a
// subquery of its own that the planner keeps apart (FOR UPDATE, OFFSET 0): each is then a probe of
// an index, whatever the statistics say of the map, which lag behind a map that grows fast. A plan
// that joins the array to the whole table would read it all at every commit.
// The stored entries of the names given, locked (see find_entry), with the addresses each is credited at.
const std::string kFindEntries =
    "SELECT n.ord, f.* FROM unnest($1::text[], $2::text[], $3::text[]) WITH ORDINALITY AS n (u, d, h, ord)"
    " CROSS JOIN LATERAL (SELECT l.id, l.ips, l.peer, l.relayed, l.\"user\", l.domain, l.host, (SELECT"
    " string_agg(address, ',') FROM logon_addresses a WHERE a.logon = l.id AND a.credited) FROM logons l WHERE " +
    kDialect.name("l.\"user\"") + " = " + kDialect.name("n.u") + " AND " + kDialect.name("l.domain") + " = " +
    kDialect.name("n.d") + " AND " + kDialect.name("l.host") + " = " + kDialect.name("n.h") + " FOR UPDATE) AS f";
const std::string kCreditedAtMany =
    "SELECT n.ord, c.* FROM unnest($1::text[], $2::bigint[]) WITH ORDINALITY AS n (address, now, ord)"
    " CROSS JOIN LATERAL (" + credited_at_sql(kDialect, "n.address", "n.now") + " OFFSET 0) AS c";
// The arrays of the columns' values, as parameters from $`first` on, comma-separated.
std::string array_params(const std::vector<EntryColumn>& columns, std::size_t first) {
  std::string out;
  for (const EntryColumn& c : columns) out += (out.empty() ? "" : ", ") + kDialect.param(first++, array_of(c.type));
  return out;
}
// The new entries: their keys ($1), then the entry's columns.
const std::string kInsertEntries =
    "INSERT INTO logons (id, " + column_names(entry_columns()) + ") OVERRIDING SYSTEM VALUE SELECT * FROM unnest("
    "$1::bigint[], " + array_params(entry_columns(), 2) + ")";
// The entries refreshed: their keys ($1), then the columns a refresh writes.
std::string update_entries_sql() {
  std::string set;
  for (const EntryColumn& c : refreshed_columns())
    set += std::string(set.empty() ? "" : ", ") + c.name + " = n." + c.name;
  return "UPDATE logons SET " + set + " FROM unnest($1::bigint[], " + array_params(refreshed_columns(), 2) +
         ") AS n (id, " + column_names(refreshed_columns()) + ") WHERE logons.id = n.id";
}
const std::string kUpdateEntries = update_entries_sql();
// The addresses of the entries $1 become the rows ($2, $3, $4): the others go, the new ones come,
// and those whose credit changed are updated.
constexpr const char* kSetAddresses =
    "WITH n AS (SELECT * FROM unnest($2::bigint[], $3::text[], $4::boolean[]) AS n (logon, address, credited)),"
    " gone AS (DELETE FROM logon_addresses a WHERE a.logon = ANY ($1::bigint[]) AND NOT EXISTS (SELECT 1 FROM n"
    " WHERE n.logon = a.logon AND n.address = a.address)) INSERT INTO logon_addresses (address, logon, credited)"
    " SELECT address, logon, credited FROM n ON CONFLICT (address, logon) DO UPDATE SET credited = excluded.credited"
    " WHERE logon_addresses.credited <> excluded.credited";
// The events given ($1 to $6, each with its place $7), and the changes of credit at the addresses
// given ($8 at $9, in place $10), where who was credited before is given ($11: which of those
// addresses, $12 to $14: the entry): at each, an uncredited event for each entry no longer
// credited there, then a credited one for each newly credited, as credit_events() makes them.
// Answers who is credited at each of those addresses now, as kCreditedAtMany does: so the events of
// a change wait for no answer, and the credit it made is known with the commit.
const std::string kAddEvents =
    "WITH slot AS (SELECT * FROM unnest($8::text[], $9::bigint[], $10::bigint[]) WITH ORDINALITY AS s (address, at,"
    " place, ord)), before AS (SELECT * FROM unnest($11::bigint[], $12::text[], $13::text[], $14::text[]) AS b (ord,"
    " u, d, h)), after AS (SELECT s.ord, c.* FROM slot s CROSS JOIN LATERAL (" +
    credited_at_sql(kDialect, "s.address", "s.at") + " OFFSET 0) AS c), added AS (INSERT INTO logon_events (at,"
    " kind, \"user\", domain, host, address) SELECT at,"
    " kind, u, d, h, a FROM (SELECT *, 0 AS side FROM unnest($1::bigint[], $2::text[], $3::text[], $4::text[],"
    " $5::text[], $6::text[], $7::bigint[]) AS e (at, kind, u, d, h, a, place) UNION ALL"
    " SELECT s.at, 'uncredited', b.u, b.d, b.h, s.address, s.place, 1 FROM before b JOIN slot s ON s.ord = b.ord"
    " WHERE NOT EXISTS (SELECT FROM after x WHERE x.ord = b.ord AND x.\"user\" = b.u AND x.domain = b.d AND"
    " x.host = b.h) UNION ALL SELECT s.at, 'credited', x.\"user\", x.domain, x.host, s.address, s.place, 2 FROM"
    " after x JOIN slot s ON s.ord = x.ord WHERE NOT EXISTS (SELECT FROM before b WHERE b.ord = x.ord AND"
    " b.u = x.\"user\" AND b.d = x.domain AND b.h = x.host)) AS e ORDER BY place, side, u COLLATE \"C\","
    " d COLLATE \"C\", h COLLATE \"C\") SELECT * FROM after";

// The map's layout, kept in logon_map_format, then its tables; the indexes follow once an older
// layout is brought up to this one.
const std::string kSchema =
    "CREATE TABLE IF NOT EXISTS logon_map_format (format integer NOT NULL);"
    "INSERT INTO logon_map_format SELECT 1 WHERE NOT EXISTS (SELECT FROM logon_map_format);" +
    map_tables(kDialect);

// Brings a map of `format` up to this one.
std::string migration_sql(int format) {
  std::string out;
  for (const SchemaStep& step : schema_steps(kDialect)) {
    if (step.format > format)
      out += "ALTER TABLE " + step.table + " ADD COLUMN IF NOT EXISTS " + step.definition + ";" + step.then;
  }
  return out + "UPDATE logon_map_format SET format = " + std::to_string(map_format(kDialect) - kFormatKept) + ";";
}

// The locks of the accounts a transaction changes, all taken at its start, in the order of their
// keys: two services then never hold one lock each and wait for the other's, and each account's
// entries are changed by one transaction at a time. Held to the end of the transaction.
constexpr const char* kLockAccounts =
    "SELECT pg_advisory_xact_lock(k) FROM (SELECT DISTINCT hashtextextended("
    "lower(u COLLATE \"C\") || '/' || lower(d COLLATE \"C\"), 5071996431) AS k"
    " FROM unnest($1::text[], $2::text[]) AS a (u, d) ORDER BY k) AS keys";
// Failures that may pass: the connection (class 08), a conflict with another transaction (40), the
// server's resources (53), an operator or a time-out (57), the system (58), a lock not available
// (55P03), a server that only reads (25006: a standby, as during a database fail-over).
bool transient_state(const std::string& code) {
  const std::string group = code.substr(0, 2);
  return group == "08" || group == "40" || group == "53" || group == "57" || group == "58" || code == "55P03" ||
         code == "25006";
}

// libpq's messages span lines; a log line does not.
std::string one_line(const std::string& text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      gap = !out.empty();
      continue;
    }
    if (gap) out += c == ' ' ? "" : "; ";
    gap = false;
    out += c;
  }
  return out;
}

// A PostgreSQL array of text.
std::string text_array(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += i == 0 ? "\"" : ",\"";
    for (char c : items[i]) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    out += "\"";
  }
  return out + "}";
}

std::string text_at(const PGresult* r, int row, int column) {
  return std::string(PQgetvalue(r, row, column), static_cast<std::size_t>(PQgetlength(r, row, column)));
}

std::int64_t number_at(const PGresult* r, int row, int column) {
  return std::strtoll(PQgetvalue(r, row, column), nullptr, 10);
}

// One row of a result.
class ResultRow : public SqlRow {
 public:
  ResultRow(const PGresult* result, int row) : result_(result), row_(row) {}
  std::string text(int column) const override { return text_at(result_, row_, column); }
  std::int64_t number(int column) const override { return number_at(result_, row_, column); }
  bool truth(int column) const override { return text_at(result_, row_, column) == "t"; }

 private:
  const PGresult* result_;
  int row_;
};

std::vector<std::string> names_of(const LogonEntry& e) { return {e.user, e.domain, e.host}; }

const char* truth(bool value) { return value ? "t" : "f"; }

// A parameter's value as the server reads it in text.
std::string param_text(const SqlValue& value) {
  if (value.type == SqlType::Text) return value.text;
  if (value.type == SqlType::Truth) return truth(value.number != 0);
  return std::to_string(value.number);
}

// The entry's values for `columns`, each as a parameter's text, after `first`.
std::vector<std::string> column_texts(std::vector<std::string> first, const std::vector<EntryColumn>& columns,
                                      const LogonEntry& e) {
  for (const SqlValue& value : column_values(columns, e)) first.push_back(param_text(value));
  return first;
}

// Reads the rows of one result.
using RowReader = std::function<void(const PGresult* result, int row)>;

// One connection to the database, used by one thread at a time. Every exchange waits at most
// kAnswerDeadline for the server.
//
// The writer's transactions go in pipeline mode: the changes whose answers it does not read (an
// update, an event, the account locks, BEGIN) are sent without waiting, and their answers are
// read with the next statement whose answer it needs, in one round trip. The server runs them in
// the order they were sent, so every statement sees the ones before it; the first that fails
// fails the next call that waits, and at the latest the commit.
class PgConnection : public MapConnection {
 public:
  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  ~PgConnection() override { PQfinish(conn_); }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs `sql` with `params` ($1, $2, ...: text, cast in the statement where it needs another
  // type); `row` reads each row returned, `changed` receives how many rows were changed. Each
  // statement is prepared on its first use on this connection.
  bool run(const std::string& sql, const std::vector<std::string>& params, const RowReader& row, std::string* error,
           long* changed = nullptr) {
    if (pipelined_) return send(sql, params, Awaited{row, changed, {}, false}, error) && settle(error);
    return send_prepared(sql, params, error) && answers(&row, changed, error);
  }

  // Sends `sql` as a prepared statement, prepared on its first use on this connection: in pipeline
  // mode the preparation's answer is read with the others, otherwise at once.
  bool send_prepared(const std::string& sql, const std::vector<std::string>& params, std::string* error) {
    if (pipelined_ && !send_held(error)) return false;
    if (!usable(error)) return false;
    auto statement = prepared_.find(sql);
    if (statement == prepared_.end()) {
      const std::string name = "s" + std::to_string(++statements_);
      if (!PQsendPrepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(params.size()), nullptr))
        return failed(nullptr, error);
      if (pipelined_) awaited_.push_back(Awaited{{}, nullptr, sql, false});
      else if (!answers(nullptr, nullptr, error)) return false;
      statement = prepared_.emplace(sql, name).first;
    }
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    if (!PQsendQueryPrepared(conn_, statement->second.c_str(), static_cast<int>(values.size()), values.data(),
                             nullptr, nullptr, 0))
      return failed(nullptr, error);
    return true;
  }

  bool run(const SqlStatement& sql, const RowReader& row, std::string* error) {
    std::vector<std::string> params;
    for (const SqlValue& p : sql.params) params.push_back(param_text(p));
    return run(sql.text, params, row, error);
  }

  // A change whose answer is not read: in a transaction, sent without waiting for it.
  bool change(const std::string& sql, const std::vector<std::string>& params, std::string* error) {
    if (pipelined_) return send(sql, params, Awaited(), error);
    return run(sql, params, {}, error);
  }

  // Statements without parameters, separated by semicolons (in a transaction, one statement).
  bool script(const std::string& sql, std::string* error) {
    if (pipelined_) return send_text(sql, Awaited(), error) && settle(error);
    if (!usable(error)) return false;
    if (!PQsendQuery(conn_, sql.c_str())) return failed(nullptr, error);
    return answers(nullptr, nullptr, error);
  }

  // Makes the connection send without blocking, and sets what every connection needs.
  bool start(std::string* error) {
    // The server's notices (a warning as it shuts down) are not written to stderr: what matters
    // comes as an error of the statement it concerns.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    if (PQsetnonblocking(conn_, 1) != 0) return failed(nullptr, error);
    return script(kSessionSettings, error);
  }

  // BEGIN goes with the statements after it. BEGIN and COMMIT are prepared as the other statements
  // are, so that the server does not parse them again for every transaction.
  bool begin(std::string* error) override {
    if (pipelined_) end_transaction();  // one that a failure left open
    if (!usable(error)) return false;
    if (PQenterPipelineMode(conn_) != 1) return failed(nullptr, error);
    pipelined_ = true;
    open_ = true;
    // A connection's plans are made when each statement is first used, and again when the server
    // takes new statistics of the map. Made while the map holds a few rows, where a probe of an
    // index costs as much as reading all of it, a plan may read a whole index at every commit from
    // then on, however the map grows, until statistics happen to be taken again. So they are
    // made anew each time the keys taken have doubled: every lookup takes one, so the keys grow at
    // least as fast as the map, and the plans are made a few times over the map's life.
    const bool replan = newest_key_ > 2 * planned_at_key_ + 100;
    if (replan) planned_at_key_ = newest_key_;
    return send("BEGIN", {}, Awaited(), error) && send(kTransactionSettings, {}, Awaited(), error) &&
           (!replan || send("DISCARD PLANS", {}, Awaited(), error));
  }

  // The changes not answered yet go with the COMMIT. A COMMIT of a transaction that a failure
  // ended only rolls it back: that is no success. A COMMIT that did not run (a statement before
  // it failed) leaves the transaction open: it is rolled back here, so that the transaction is
  // over whichever way the commit went.
  bool commit(std::string* error) override {
    if (!pipelined_) {
      if (usable(error) && PQtransactionStatus(conn_) != PQTRANS_INTRANS) {
        *error = "the transaction was rolled back";
        return false;
      }
      return script("COMMIT", error);
    }
    const bool ok = send("COMMIT", {}, Awaited{{}, nullptr, {}, true}, error) && settle(error);
    end_transaction();
    return ok;
  }

  void rollback() override {
    if (pipelined_) return end_transaction();
    std::string ignored;
    const Failure failure = failure_;  // what the caller is about to ask about
    if (!lost_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE)
      script("ROLLBACK", &ignored);
    failure_ = failure;
  }

  bool in_transaction() override {
    if (lost_) return false;
    // What was sent since the last answers read has not failed as far as is known.
    if (!awaited_.empty() || !held_.empty()) return open_;
    return PQtransactionStatus(conn_) == PQTRANS_INTRANS;
  }

  bool sent(std::string* error) override {
    return !pipelined_ || (awaited_.empty() && held_.empty()) || settle(error);
  }

  // Between transactions nothing is expected from the server: a connection it has something to
  // say on is read, and a close or a fatal error found.
  bool open() override {
    if (lost_ || PQstatus(conn_) != CONNECTION_OK) return false;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    // A last message (a notice) may come before the close: read until nothing more is waiting.
    for (int reads = 0; reads < 8 && PQtransactionStatus(conn_) == PQTRANS_IDLE && poll(&p, 1, 0) > 0; ++reads) {
      if (!PQconsumeInput(conn_)) break;
    }
    return PQstatus(conn_) == CONNECTION_OK;
  }

  Failure last_failure() const override { return failure_; }

  bool lock_accounts(const std::vector<const LogonEntry*>& entries, std::string* error) override {
    std::vector<std::string> users;
    std::vector<std::string> domains;
    for (const LogonEntry* e : entries) {
      users.push_back(e->user);
      domains.push_back(e->domain);
    }
    return change(kLockAccounts, {text_array(users), text_array(domains)}, error);
  }

  bool find_entry(const LogonEntry& e, StoredEntry* out, std::string* error) override {
    *out = StoredEntry();
    return run(kFindEntries, {text_array({e.user}), text_array({e.domain}), text_array({e.host})},
               [out](const PGresult* r, int i) { *out = entry_at(r, i, 1); }, error);
  }

  // In a transaction, in one round trip of three statements, with a key for each entry not found,
  // which its insert takes (a key not used leaves a gap).
  bool find_entries_and_credit(std::vector<EntryLookup>* lookups, std::string* error) override {
    reserved_.clear();
    if (!pipelined_) return MapConnection::find_entries_and_credit(lookups, error);
    HeldRows names(3);
    HeldRows addresses(2);
    std::vector<std::vector<CreditHolder>*> outs;
    for (EntryLookup& l : *lookups) {
      l.stored = StoredEntry();
      l.credited.assign(l.addresses.size(), {});
      names.add({l.entry->user, l.entry->domain, l.entry->host});
      for (std::size_t i = 0; i < l.addresses.size(); ++i) {
        addresses.add({l.addresses[i], std::to_string(l.entry->last_seen)});
        outs.push_back(&l.credited[i]);
      }
    }
    if (next_ids_.empty() &&
        !run(kKeySequence, {}, [this](const PGresult* r, int i) { next_ids_ = next_ids_sql(text_at(r, i, 0)); }, error))
      return false;
    std::vector<std::int64_t> keys;
    const auto stored = [lookups](const PGresult* r, int i) {
      (*lookups)[static_cast<std::size_t>(number_at(r, i, 0) - 1)].stored = entry_at(r, i, 1);
    };
    const auto key = [&keys](const PGresult* r, int i) { keys.push_back(number_at(r, i, 0)); };
    if (!send(kFindEntries, names.arrays(), Awaited{stored, nullptr, {}, false}, error) ||
        !send(next_ids_, {std::to_string(lookups->size())}, Awaited{key, nullptr, {}, false}, error) ||
        (!outs.empty() && !send(kCreditedAtMany, addresses.arrays(), Awaited{holders_by_order(outs), nullptr, {}, false},
                                error)) ||
        !settle(error))
      return false;
    for (std::size_t n = 0; n < lookups->size() && n < keys.size(); ++n) {
      if (!(*lookups)[n].stored.found) reserved_[folded_names(*(*lookups)[n].entry)] = keys[n];
      newest_key_ = std::max(newest_key_, keys[n]);
    }
    return true;
  }

  void run_apart(bool apart) override { apart_ = apart; }

  bool count_other_hosts(const LogonEntry& e, std::int64_t now, std::size_t limit, std::size_t* count,
                         std::string* error) override {
    *count = 0;
    return run(kSql.count_other_hosts, {e.user, e.domain, e.host, std::to_string(now), std::to_string(limit)},
               [count](const PGresult* r, int i) { *count = static_cast<std::size_t>(number_at(r, i, 0)); }, error);
  }

  bool insert_entry(const LogonEntry& e, std::int64_t* id, std::string* error) override {
    const auto taken = reserved_.find(folded_names(e));
    if (taken == reserved_.end() || !pipelined_) {
      return run(kSql.insert_entry, column_texts({}, entry_columns(), e),
                 [id](const PGresult* r, int i) { *id = number_at(r, i, 0); }, error);
    }
    *id = taken->second;
    reserved_.erase(taken);
    held_.inserts.add(column_texts({std::to_string(*id)}, entry_columns(), e));
    return sent_unless_apart(error);
  }

  bool update_entry(std::int64_t id, const LogonEntry& e, std::string* error) override {
    if (held_.updated.count(id) > 0 && !send_held(error)) return false;
    held_.updated.insert(id);
    held_.updates.add(column_texts({std::to_string(id)}, refreshed_columns(), e));
    return sent_unless_apart(error);
  }

  bool set_addresses(std::int64_t id, const std::vector<AddressCredit>& addresses, std::string* error) override {
    if (held_.readdressed.count(id) > 0 && !send_held(error)) return false;
    held_.readdressed.insert(id);
    held_.address_owners.add({std::to_string(id)});
    for (const AddressCredit& a : addresses) held_.addresses.add({std::to_string(id), a.address, truth(a.credited)});
    return sent_unless_apart(error);
  }

  bool remove(const LogonEntry& e, bool* removed, std::string* error) override {
    long changed = 0;
    const bool ok = run(kSql.remove, names_of(e), {}, error, &changed);
    *removed = changed > 0;
    return ok;
  }

  bool proven(const std::string& address, std::int64_t now, bool* out, std::string* error) override {
    *out = false;
    return run(kSql.proven, {address, std::to_string(now)},
               [out](const PGresult* r, int i) { *out = text_at(r, i, 0) == "t"; }, error);
  }

  bool withdraw_claims(const std::string& address, std::int64_t id, std::string* error) override {
    if (held_.claimed.count(address) > 0 && !send_held(error)) return false;
    held_.claimed.insert(address);
    held_.withdrawals_each.push_back({address, std::to_string(id)});
    return sent_unless_apart(error);
  }

  bool credited_at(const std::string& address, std::int64_t now, std::vector<CreditHolder>* out,
                   std::string* error) override {
    out->clear();
    return run(kSql.credited_at, {address, std::to_string(now)}, holder_reader(out), error);
  }

  // In a transaction, the credit events are decided by the statement that adds the events, which
  // answers who is credited after the change: the events wait for no answer.
  bool record_change(const std::vector<LogonEvent>& events, std::vector<CreditChange>* credit,
                     std::string* error) override {
    if (!pipelined_) return MapConnection::record_change(events, credit, error);
    hold_events(events);
    for (CreditChange& c : *credit) {
      c.after.clear();
      held_.after_into.push_back(&c.after);
      held_.slots.add({c.address, std::to_string(c.at), std::to_string(++held_.places)});
      for (const CreditHolder& h : c.before)
        held_.before.add({std::to_string(held_.after_into.size()), h.user, h.domain, h.host});
    }
    return sent_unless_apart(error);
  }

  bool expiring_credit(std::int64_t now, std::vector<CreditedAddress>* out, std::string* error) override {
    out->clear();
    return run(kSql.expiring_credit, {std::to_string(now)}, [out](const PGresult* r, int i) {
      out->push_back(CreditedAddress{text_at(r, i, 0), CreditHolder{text_at(r, i, 1), text_at(r, i, 2), text_at(r, i, 3)}});
    }, error);
  }

  // In a savepoint of its own: a purge that fails leaves the logins of the transaction standing.
  bool purge(std::int64_t now, std::vector<LogonEntry>* expired, std::string* error) override {
    const std::size_t before = expired->size();
    const auto row = [expired](const PGresult* r, int i) { expired->push_back(purged_entry(ResultRow(r, i))); };
    if (in_savepoint([&] { return run(kSql.purge, {std::to_string(now)}, row, error); }, error)) return true;
    expired->resize(before);
    return false;
  }

  bool add_sample(const MapSample& sample, std::int64_t keep_since, std::string* error) override {
    return change(kSql.add_sample, {std::to_string(sample.time), std::to_string(sample.logged_on)}, error) &&
           change(kSql.forget_samples, {std::to_string(keep_since)}, error);
  }

  // Events are kept in the order they come, and touch nothing else: in a transaction they wait for
  // the next statement.
  bool record_events(const std::vector<LogonEvent>& events, std::string* error) override {
    hold_events(events);
    return pipelined_ || send_held(error);
  }

  void hold_events(const std::vector<LogonEvent>& events) {
    for (const LogonEvent& e : events)
      held_.events.add({std::to_string(e.at), e.kind, e.user, e.domain, e.host, e.address, std::to_string(++held_.places)});
  }

  // Likewise in a savepoint: events another service is pruning are passed, and a prune that fails costs nothing else.
  bool prune_events(std::int64_t before, std::string* error) override {
    return in_savepoint([&] { return run(kSql.prune_events, {std::to_string(before)}, {}, error); }, error);
  }

  bool history(const HistoryQuery& q, std::vector<LogonEvent>* out, std::string* error) override {
    return read_events(history_statement(kDialect, q), out, error);
  }

  bool holders(const HolderQuery& q, std::vector<LogonEvent>* out, std::string* error) override {
    return read_events(holders_statement(kDialect, q), out, error);
  }

  bool read_events(const SqlStatement& sql, std::vector<LogonEvent>* out, std::string* error) {
    out->clear();
    return run(sql, [out](const PGresult* r, int i) { out->push_back(event_from_row(ResultRow(r, i))); }, error);
  }

  bool note_check(std::int64_t now, std::string* error) override {
    return change(kSql.note_check, {std::to_string(now)}, error);
  }

  bool find(const MapQuery& q, std::int64_t now, std::vector<LogonEntry>* out, std::string* error) override {
    out->clear();
    return run(find_statement(kDialect, q, now), [out](const PGresult* r, int i) {
      out->push_back(entry_from_row(ResultRow(r, i)));
    }, error);
  }

  bool count(const MapQuery& q, std::int64_t now, std::int64_t* out, std::string* error) override {
    return run(count_statement(kDialect, q, now), [out](const PGresult* r, int i) { *out = number_at(r, i, 0); }, error);
  }

  bool totals(std::int64_t now, std::int64_t stale_before, MapTotals* out, std::string* error) override {
    const std::string at = std::to_string(now);
    const auto into = [](std::int64_t* n) { return [n](const PGresult* r, int i) { *n = number_at(r, i, 0); }; };
    return run(kSql.count_current, {at}, into(&out->logged_on), error) &&
           run(kSql.count_stale, {at, std::to_string(stale_before)}, into(&out->stale), error) &&
           run(kSql.count_conflicts, {at}, into(&out->conflicts), error);
  }

  bool address_use(const std::string& address, std::int64_t now, AddressUse* out, std::string* error) override {
    *out = AddressUse();
    return run(kSql.address_use, {address, std::to_string(now)}, [out](const PGresult* r, int i) {
      out->hosts = number_at(r, i, 0);
      out->users = number_at(r, i, 1);
    }, error) && run(kSql.address_answer, {address, std::to_string(now)}, [out](const PGresult* r, int i) {
      out->answered = true;
      out->answer = CreditHolder{text_at(r, i, 0), text_at(r, i, 1), text_at(r, i, 2)};
    }, error);
  }

  bool samples(std::int64_t since, std::vector<MapSample>* out, std::string* error) override {
    out->clear();
    return run(kSql.samples, {std::to_string(since)}, [out](const PGresult* r, int i) {
      out->push_back(MapSample{number_at(r, i, 0), number_at(r, i, 1)});
    }, error);
  }

 private:
  // A stored entry from the columns of kFindEntries after its order, from `first` on.
  static StoredEntry entry_at(const PGresult* r, int i, int first) {
    const auto text = [r, i, first](int column) { return text_at(r, i, first + column); };
    return StoredEntry{true, number_at(r, i, first), split_addresses(text(1)), text(2), text(3) == "t",
                       EntryNames{text(4), text(5), text(6)}, split_addresses(text(7))};
  }

  // The holders of a read of several addresses, each row after the order of its address in `outs`.
  static RowReader holders_by_order(const std::vector<std::vector<CreditHolder>*>& outs) {
    return [outs](const PGresult* r, int i) {
      const auto at = static_cast<std::size_t>(number_at(r, i, 0) - 1);
      if (at < outs.size()) outs[at]->push_back(CreditHolder{text_at(r, i, 1), text_at(r, i, 2), text_at(r, i, 3)});
    };
  }

  // Rows of values for one of the statements for many entries: each column goes as one array.
  class HeldRows {
   public:
    explicit HeldRows(std::size_t columns) : columns_(columns) {}
    void add(const std::vector<std::string>& row) {
      for (std::size_t c = 0; c < columns_.size(); ++c) columns_[c].push_back(row[c]);
    }
    bool empty() const { return columns_[0].empty(); }
    std::vector<std::string> arrays() const {
      std::vector<std::string> out;
      for (const std::vector<std::string>& column : columns_) out.push_back(text_array(column));
      return out;
    }

   private:
    std::vector<std::vector<std::string>> columns_;
  };

  // The changes held for one statement each: those of a run of logins apart from each other
  // (run_apart()), and the events. They are sent before any other statement, in this order, so that
  // each login's changes run in the order it made them, and the events' reads of credit see them.
  struct Held {
    HeldRows inserts{1 + entry_columns().size()};
    HeldRows updates{1 + refreshed_columns().size()};
    HeldRows address_owners{1};
    HeldRows addresses{3};
    // Each withdrawal is a statement of its own: an UPDATE of the rows at several addresses is
    // planned as a join, which may read the whole table (see kFindEntries).
    std::vector<std::vector<std::string>> withdrawals_each;
    // The events, and the addresses whose changes of credit are decided with them (see kAddEvents),
    // each in its place among the events.
    HeldRows events{7};
    HeldRows slots{3};
    HeldRows before{4};
    std::vector<std::vector<CreditHolder>*> after_into;
    std::int64_t places = 0;
    // An entry updated or given its addresses twice, or claims withdrawn twice at one address,
    // would be one row changed twice by one statement: the first ones are sent before.
    std::set<std::int64_t> updated;
    std::set<std::int64_t> readdressed;
    std::set<std::string> claimed;
    bool empty() const {
      return inserts.empty() && updates.empty() && address_owners.empty() && withdrawals_each.empty() &&
             events.empty() && slots.empty();
    }
  };

  bool sent_unless_apart(std::string* error) { return (pipelined_ && apart_) || send_held(error); }

  // Sends what is held, in pipeline mode without waiting (otherwise waiting for each).
  bool send_held(std::string* error) {
    if (held_.empty()) return true;
    Held held = std::move(held_);
    held_ = Held();
    const auto go = [this, error](const std::string& sql, const HeldRows& rows) {
      return rows.empty() || change(sql, rows.arrays(), error);
    };
    std::vector<std::string> owners = held.address_owners.arrays();
    const std::vector<std::string> rows = held.addresses.arrays();
    owners.insert(owners.end(), rows.begin(), rows.end());
    bool ok = go(kInsertEntries, held.inserts) && go(kUpdateEntries, held.updates) &&
              (held.address_owners.empty() || change(kSetAddresses, owners, error));
    for (std::size_t i = 0; ok && i < held.withdrawals_each.size(); ++i)
      ok = change(kSql.withdraw_claims, held.withdrawals_each[i], error);
    if (!ok || (held.events.empty() && held.slots.empty())) return ok;
    std::vector<std::string> events = held.events.arrays();
    for (const HeldRows* rows : {&held.slots, &held.before}) {
      const std::vector<std::string> arrays = rows->arrays();
      events.insert(events.end(), arrays.begin(), arrays.end());
    }
    // Addresses are held only in pipeline mode (record_change()).
    if (held.slots.empty()) return change(kAddEvents, events, error);
    return send(kAddEvents, events, Awaited{holders_by_order(held.after_into), nullptr, {}, false}, error);
  }

  static RowReader holder_reader(std::vector<CreditHolder>* out) {
    return [out](const PGresult* r, int i) {
      out->push_back(CreditHolder{text_at(r, i, 0), text_at(r, i, 1), text_at(r, i, 2)});
    };
  }

  // What is done with the answer to one statement sent in pipeline mode.
  struct Awaited {
    RowReader row;            // reads its rows, if any
    long* changed = nullptr;  // receives how many rows it changed
    std::string prepared;     // a statement being prepared: its text, forgotten when that fails
    bool commit = false;      // a COMMIT: answered ROLLBACK when a failure had ended the transaction
  };

  // Sends a statement in pipeline mode (prepared on its first use) and notes what to do with its answer.
  bool send(const std::string& sql, const std::vector<std::string>& params, Awaited awaited, std::string* error) {
    if (!send_prepared(sql, params, error)) return false;
    awaited_.push_back(std::move(awaited));
    return true;
  }

  // One statement without parameters, not prepared (a savepoint, a ROLLBACK).
  bool send_text(const std::string& sql, Awaited awaited, std::string* error) {
    if (pipelined_ && !send_held(error)) return false;
    if (!usable(error)) return false;
    if (!PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
      return failed(nullptr, error);
    awaited_.push_back(std::move(awaited));
    return true;
  }

  // Reads the answers to everything sent in pipeline mode: false on the first failure (the answers
  // after it are read too, so that the connection is ready again).
  bool settle(std::string* error) {
    if (!send_held(error)) return false;
    if (awaited_.empty()) return true;
    const std::vector<Awaited> awaited = std::move(awaited_);
    awaited_.clear();
    const Clock::time_point deadline = Clock::now() + kAnswerDeadline;
    if (PQpipelineSync(conn_) != 1 || !flush(deadline)) return lose(silence_or_error(deadline), error);
    bool ok = true;
    std::size_t at = 0;  // the statement whose answer comes next
    for (;;) {
      while (PQisBusy(conn_)) {
        if (!wait_for_fd(PQsocket(conn_), POLLIN, deadline) || !PQconsumeInput(conn_))
          return lose(silence_or_error(deadline), error);
      }
      PGresult* result = PQgetResult(conn_);
      if (result == nullptr) {  // the end of one statement's answer
        // A connection that broke has no more answers, and its sync point never comes.
        if (PQstatus(conn_) != CONNECTION_OK) return lose(one_line(PQerrorMessage(conn_)), error);
        if (++at > awaited.size()) return lose("the database answered out of turn", error);
        continue;
      }
      const ExecStatusType status = PQresultStatus(result);
      if (status == PGRES_PIPELINE_SYNC) {
        PQclear(result);
        break;
      }
      const Awaited* a = at < awaited.size() ? &awaited[at] : nullptr;
      if (status == PGRES_TUPLES_OK) {
        if (a != nullptr && a->row) {
          for (int i = 0; i < PQntuples(result); ++i) a->row(result, i);
        }
      } else if (status == PGRES_COMMAND_OK) {
        if (a != nullptr && a->changed != nullptr) *a->changed = std::atol(PQcmdTuples(result));
        if (a != nullptr && a->commit && std::string(PQcmdStatus(result)) != "COMMIT" && ok) {
          *error = "the transaction was rolled back";
          failure_ = Failure::internal(*error);
          ok = false;
        }
      } else {
        if (a != nullptr && !a->prepared.empty()) prepared_.erase(a->prepared);
        if (status != PGRES_PIPELINE_ABORTED && ok) ok = failed(result, error);
      }
      PQclear(result);
    }
    open_ = PQtransactionStatus(conn_) == PQTRANS_INTRANS;
    return ok;
  }

  // After a commit or a rollback: the answers still due are read, a transaction still open is
  // rolled back, and the connection leaves pipeline mode. How the call before failed is kept, for
  // the caller to ask about.
  void end_transaction() {
    const Failure failure = failure_;
    held_ = Held();
    apart_ = false;
    std::string ignored;
    if (pipelined_ && !lost_) settle(&ignored);
    if (pipelined_ && !lost_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE &&
        send_text("ROLLBACK", Awaited(), &ignored))
      settle(&ignored);
    if (pipelined_ && !lost_) PQexitPipelineMode(conn_);
    pipelined_ = false;
    awaited_.clear();
    reserved_.clear();
    failure_ = failure;
  }

  // Runs `step` in a savepoint: when it fails, what it did is undone and the transaction goes on.
  bool in_savepoint(const std::function<bool()>& step, std::string* error) {
    if (!script("SAVEPOINT step", error)) return false;
    if (step() && script("RELEASE SAVEPOINT step", error)) return true;
    const Failure failure = failure_;
    std::string ignored;
    if (!lost_ && PQstatus(conn_) == CONNECTION_OK) script("ROLLBACK TO SAVEPOINT step", &ignored);
    failure_ = failure;
    return false;
  }

  bool usable(std::string* error) {
    failure_ = Failure();
    if (!lost_ && PQstatus(conn_) == CONNECTION_OK) return true;
    return lose("the connection to the database was lost", error);
  }

  // Reads the answers to what was sent: `row` reads the rows, `changed` the count of rows changed;
  // false on the first error (the others are read too, so that the connection is ready again).
  bool answers(const RowReader* row, long* changed, std::string* error) {
    const Clock::time_point deadline = Clock::now() + kAnswerDeadline;
    if (!flush(deadline)) return lose(silence_or_error(deadline), error);
    bool ok = true;
    for (;;) {
      while (PQisBusy(conn_)) {
        if (!wait_for_fd(PQsocket(conn_), POLLIN, deadline) || !PQconsumeInput(conn_))
          return lose(silence_or_error(deadline), error);
      }
      PGresult* result = PQgetResult(conn_);
      if (result == nullptr) break;
      const ExecStatusType status = PQresultStatus(result);
      if (status == PGRES_TUPLES_OK && row != nullptr && *row) {
        for (int i = 0; i < PQntuples(result); ++i) (*row)(result, i);
      } else if (status == PGRES_COMMAND_OK && changed != nullptr) {
        *changed = std::atol(PQcmdTuples(result));
      } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && ok) {
        ok = failed(result, error);
      }
      PQclear(result);
    }
    return ok;
  }

  bool flush(Clock::time_point deadline) {
    for (;;) {
      const int left = PQflush(conn_);
      if (left <= 0) return left == 0;
      if (!wait_for_fd(PQsocket(conn_), POLLIN | POLLOUT, deadline) || !PQconsumeInput(conn_)) return false;
    }
  }

  std::string silence_or_error(Clock::time_point deadline) const {
    if (Clock::now() >= deadline)
      return "no answer from the database within " + std::to_string(kAnswerDeadline.count()) + " s";
    return one_line(PQerrorMessage(conn_));
  }

  // The connection is not used again: an answer may still be on its way.
  bool lose(const std::string& why, std::string* error) {
    lost_ = true;
    failure_ = Failure::unavailable(why);
    *error = why;
    return false;
  }

  // A failed exchange, from its result (null: the failure to send it).
  bool failed(const PGresult* result, std::string* error) {
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const char* primary = result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const bool transient = PQstatus(conn_) != CONNECTION_OK || (state != nullptr && transient_state(state));
    *error = one_line(primary != nullptr ? primary : PQerrorMessage(conn_));
    failure_ = transient ? Failure::unavailable(*error) : Failure::internal(*error);
    return false;
  }

  PGconn* conn_;
  bool lost_ = false;
  Failure failure_;
  std::map<std::string, std::string> prepared_;  // statement text: its name on this connection
  unsigned long statements_ = 0;                 // how many were prepared: the next one's name
  bool pipelined_ = false;                       // in a transaction, in pipeline mode
  bool open_ = false;                            // the transaction had not failed when last answered
  std::string next_ids_;                          // the statement that takes keys (see kKeySequence)
  std::map<std::string, std::int64_t> reserved_;  // folded names of entries looked up and not found: their keys
  std::int64_t newest_key_ = 0;                   // the newest key taken
  std::int64_t planned_at_key_ = 0;               // the newest key when the plans were last made anew
  std::vector<Awaited> awaited_;                 // what was sent in pipeline mode, its answers not read yet
  bool apart_ = false;                           // the writer's changes concern entries apart from each other's
  Held held_;                                    // changes and reads not sent yet
};

class PgStore : public MapStore {
 public:
  explicit PgStore(std::string uri) : uri_(std::move(uri)) {}

  std::unique_ptr<MapConnection> connect(std::string* error) override { return open(error); }

  std::unique_ptr<PgConnection> open(std::string* error) {
    // Defaults the URI may override: a bounded wait for a connection, and keepalives with a TCP
    // time-out, so that a server that vanished is noticed while the connection waits.
    const char* const keys[] = {"connect_timeout",    "keepalives_idle",  "keepalives_interval",
                                "keepalives_count",   "tcp_user_timeout", "application_name",
                                "dbname",             "client_encoding",  nullptr};
    const char* const values[] = {"5", "10", "5", "3", "10000", "pellamor-service", uri_.c_str(), "UTF8", nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (conn == nullptr) {
      *error = "cannot reach user map " + map_display_name(uri_) + ": out of memory";
      return nullptr;
    }
    auto connection = std::make_unique<PgConnection>(conn);
    std::string why = one_line(PQerrorMessage(conn));
    if (PQstatus(conn) == CONNECTION_OK && connection->start(&why)) return connection;
    *error = "cannot reach user map " + map_display_name(uri_) + ": " + why;
    return nullptr;
  }

 private:
  const std::string uri_;
};

// Creates the tables when they are missing, one service at a time, and checks what the map relies on.
bool prepare_schema(PgConnection& db, std::string* notice, std::string* error) {
  std::int64_t format = 0;
  std::string encoding;
  std::string fsync;
  bool ok = db.script(std::string("BEGIN; ") + kSchemaLock, error) && db.script(kSchema, error) &&
            db.run("SELECT max(format), current_setting('server_encoding'), current_setting('fsync')"
                   " FROM logon_map_format",
                   {}, [&](const PGresult* r, int i) {
                     format = number_at(r, i, 0);
                     encoding = text_at(r, i, 1);
                     fsync = text_at(r, i, 2);
                   }, error);
  if (ok && format + kFormatKept > map_format(kDialect)) {
    *error = "written by a newer version of the service (format " + std::to_string(format) + ")";
    ok = false;
  }
  if (ok && format + kFormatKept < map_format(kDialect))
    ok = db.script(migration_sql(static_cast<int>(format) + kFormatKept), error);
  if (ok) ok = db.script(map_indexes(kDialect), error);
  // Names arrive as UTF-8; a database in another encoding would refuse some of them.
  if (ok && encoding != "UTF8" && encoding != "SQL_ASCII") {
    *error = "the database's encoding is " + encoding +
             "; the map needs UTF8 (createdb --encoding=UTF8 --template=template0)";
    ok = false;
  }
  if (ok) ok = db.commit(error);
  if (!ok) {
    db.rollback();
    return false;
  }
  if (fsync == "off")
    *notice = "warning: the database server runs with fsync off, so a crash of its machine may lose logins that "
              "were acknowledged";
  return true;
}

}  // namespace

bool is_postgres_uri(const std::string& db) {
  return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

std::string map_display_name(const std::string& db) {
  if (!is_postgres_uri(db)) return db;
  const std::size_t question = std::min(db.find('?'), db.size());
  std::string out = db.substr(0, question);
  // postgresql://user:password@host...: the password goes.
  const std::size_t start = out.find("://") + 3;
  const std::size_t at = out.rfind('@', std::min(out.find('/', start), out.size()));
  const std::size_t colon = out.find(':', start);
  if (at != std::string::npos && at >= start && colon < at) out.erase(colon, at - colon);
  // So does a password=... parameter.
  std::size_t from = question;
  while (from < db.size()) {
    const std::size_t to = std::min(db.find('&', from + 1), db.size());
    const std::string parameter = db.substr(from + 1, to - from - 1);
    if (parameter.rfind("password=", 0) != 0) out += db[from] + parameter;
    from = to;
  }
  if (out.find('?') == std::string::npos && out.find('&') != std::string::npos) out[out.find('&')] = '?';
  return out;
}

std::unique_ptr<MapStore> open_postgres_store(const std::string& uri, std::string* notice, std::string* error) {
  auto store = std::make_unique<PgStore>(uri);
  std::unique_ptr<PgConnection> first = store->open(error);
  if (!first) return nullptr;
  std::string why;
  if (!prepare_schema(*first, notice, &why)) {
    *error = "cannot use user map " + map_display_name(uri) + ": " + why;
    return nullptr;
  }
  return store;
}
