#pragma once

// The two statements of one directory page as a bare client runs them: the
// store floor the directory benchmarks compare the service with.

#include <mysql.h>

#include <cstring>

namespace velmora::bench {

inline constexpr const char* kDirectoryStatements[2] = {
    "SELECT t_sn, t_id, t_name, t_3dview, t_sort, t__dattery, t__site, t_monitor, t_datashow "
    "FROM device_sensor WHERE t_pid = ? AND t__class LIKE ? AND t_sn LIKE ? AND t_sn LIKE ? AND "
    "t_name LIKE ? AND t_datashow = 1 AND t_give = 1 ORDER BY t_sort, t_id LIMIT 10 OFFSET 0",
    "SELECT COUNT(*) FROM device_sensor WHERE t_pid = ? AND t__class LIKE ? AND t_sn LIKE ? AND "
    "t_sn LIKE ? AND t_name LIKE ? AND t_datashow = 1 AND t_give = 1"};

/// Prepares, runs and reads both statements for company 3 with every filter
/// matching anything, as the service's first page does.
inline void run_directory_statements(MYSQL* m) {
  for (const char* sql : kDirectoryStatements) {
    MYSQL_STMT* s = mysql_stmt_init(m);
    mysql_stmt_prepare(s, sql, std::strlen(sql));
    long long pid = 3;
    char pct[] = "%%";
    unsigned long len = 2;
    MYSQL_BIND b[5] = {};
    b[0].buffer_type = MYSQL_TYPE_LONGLONG;
    b[0].buffer = &pid;
    for (int i = 1; i < 5; ++i) {
      b[i].buffer_type = MYSQL_TYPE_STRING;
      b[i].buffer = pct;
      b[i].buffer_length = 2;
      b[i].length = &len;
    }
    mysql_stmt_bind_param(s, b);
    mysql_stmt_execute(s);
    mysql_stmt_store_result(s);
    while (mysql_stmt_fetch(s) == 0) {
    }
    mysql_stmt_close(s);
  }
}

}  // namespace velmora::bench
