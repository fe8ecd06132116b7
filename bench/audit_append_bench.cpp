// Appending to the audit trail: the database round trips one append costs,
// and one company's chain written by several processes at once.
//
//   audit_append_bench DB trips N            N appends to company 1 alone: round trips each
//   audit_append_bench DB append COMPANY N   N appends to COMPANY as fast as they go
//   audit_append_bench DB verify COMPANY     the chain's rows, intact or not, its last seq
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "driver.hpp"
#include "models/Audit/audit.hpp"
#include "models/schema.hpp"
#include "store/db.hpp"
#include "store/schema.hpp"

using namespace velmora;
using bench::Clock;
using bench::env;

namespace {

// The server's count of the commands that wait for its answer (every
// statement of the pool is a prepared one, so these are all of its round
// trips), and of connections made (a reconnect would cost several more).
struct Counts {
  int64_t trips = -1;
  int64_t connections = -1;
};

Counts server_counts() {
  Counts c;
  const std::error_code err = store::query(
      "SELECT CAST(SUM(IF(VARIABLE_NAME = 'CONNECTIONS', 0, VARIABLE_VALUE)) AS SIGNED), "
      "CAST(SUM(IF(VARIABLE_NAME = 'CONNECTIONS', VARIABLE_VALUE, 0)) AS SIGNED) FROM "
      "information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN ('COM_STMT_PREPARE', "
      "'COM_STMT_EXECUTE', 'COM_STMT_FETCH', 'COM_STMT_RESET', 'COM_STMT_SEND_LONG_DATA', "
      "'CONNECTIONS')",
      {}, {store::Column::integer, store::Column::integer}, [&](const store::Row& row) {
        c.trips = row.integer(0);
        c.connections = row.integer(1);
      });
  if (err) std::cerr << "status: " << err.message() << "\n";
  return c;
}

bool append(int64_t company, int64_t i) {
  models::Audit::AuditEvent e;
  e.T_pid = company;
  e.T_uuid = "9f0c2d4e-6a1b-4c3d-8e5f-a1b2c3d4e5f6";
  e.T_name = "bench";
  e.T_addr = "127.0.0.1";
  e.T_event = "export";
  e.T_detail = R"({"Rows":)" + std::to_string(i) + "}";
  if (const std::error_code err = models::Audit::Add_Audit_Event(e)) {
    std::cerr << "append: " << err.message() << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: audit_append_bench DB trips N | append COMPANY N | verify COMPANY\n";
    return 2;
  }
  const std::string mode = argv[2];
  if (!bench::open_env_pool(argv[1], 4)) return 1;
  // The table as start-up declares it; a second run only finds it there.
  if (!store::sync_schema({&models::schema::Audit()}, "InnoDB", [](std::string_view) {})) {
    std::cerr << "the audit table could not be made\n";
    return 1;
  }

  if (mode == "trips") {
    const int64_t n = std::atoll(argv[3]);
    // Statements are prepared once per connection: warm it first.
    for (int i = 0; i < 10; ++i)
      if (!append(1, i)) return 1;
    // Asking costs round trips of its own, measured by asking twice.
    const Counts a = server_counts();
    const Counts b = server_counts();
    for (int64_t i = 0; i < n; ++i)
      if (!append(1, i)) return 1;
    const Counts c = server_counts();
    const int64_t spent = (c.trips - b.trips) - (b.trips - a.trips);
    std::cout << static_cast<double>(spent) / static_cast<double>(n) << " "
              << c.connections - b.connections << "\n";
    return 0;
  }
  if (mode == "append" && argc == 5) {
    const int64_t company = std::atoll(argv[3]);
    const int64_t n = std::atoll(argv[4]);
    const auto t0 = Clock::now();
    int64_t failed = 0;
    for (int64_t i = 0; i < n; ++i) failed += append(company, i) ? 0 : 1;
    const double s_taken = std::chrono::duration<double>(Clock::now() - t0).count();
    std::cout << n - failed << " appended, " << failed << " failed, " << s_taken << " s\n";
    return failed == 0 ? 0 : 1;
  }
  if (mode == "verify") {
    models::Audit::ChainCheck check;
    if (std::error_code err = models::Audit::Read_Audit_Verify(std::atoll(argv[3]), check)) {
      std::cerr << "verify: " << err.message() << "\n";
      return 1;
    }
    std::cout << check.Rows << " " << (check.intact() ? "intact" : "broken") << " "
              << (check.First_broken ? std::to_string(*check.First_broken) : "-") << "\n";
    return 0;
  }
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
