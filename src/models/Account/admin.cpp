#include "models/Account/admin.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "console/console.hpp"
#include "error/kind.hpp"
#include "json/members.hpp"
#include "json/writer.hpp"
#include "models/Account/account.hpp"
#include "models/cache_failure.hpp"
#include "store/db.hpp"
#include "text/ascii.hpp"

namespace velmora::models::Account {
namespace {

constexpr auto kAdminSelect = record::select_all(kAdminTable);

// Runs a one-row account query; a statement that yields no row fails with the
// no-row error. Failures are printed, as every lookup does.
std::pair<std::error_code, Admin> read_one(std::string_view where,
                                           std::initializer_list<store::Param> params) {
  static const std::string kColumns = kAdminSelect.columns();
  std::string sql = "SELECT ";
  sql += kColumns;
  sql += " FROM admin WHERE ";
  sql += where;
  sql += " LIMIT 1";
  Admin found;
  bool any = false;
  std::error_code err = record::query(sql, params, kAdminSelect, [&](const store::Row& row) {
    if (any) return;
    kAdminSelect.read(row, found);
    any = true;
  });
  if (!err && !any) err = store::DbStatementErrc::no_row;
  if (err) {
    console::out(err.message());
    return {err, Admin{}};
  }
  return {std::error_code{}, std::move(found)};
}

// The width of T_user, which the name is cut to as the column would hold it.
constexpr int kUserWidth = [] {
  for (const auto& f : kAdminTable.fields)
    if (f.member.text == &Admin::T_user) return f.size;
  return 0;
}();
static_assert(kUserWidth > 0);

using text::iequals;

class DocumentCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "account document"; }
  std::string message(int) const override {
    return "account document: year outside of range [0,9999]";
  }
  std::error_condition default_error_condition(int) const noexcept override {
    return error::Kind::internal;
  }
};

using Value = json::MemberValue;

bool put_int(const Value& v, int64_t& field) {
  if (v.kind == Value::Kind::null) return true;
  if (v.kind != Value::Kind::int64) return false;
  field = v.i;
  return true;
}

bool put_text(const Value& v, std::string& field) {
  if (v.kind == Value::Kind::null) return true;
  if (v.kind != Value::Kind::text) return false;
  field = v.s;
  return true;
}

bool put_time(const Value& v, Time& field) {
  if (v.kind == Value::Kind::null) return true;
  if (v.kind != Value::Kind::text) return false;
  auto t = Time::parse_rfc3339(v.s);
  if (!t) return false;
  field = *t;
  return true;
}

// The document members in record order; a member fills one field.
struct DocumentMember {
  std::string_view name;
  int64_t Admin::*integer = nullptr;
  std::string Admin::*text = nullptr;
  Time Admin::*time = nullptr;
};

constexpr DocumentMember kDocument[] = {
    {"Id", &Admin::Id},
    {"T_uuid", nullptr, &Admin::T_uuid},
    {"T_pid", &Admin::T_pid},
    {"T_pids", nullptr, &Admin::T_pids},
    {"T_power", &Admin::T_power},
    {"T_user", nullptr, &Admin::T_user},
    {"T_pass", nullptr, &Admin::T_pass},
    {"T_name", nullptr, &Admin::T_name},
    {"T_phone", nullptr, &Admin::T_phone},
    {"T_mail", nullptr, &Admin::T_mail},
    {"T_wx", nullptr, &Admin::T_wx},
    {"T_State", &Admin::T_State},
    {"CreateTime", nullptr, nullptr, &Admin::CreateTime},
    {"UpdateTime", nullptr, nullptr, &Admin::UpdateTime},
};

bool put(const DocumentMember& m, const Value& v, Admin& a) {
  if (m.integer != nullptr) return put_int(v, a.*m.integer);
  if (m.text != nullptr) return put_text(v, a.*m.text);
  return put_time(v, a.*m.time);
}

}  // namespace

const std::error_category& document_category() {
  static const DocumentCategory category;
  return category;
}

std::error_code make_error_code(DocumentErrc e) {
  return {static_cast<int>(e), document_category()};
}

std::pair<std::string, std::error_code> encode_admin_document(const Admin& r) {
  std::string create = r.CreateTime.rfc3339();
  std::string update = r.UpdateTime.rfc3339();
  if (create.empty() || update.empty()) return {std::string(), DocumentErrc::year_out_of_range};
  json::Writer w(false);
  w.begin_object();
  w.member("Id", r.Id);
  w.member("T_uuid", r.T_uuid);
  w.member("T_pid", r.T_pid);
  w.member("T_pids", r.T_pids);
  w.member("T_power", r.T_power);
  w.member("T_user", r.T_user);
  // The copy is readable by every service sharing the Redis server.
  w.member("T_pass", "");
  w.member("T_name", r.T_name);
  w.member("T_phone", r.T_phone);
  w.member("T_mail", r.T_mail);
  w.member("T_wx", r.T_wx);
  w.member("T_State", r.T_State);
  w.member("CreateTime", create);
  w.member("UpdateTime", update);
  w.end_object();
  return {w.take(), std::error_code{}};
}

std::optional<Admin> decode_admin_document(std::string_view bytes) {
  const auto members = json::top_level_members(bytes);
  if (!members) return std::nullopt;
  Admin a;
  for (size_t i = 0; i < members->size(); ++i) {
    const json::Member& member = (*members)[i];
    // A repeated key counts once, with its last value, whatever the earlier
    // ones held.
    const auto later =
        std::find_if(members->begin() + static_cast<std::ptrdiff_t>(i) + 1, members->end(),
                     [&](const json::Member& m) { return m.key == member.key; });
    if (later != members->end()) continue;
    for (const DocumentMember& m : kDocument) {
      if (!iequals(member.key, m.name)) continue;
      if (!put(m, member.value, a)) return std::nullopt;
      break;
    }
  }
  return a;
}

std::error_code Redis_Admin_Set(const Admin& r) {
  auto [doc, err] = encode_admin_document(r);
  if (err) {
    console::out_raw(err.message());
    return err;
  }
  std::error_code put =
      redisCache_Admin->put(r.T_uuid, doc, std::chrono::seconds(kAdminCacheSeconds));
  if (put) {
    std::string line = "set key: ";
    line += r.T_uuid;
    line += " ,value: [";
    for (size_t i = 0; i < doc.size(); ++i) {
      if (i) line += ' ';
      line += std::to_string(static_cast<unsigned char>(doc[i]));
    }
    line += "] ";
    line += put.message();
    console::out(line);
  }
  return put;
}

std::pair<Admin, bool> Redis_Admin_Get(std::string_view key) {
  // A missing key reads as nothing, so no existence test is needed first.
  std::optional<std::string> bytes;
  std::error_code err = redisCache_Admin->get(key, bytes);
  // The database answers instead; the line says why the copy was not used.
  if (err) note_cache_failure("account cache", err);
  if (err || !bytes) return {Admin{}, false};
  // A copy that does not decode would hand back a partial account; the
  // database has the whole one.
  auto admin = decode_admin_document(*bytes);
  if (!admin) return {Admin{}, false};
  return {std::move(*admin), true};
}

std::pair<std::error_code, Admin> Read_AdminLogin_verification(std::string_view T_user,
                                                               std::string_view T_pass) {
  auto result = read_one("t_user = ? AND t_pass = ? AND t__state = 1", {T_user, T_pass});
  if (result.first) return result;
  if (std::error_code copy = Redis_Admin_Set(result.second)) {
    // Printed as the "set key:" line; the sign-in stands without the copy.
  }
  return result;
}

std::pair<std::error_code, SignInName> Read_AdminSignInName(std::string_view T_user) {
  // The union's one column takes t_user's type and collation, so WEIGHT_STRING
  // folds the name as the sign-in lookup compares it (case, accents, width, as
  // that collation decides); AS CHAR pads with blanks as a PAD SPACE
  // comparison does. Every parameter is the name.
  static const std::string kSql =
      "SELECT (SELECT t_uuid FROM admin WHERE t_user = ? ORDER BY ID LIMIT 1), "
      "(SELECT t_pid FROM admin WHERE t_user = ? ORDER BY ID LIMIT 1), "
      "SHA2(WEIGHT_STRING(typed.n AS CHAR(" +
      std::to_string(kUserWidth) +
      ")), 256) FROM (SELECT t_user AS n FROM admin WHERE FALSE UNION ALL SELECT ?) AS typed";
  // Past the width only blanks could still compare equal, and a long value
  // does not survive the union's conversion: the fold gets the characters the
  // column could hold (at most 4 bytes each).
  const std::string_view held = T_user.substr(0, size_t{4} * kUserWidth);
  SignInName name;
  std::error_code err =
      store::query(kSql, {T_user, T_user, held},
                   {store::Column::text, store::Column::integer, store::Column::text},
                   [&](const store::Row& row) {
                     if (!row.is_null(0)) name.uuid = row.text(0);
                     name.T_pid = row.integer(1);
                     name.fold = row.text(2);
                   });
  if (!err && name.fold.empty()) err = store::DbStatementErrc::no_row;
  if (err) {
    console::out(err.message());
    return {err, SignInName{}};
  }
  return {std::error_code{}, std::move(name)};
}

std::pair<Admin, std::error_code> Read_Admin_ByUuid(std::string_view T_uuid) {
  if (auto [cached, found] = Redis_Admin_Get(T_uuid); found) {
    return {std::move(cached), std::error_code{}};
  }
  auto [err, admin] = read_one("t_uuid = ? AND t__state = 1", {T_uuid});
  return {std::move(admin), err};
}

}  // namespace velmora::models::Account
