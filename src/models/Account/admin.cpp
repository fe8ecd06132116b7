#include "models/Account/admin.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>

#include "console/console.hpp"
#include "error/kind.hpp"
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

bool put_int(const boost::json::value& v, int64_t& field) {
  if (v.is_null()) return true;
  if (!v.is_int64()) return false;
  field = v.get_int64();
  return true;
}

bool put_text(const boost::json::value& v, std::string& field) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  field.assign(v.get_string().data(), v.get_string().size());
  return true;
}

bool put_time(const boost::json::value& v, Time& field) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  auto t = Time::parse_rfc3339(std::string_view(v.get_string().data(), v.get_string().size()));
  if (!t) return false;
  field = *t;
  return true;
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
  std::string out;
  out.reserve(256 + r.T_uuid.size() + r.T_pids.size() + r.T_user.size() + r.T_name.size() +
              r.T_phone.size() + r.T_mail.size() + r.T_wx.size());
  // Members in record order, each after a comma but the first.
  auto key = [&out](std::string_view name) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
  };
  auto text = [&](std::string_view name, std::string_view value) {
    key(name);
    json::append_string(out, value);
  };
  auto number = [&](std::string_view name, int64_t value) {
    key(name);
    out += std::to_string(value);
  };
  out += '{';
  number("Id", r.Id);
  text("T_uuid", r.T_uuid);
  number("T_pid", r.T_pid);
  text("T_pids", r.T_pids);
  number("T_power", r.T_power);
  text("T_user", r.T_user);
  // The copy is readable by every service sharing the Redis server.
  text("T_pass", "");
  text("T_name", r.T_name);
  text("T_phone", r.T_phone);
  text("T_mail", r.T_mail);
  text("T_wx", r.T_wx);
  number("T_State", r.T_State);
  text("CreateTime", create);
  text("UpdateTime", update);
  out += '}';
  return {std::move(out), std::error_code{}};
}

std::optional<Admin> decode_admin_document(std::string_view bytes) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(bytes, ec);
  if (ec || !doc.is_object()) return std::nullopt;

  Admin a;
  using Setter = std::function<bool(const boost::json::value&)>;
  const std::pair<std::string_view, Setter> fields[] = {
      {"Id", [&](const auto& v) { return put_int(v, a.Id); }},
      {"T_uuid", [&](const auto& v) { return put_text(v, a.T_uuid); }},
      {"T_pid", [&](const auto& v) { return put_int(v, a.T_pid); }},
      {"T_pids", [&](const auto& v) { return put_text(v, a.T_pids); }},
      {"T_power", [&](const auto& v) { return put_int(v, a.T_power); }},
      {"T_user", [&](const auto& v) { return put_text(v, a.T_user); }},
      {"T_pass", [&](const auto& v) { return put_text(v, a.T_pass); }},
      {"T_name", [&](const auto& v) { return put_text(v, a.T_name); }},
      {"T_phone", [&](const auto& v) { return put_text(v, a.T_phone); }},
      {"T_mail", [&](const auto& v) { return put_text(v, a.T_mail); }},
      {"T_wx", [&](const auto& v) { return put_text(v, a.T_wx); }},
      {"T_State", [&](const auto& v) { return put_int(v, a.T_State); }},
      {"CreateTime", [&](const auto& v) { return put_time(v, a.CreateTime); }},
      {"UpdateTime", [&](const auto& v) { return put_time(v, a.UpdateTime); }},
  };
  for (const auto& member : doc.get_object()) {
    std::string_view name(member.key().data(), member.key().size());
    for (const auto& [field, set] : fields) {
      if (!iequals(name, field)) continue;
      if (!set(member.value())) return std::nullopt;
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
  bool exists = false;
  std::optional<std::string> bytes;
  std::error_code err = redisCache_Admin->exists(key, exists);
  if (!err && exists) err = redisCache_Admin->get(key, bytes);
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

std::pair<Admin, std::error_code> Read_Admin_ByUuid(std::string_view T_uuid) {
  if (auto [cached, found] = Redis_Admin_Get(T_uuid); found) {
    return {std::move(cached), std::error_code{}};
  }
  auto [err, admin] = read_one("t_uuid = ? AND t__state = 1", {T_uuid});
  return {std::move(admin), err};
}

}  // namespace velmora::models::Account
