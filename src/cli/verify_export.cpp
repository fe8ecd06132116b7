/*
 * Tells whether a file is an export recorded in the audit trail, and if so when, by whom and for
 * which company. The file is hashed into the text form the trail stores, and
 * Read_Audit_Export_ByDigest() looks for a row with that digest, so the file's name plays no part
 * in the match. Status 0 means a row was found, 64 bad arguments, 2 a database outage, and 1 no
 * match or another failure.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "cli/commands.hpp"
#include "conf/config.hpp"
#include "conf/ini.hpp"
#include "console/console.hpp"
#include "digest/base64.hpp"
#include "digest/sha256.hpp"
#include "error/kind.hpp"
#include "models/Audit/export_lookup.hpp"
#include "models/zone.hpp"
#include "store/registration.hpp"
#include "text/escape.hpp"

namespace velmora::cli {
namespace {

constexpr std::string_view kVerifyUsage = "usage: velmora --verify-export FILE";

// The file's digest as an export's trail row and Repr-Digest write it; none
// when the file cannot be read (the reason printed).
std::optional<std::string> file_digest(const std::string& path) {
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  // The C standard does not oblige fopen to set errno, so it is cleared first and a leftover value
  // cannot be printed as the reason.
  errno = 0;
  std::unique_ptr<std::FILE, Close> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    console::err("verify-export: " + text::escape_controls(path) + ": " + std::strerror(errno));
    return std::nullopt;
  }
  digest::Sha256 hash;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;)
    hash.update(std::string_view(buf, n));
  // fread returns 0 at the end of the file and on an error alike; without this test a half-read
  // file would get a digest of its first part.
  if (std::ferror(f.get())) {
    console::err("verify-export: " + text::escape_controls(path) + ": read failed");
    return std::nullopt;
  }
  return "sha-256=:" + digest::base64(hash.finish()) + ":";
}

}  // namespace

int verify_export_command(std::span<char* const> args) {
  // An argument that starts with "--" is taken for a misplaced option; a file with such a name can
  // be given as ./--name.
  if (args.size() != 1 || std::string_view(args[0]).starts_with("--")) {
    console::err(std::string(kVerifyUsage));
    return 64;
  }
  const std::string path = args[0];
  // Hashing comes before the configuration and the database, so an unreadable file is reported
  // without a connection being opened.
  const std::optional<std::string> digest = file_digest(path);
  if (!digest) return 1;
  if (auto err = conf::load_from(std::nullopt)) {
    console::err("verify-export: " + err->message);
    return 1;
  }
  const store::PoolSettings settings = store::database_settings();
  std::string detail;
  if (const std::error_code ec = store::open_pool(settings, &detail)) {
    console::err("verify-export: cannot reach the database " + settings.host_port + ": " +
                 (detail.empty() ? ec.message() : detail));
    return 2;
  }
  std::optional<models::Audit::AuditRow> row;
  if (const std::error_code err = models::Audit::Read_Audit_Export_ByDigest(*digest, row)) {
    console::err("verify-export: the audit trail cannot be read: " + err.message());
    return error::is_outage(err) ? 2 : 1;
  }
  const std::string shown = text::escape_controls(path) + ": " + *digest;
  if (!row) {
    console::out(shown + ": not exported by the service (no export in the audit trail has it)");
    return 1;
  }
  console::out(shown + ": exported at " + models::utc_ms_text(row->T_at) + " by " +
               text::escape_controls(row->T_name) + " (" + text::escape_controls(row->T_uuid) +
               "), company " + std::to_string(row->T_pid) + ", audit row " +
               std::to_string(row->T_seq) + ": " + text::escape_controls(row->T_detail));
  return 0;
}

}  // namespace velmora::cli
