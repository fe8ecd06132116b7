/*
 * Turns the failures of the database and Redis into std::error_code values that carry their own
 * text and a broad Kind. Each area has a stateless category object; an accessor hands out its
 * single instance, and the make_error_code overloads and statement_error() pair a number with it.
 * Comparing such a code with a Kind goes through the category's default_error_condition(), so
 * callers can branch on outage, rejection or internal fault without knowing the store. Numbers
 * overlap between areas: 1 is not_registered, no_row, unavailable or error_reply, depending on the
 * category.
 */
#include "store/error.hpp"

#include <string>

#include "error/kind.hpp"

namespace velmora::store {
namespace {

using error::Kind;

class DbConnectionCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "database connection"; }
  std::string message(int ev) const override {
    // The enum's underlying type is int, so casting any number is well defined. Without a default
    // label, a compiler that warns about unhandled enumerators can point out one that has no text
    // here.
    switch (static_cast<DbConnectionErrc>(ev)) {
      case DbConnectionErrc::not_registered:
        return "database not registered";
      case DbConnectionErrc::bad_address:
        return "the database address is not host:port";
      case DbConnectionErrc::connect_failed:
        return "cannot connect to the database server";
      case DbConnectionErrc::lost:
        return "lost the connection to the database server";
      case DbConnectionErrc::timed_out:
        return "the database server did not answer in time";
      case DbConnectionErrc::out_of_memory:
        return "database client: out of memory";
      case DbConnectionErrc::client_failure:
        return "database client failure";
      case DbConnectionErrc::node_not_ready:
        return "the database node is not ready to serve";
    }
    // Reached only by a number that names no enumerator: 99 gives "database connection error 99".
    return "database connection error " + std::to_string(ev);
  }
  // Runs when a code is compared with a Kind, as in ec == Kind::outage.
  std::error_condition default_error_condition(int ev) const noexcept override {
    switch (static_cast<DbConnectionErrc>(ev)) {
      case DbConnectionErrc::bad_address:
        return Kind::bad_input;
      case DbConnectionErrc::out_of_memory:
      case DbConnectionErrc::client_failure:
        return Kind::internal;
      // Covers not_registered, connect_failed, lost, timed_out and node_not_ready. A new
      // enumerator also counts as an outage unless it gets a case above.
      default:
        return Kind::outage;
    }
  }
};

// Holds two ranges of numbers in one category: the layer's own small codes and the server's error
// numbers from 1000 up. A new code of the layer's own must stay below 1000 to keep them apart.
class DbStatementCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "database statement"; }
  std::string message(int ev) const override {
    // Switches on the plain int because most server numbers have no enumerator.
    switch (ev) {
      case static_cast<int>(DbStatementErrc::no_row):
        return "<QuerySeter> no row found";
      case static_cast<int>(DbStatementErrc::parameter_count):
        return "the statement takes another number of parameters";
      case static_cast<int>(DbStatementErrc::column_count):
        return "the statement returns another number of columns";
      case 1040:
        return "Too many connections (1040)";
      case 1045:
        return "Access denied (1045)";
      case 1049:
        return "Unknown database (1049)";
      case 1053:
        return "Server shutdown in progress (1053)";
      case 1054:
        return "Unknown column (1054)";
      case 1060:
        return "Duplicate column name (1060)";
      case 1061:
        return "Duplicate key name (1061)";
      case 1062:
        return "Duplicate entry (1062)";
      case 1064:
        return "You have an error in your SQL syntax (1064)";
      case 1142:
        return "Command denied to user (1142)";
      case 1146:
        return "Table doesn't exist (1146)";
      case 1927:
        return "Connection was killed (1927)";
    }
    // Keeps the number of an unlisted server error visible: 1205 reads "the database server
    // refused the statement (1205)".
    return "the database server refused the statement (" + std::to_string(ev) + ")";
  }
  std::error_condition default_error_condition(int ev) const noexcept override {
    switch (ev) {
      // The server answered, but only to say it cannot serve anyone now.
      case 1040:  // too many connections
      case 1053:  // shutting down
      case 1927:  // connection killed
        return Kind::outage;
      // A count mismatch lies between the statement and the code that binds it, so it is neither
      // an outage nor the server's refusal.
      case static_cast<int>(DbStatementErrc::parameter_count):
      case static_cast<int>(DbStatementErrc::column_count):
        return Kind::internal;
      // Takes in no_row and the remaining server numbers, so a duplicate entry (1062) is a
      // rejection. A server number that means the server can't serve has to be listed above to
      // count as an outage.
      default:
        return Kind::rejected;
    }
  }
};

class CacheConnectionCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "cache connection"; }
  std::string message(int ev) const override {
    switch (static_cast<CacheConnectionErrc>(ev)) {
      case CacheConnectionErrc::unavailable:
        return "redis unavailable since start";
      case CacheConnectionErrc::connect_failed:
        return "cannot connect to redis";
      case CacheConnectionErrc::lost:
        return "lost the connection to redis";
      case CacheConnectionErrc::timed_out:
        return "redis did not answer in time";
      case CacheConnectionErrc::protocol:
        return "redis reply is not RESP";
      case CacheConnectionErrc::out_of_memory:
        return "redis client: out of memory";
      case CacheConnectionErrc::too_many_arguments:
        return "too many command arguments";
      case CacheConnectionErrc::no_master:
        return "no redis sentinel named the master";
      case CacheConnectionErrc::not_master:
        return "the redis server named as master is a replica";
    }
    return "redis connection error " + std::to_string(ev);
  }
  std::error_condition default_error_condition(int ev) const noexcept override {
    switch (static_cast<CacheConnectionErrc>(ev)) {
      case CacheConnectionErrc::out_of_memory:
      case CacheConnectionErrc::too_many_arguments:
        return Kind::internal;
      // Failing to reach a usable master, including no_master and not_master, is an outage, as is
      // an unknown number. The two cases above arise on the client side, whatever state the server
      // is in.
      default:
        return Kind::outage;
    }
  }
};

// For replies that did arrive but carry an error or an unexpected type; a broken link belongs to
// the cache connection category.
class CacheReplyCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "cache reply"; }
  std::string message(int ev) const override {
    switch (static_cast<CacheReplyErrc>(ev)) {
      case CacheReplyErrc::error_reply:
        return "redis answered an error";
      case CacheReplyErrc::noauth:
        return "NOAUTH Authentication required.";
      case CacheReplyErrc::wrongpass:
        return "WRONGPASS invalid password";
      case CacheReplyErrc::wrongtype:
        return "WRONGTYPE the key holds another kind of value";
      case CacheReplyErrc::loading:
        return "LOADING redis is loading its data set";
      case CacheReplyErrc::busy:
        return "BUSY redis is running a script";
      case CacheReplyErrc::readonly:
        return "READONLY redis is a replica now";
      case CacheReplyErrc::unexpected_reply:
        return "redis answered an unexpected reply type";
    }
    return "redis reply error " + std::to_string(ev);
  }
  std::error_condition default_error_condition(int ev) const noexcept override {
    switch (static_cast<CacheReplyErrc>(ev)) {
      // These three depend on the server's present state rather than on the command, so they count
      // as outages although the server replied.
      case CacheReplyErrc::loading:
      case CacheReplyErrc::busy:
      case CacheReplyErrc::readonly:
        return Kind::outage;
      // Includes noauth and wrongpass: a wrong password shows up as a rejection, not as an outage.
      default:
        return Kind::rejected;
    }
  }
};

}  // namespace

// std::error_code keeps a pointer to its category and compares categories by address, so there
// must be exactly one instance. A function-local static provides it, is initialised thread-safely
// on first use, and works even when called from another static's initialiser.
const std::error_category& db_connection_category() {
  static const DbConnectionCategory category;
  return category;
}
const std::error_category& db_statement_category() {
  static const DbStatementCategory category;
  return category;
}
const std::error_category& cache_connection_category() {
  static const CacheConnectionCategory category;
  return category;
}
const std::error_category& cache_reply_category() {
  static const CacheReplyCategory category;
  return category;
}

// Found by argument-dependent lookup when an enumerator converts to std::error_code, which the
// is_error_code_enum specialisations allow. This is what lets a function return
// DbConnectionErrc::lost directly.
std::error_code make_error_code(DbConnectionErrc e) {
  return {static_cast<int>(e), db_connection_category()};
}
std::error_code make_error_code(DbStatementErrc e) {
  return {static_cast<int>(e), db_statement_category()};
}
std::error_code make_error_code(CacheConnectionErrc e) {
  return {static_cast<int>(e), cache_connection_category()};
}
std::error_code make_error_code(CacheReplyErrc e) {
  return {static_cast<int>(e), cache_reply_category()};
}
// Takes the raw server number, with or without an enumerator. statement_error(1064) equals
// make_error_code(DbStatementErrc::syntax), since value and category are the same. Zero would make
// a code that tests as success.
std::error_code statement_error(int server_errno) {
  return {server_errno, db_statement_category()};
}

}  // namespace velmora::store
