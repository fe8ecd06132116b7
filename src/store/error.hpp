#pragma once

#include <system_error>

// The failures of the two stores, one enum and category per area. Each
// category maps its codes onto error::Kind (default_error_condition), so a
// caller asks error::is_outage(ec) without knowing which store failed.
namespace velmora::store {

/// Reaching the database: the connection could not be made, broke or went
/// quiet. Connect failures, lost connections and time-outs are outages.
enum class DbConnectionErrc {
  not_registered = 1,  // no pool opened yet
  bad_address,         // the address setting names no TCP endpoint
  connect_failed,      // refused, unreachable, or the login was refused
  lost,                // the server closed the connection or went away
  timed_out,           // no answer within the read/write time limit
  out_of_memory,
  client_failure,  // the client library's own fault (commands out of step)
  // A cluster node that answers but may not serve: not synced with the
  // others, or cut off from them (every node of the list, when returned).
  node_not_ready,
};

/// A statement the server answered with an error: the value is the server's
/// error number (ER_*, 1000 and up), or one of these for what the layer
/// itself refuses. No row is a statement result, not an outage.
enum class DbStatementErrc {
  no_row = 1,       // a one-row lookup matched nothing
  parameter_count,  // the statement takes another number of parameters
  column_count,     // the statement returns another number of columns
  syntax = 1064,    // ER_PARSE_ERROR
  unknown_column = 1054,
  no_such_table = 1146,
};

/// Reaching Redis: connecting, the connection breaking or going quiet, a reply
/// that is no RESP. All outages but out_of_memory and too_many_arguments.
enum class CacheConnectionErrc {
  unavailable = 1,  // the cache could not be opened at start
  connect_failed,
  lost,
  timed_out,
  protocol,  // the bytes read are no RESP reply
  out_of_memory,
  too_many_arguments,
  no_master,   // no Sentinel answered with the master's address
  not_master,  // the server the Sentinels named is a replica (ROLE)
};

/// An error reply from Redis, by its first word.
enum class CacheReplyErrc {
  error_reply = 1,  // ERR and words without a code of their own
  noauth,           // NOAUTH: a password is required
  wrongpass,        // WRONGPASS / invalid password
  wrongtype,
  loading,           // LOADING: the server is reading its data set, retry later
  busy,              // BUSY: a script holds the server
  readonly,          // READONLY: the server was demoted to a replica
  unexpected_reply,  // a reply of a type the command never answers
};

const std::error_category& db_connection_category();
const std::error_category& db_statement_category();
const std::error_category& cache_connection_category();
const std::error_category& cache_reply_category();

std::error_code make_error_code(DbConnectionErrc e);
std::error_code make_error_code(DbStatementErrc e);
std::error_code make_error_code(CacheConnectionErrc e);
std::error_code make_error_code(CacheReplyErrc e);

/// A statement error with the server's error number.
std::error_code statement_error(int server_errno);

}  // namespace velmora::store

template <>
struct std::is_error_code_enum<velmora::store::DbConnectionErrc> : std::true_type {};
template <>
struct std::is_error_code_enum<velmora::store::DbStatementErrc> : std::true_type {};
template <>
struct std::is_error_code_enum<velmora::store::CacheConnectionErrc> : std::true_type {};
template <>
struct std::is_error_code_enum<velmora::store::CacheReplyErrc> : std::true_type {};
