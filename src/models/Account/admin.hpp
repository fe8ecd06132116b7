#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "models/gtime.hpp"
#include "models/record.hpp"

namespace velmora::models::Account {

/// An administrator account, one row of `admin`. The default value is the
/// empty account.
struct Admin {
  int64_t Id = 0;
  std::string T_uuid;
  int64_t T_pid = 0;
  std::string T_pids;
  int64_t T_power = 0;
  std::string T_user;
  std::string T_pass;
  std::string T_name;
  std::string T_phone;
  std::string T_mail;
  std::string T_wx;
  int64_t T_State = 0;
  Time CreateTime;
  Time UpdateTime;

  friend bool operator==(const Admin&, const Admin&) = default;
};

/// The columns of `admin`.
inline constexpr auto kAdminTable = record::table<Admin>(
    "models/Account", "Admin", "admin", record::id(&Admin::Id),
    record::text("T_uuid", &Admin::T_uuid, 256), record::integer("T_pid", &Admin::T_pid),
    record::text("T_pids", &Admin::T_pids, 200),
    record::not_null(record::integer("T_power", &Admin::T_power), "0"),
    record::text("T_user", &Admin::T_user, 256), record::text("T_pass", &Admin::T_pass, 256),
    record::text("T_name", &Admin::T_name, 256), record::text("T_phone", &Admin::T_phone, 256),
    record::text("T_mail", &Admin::T_mail, 200), record::text("T_wx", &Admin::T_wx, 256),
    record::not_null(record::integer("T_State", &Admin::T_State), "1"),
    record::create_time(&Admin::CreateTime), record::update_time(&Admin::UpdateTime));
static_assert(record::well_formed(kAdminTable));

/// Error text of a lookup that matched no row (store::DbStatementErrc::no_row).
inline constexpr std::string_view kNoRowFound = "<QuerySeter> no row found";

/// Lifetime of the account copy in the account cache.
inline constexpr int64_t kAdminCacheSeconds = 86400;

/// The active account with this sign-in name and password, stored into the
/// account cache; on failure the error (printed) and an empty account.
[[nodiscard]] std::pair<std::error_code, Admin> Read_AdminLogin_verification(
    std::string_view T_user, std::string_view T_pass);

/// What a typed sign-in name stands for under `T_user`'s comparison.
struct SignInName {
  std::string uuid;   // the first account (by Id) whose T_user equals the name; empty: none
  std::string fold;   // a digest of the name as the column's collation folds it
  int64_t T_pid = 0;  // the company of that account; 0: none
};

/// Resolves `T_user` in one statement; on failure the error (printed) and an
/// empty SignInName.
[[nodiscard]] std::pair<std::error_code, SignInName> Read_AdminSignInName(std::string_view T_user);

/// The account copy from the cache (a failing cache reads as a miss), else
/// the active row with this uuid; on failure an empty account and the error
/// (printed): no_row, or the database's outage.
[[nodiscard]] std::pair<Admin, std::error_code> Read_Admin_ByUuid(std::string_view T_uuid);

/// Stores the account document of `r` (empty password) for 86400 s; returns
/// the encoding or store failure, which it has printed.
[[nodiscard]] std::error_code Redis_Admin_Set(const Admin& r);

/// The cached account under `key`; an empty account and false when there is
/// none or its bytes are not an account document.
[[nodiscard]] std::pair<Admin, bool> Redis_Admin_Get(std::string_view key);

/// Failures of writing the account document.
enum class DocumentErrc { year_out_of_range = 1 };
const std::error_category& document_category();
std::error_code make_error_code(DocumentErrc e);

/// The compact account document of `r`, with "T_pass" always empty;
/// DocumentErrc::year_out_of_range when a time's year lies outside 0..9999.
[[nodiscard]] std::pair<std::string, std::error_code> encode_admin_document(const Admin& r);

/// The account a document describes (members matched ignoring case, unknown
/// ones ignored, missing ones left empty); nothing when it is not valid JSON
/// or a member has the wrong type.
[[nodiscard]] std::optional<Admin> decode_admin_document(std::string_view bytes);

/// Why a new account was not written, when the database did not fail.
enum class CreateAdminErrc {
  empty_name = 1,
  bad_name,  // longer than T_user holds, or a control character in it
  empty_password,
  bad_password,  // longer than T_pass holds, or a control character in it
  bad_company,   // T_pid is not from 1 to 2147483647 (an INT column)
  name_taken,    // a row's T_user equals the name under that column's comparison
};
const std::error_category& create_admin_category();
std::error_code make_error_code(CreateAdminErrc e);

/// Writes a new account as the platform writes them: active, a fresh
/// version-4 uuid, `T_pass` as sign-in compares it, `T_pid` the company and
/// `T_name` the sign-in name. Returns the uuid; else a CreateAdminErrc (bad
/// input, or rejected for a taken name), the random source's failure or the
/// database's, none of them printed.
[[nodiscard]] std::pair<std::string, std::error_code> Add_Admin_Operator(std::string_view T_user,
                                                                         std::string_view T_pass,
                                                                         int64_t T_pid);

}  // namespace velmora::models::Account

template <>
struct std::is_error_code_enum<velmora::models::Account::DocumentErrc> : std::true_type {};
template <>
struct std::is_error_code_enum<velmora::models::Account::CreateAdminErrc> : std::true_type {};
