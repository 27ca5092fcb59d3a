// How --db names a PostgreSQL database, and how a log line shows it without its password.
#include "usermap/pg_uri.h"

#include <algorithm>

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
