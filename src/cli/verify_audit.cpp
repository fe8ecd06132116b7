/*
 * Verifies the audit trail of one company: the company number comes from the single argument, the
 * configuration is loaded, the database pool opened, and Read_Audit_Verify() fills a ChainCheck
 * that is printed as JSON. Each step returns at its first failure, so standard output stays empty
 * unless the trail was read. Status 64 means bad arguments, 2 a database that cannot be reached,
 * and 1 another failure or a chain that is not intact.
 */
#include <optional>
#include <string>

#include "cli/commands.hpp"
#include "conf/config.hpp"
#include "conf/ini.hpp"
#include "console/console.hpp"
#include "error/kind.hpp"
#include "json/writer.hpp"
#include "models/Audit/audit.hpp"
#include "store/db.hpp"
#include "store/registration.hpp"
#include "text/integer.hpp"

namespace velmora::cli {
namespace {

constexpr std::string_view kVerifyUsage = "usage: velmora --verify-audit COMPANY";

}  // namespace

int verify_audit_command(std::span<char* const> args) {
  if (args.size() != 1) {
    console::err(std::string(kVerifyUsage));
    return 64;
  }
  const std::string company = args[0];
  const auto pid = text::parse_int64(company, /*clamp=*/false);
  if (!pid || *pid < 0) {
    console::err("verify-audit: company \"" + company + "\" is not a whole number");
    return 64;
  }
  if (auto err = conf::load_from(std::nullopt)) {
    console::err("verify-audit: " + err->message);
    return 1;
  }
  const store::PoolSettings settings = store::database_settings();
  std::string detail;
  if (const std::error_code ec = store::open_pool(settings, &detail)) {
    console::err("verify-audit: cannot reach the database " + settings.host_port + ": " +
                 (detail.empty() ? ec.message() : detail));
    return 2;
  }
  models::Audit::ChainCheck check;
  if (const std::error_code ec = models::Audit::Read_Audit_Verify(*pid, check)) {
    console::err("verify-audit: the trail could not be read: " + ec.message());
    return error::is_outage(ec) ? 2 : 1;
  }
  json::Writer w(false);
  models::Audit::write_json(w, check);
  console::out(w.str());
  // A broken chain has its JSON printed too; status 1 is then a finding, not a read error.
  return check.intact() ? 0 : 1;
}

}  // namespace velmora::cli
