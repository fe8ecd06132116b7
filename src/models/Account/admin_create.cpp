// Writing a first operator account, as the platform writes its accounts.
#include <array>
#include <cstdint>
#include <optional>

#include "error/kind.hpp"
#include "models/Account/admin.hpp"
#include "models/Account/tokey.hpp"
#include "store/db.hpp"

namespace velmora::models::Account {
namespace {

// The widths of T_user and T_pass, which a new account's texts must fit.
constexpr int width_of(std::string Admin::*member) {
  // Finds the column by comparing member pointers, so the width comes from the table declaration
  // itself: `&Admin::T_user` yields 256. Changing the declared width there moves the limit and the
  // error text here with it.
  for (const auto& f : kAdminTable.fields)
    if (f.member.text == member) return f.size;
  // Zero means no field of the table maps this member; the static_assert below turns that into a
  // compile error.
  return 0;
}
constexpr int kUserWidth = width_of(&Admin::T_user);
constexpr int kPassWidth = width_of(&Admin::T_pass);
static_assert(kUserWidth > 0 && kPassWidth > 0);

// Characters as a utf8mb4 column counts them, and whether any is a control
// byte; nothing for text that is no UTF-8 (the column would refuse it).
std::optional<size_t> column_chars(std::string_view s) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Only lead bytes reach this test. Continuation bytes are 0x80 to 0xBF, so they could not
    // match it anyway.
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
    // stray continuation byte such as 0x80 matches no case and gives 0.
    const size_t len = c < 0x80         ? 1
                       : (c >> 5) == 6  ? 2
                       : (c >> 4) == 14 ? 3
                       : (c >> 3) == 30 ? 4
                                        : 0;
    // Must precede the loop below, which reads up to `s[i + len - 1]`; a sequence cut off at the
    // end of the text stops here.
    if (len == 0 || i + len > s.size()) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return std::nullopt;
    }
    i += len;
    // One per sequence, not per byte: the two bytes 0xC3 0xA9 count as one character.
    ++chars;
  }
  return chars;
}

class CreateAdminCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "create account"; }
  std::string message(int e) const override {
    switch (static_cast<CreateAdminErrc>(e)) {
      case CreateAdminErrc::empty_name:
        return "the user name is empty";
      case CreateAdminErrc::bad_name:
        return "the user name is longer than " + std::to_string(kUserWidth) +
               " characters, not UTF-8 or holds a control character";
      case CreateAdminErrc::empty_password:
        return "the password is empty";
      case CreateAdminErrc::bad_password:
        return "the password is longer than " + std::to_string(kPassWidth) +
               " characters, not UTF-8 or holds a control character";
      case CreateAdminErrc::bad_company:
        return "the company id is not a whole number from 1 to 2147483647";
      case CreateAdminErrc::name_taken:
        return "an account with this user name exists";
    }
    // Reached for a value that is no CreateAdminErrc, such as 0.
    return "create account: unknown error";
  }
  std::error_condition default_error_condition(int e) const noexcept override {
    // Only a taken name depends on the stored rows; the other codes describe the input itself and
    // map to bad_input.
    return static_cast<CreateAdminErrc>(e) == CreateAdminErrc::name_taken ? error::Kind::rejected
                                                                          : error::Kind::bad_input;
  }
};

}  // namespace

const std::error_category& create_admin_category() {
  // Error categories compare by address, so every code must refer to this one object.
  static const CreateAdminCategory category;
  return category;
}

std::error_code make_error_code(CreateAdminErrc e) {
  return {static_cast<int>(e), create_admin_category()};
}

// Input is checked in the order name, password, company, and the first failure is returned before
// random bytes are drawn or the database is asked. `T_user` is bound three times in the insert: as
// t_user, as t_name and in the name test.
std::pair<std::string, std::error_code> Add_Admin_Operator(std::string_view T_user,
                                                           std::string_view T_pass, int64_t T_pid) {
  auto refuse = [](CreateAdminErrc e) { return std::pair{std::string(), make_error_code(e)}; };
  if (T_user.empty()) return refuse(CreateAdminErrc::empty_name);
  // `!n` is tested first, so `*n` is read only when there is a count.
  if (const auto n = column_chars(T_user); !n || *n > static_cast<size_t>(kUserWidth)) {
    return refuse(CreateAdminErrc::bad_name);
  }
  if (T_pass.empty()) return refuse(CreateAdminErrc::empty_password);
  if (const auto n = column_chars(T_pass); !n || *n > static_cast<size_t>(kPassWidth)) {
    return refuse(CreateAdminErrc::bad_password);
  }
  if (T_pid < 1 || T_pid > 2147483647) return refuse(CreateAdminErrc::bad_company);

  std::array<uint8_t, 16> bytes{};
  if (std::error_code err = system_random(bytes)) return {std::string(), err};
  // format_token overwrites the version and variant bits, so a random byte 6 of 0xFF becomes 0x4F.
  std::string uuid = format_token(bytes);
  // One statement tests the name and writes the row, so two creations of
  // one name cannot both pass the test; the name is compared by the
  // database under T_user's collation, as sign-in compares it.
  std::error_code err = store::query(
      "INSERT INTO admin (t_uuid, t_pid, t_pids, t_power, t_user, t_pass, t_name, t_phone, "
      "t_mail, t_wx, t__state, create_time, update_time) "
      "SELECT ?, ?, '', 0, ?, ?, ?, '', '', '', 1, NOW(), NOW() FROM DUAL "
      "WHERE NOT EXISTS (SELECT 1 FROM admin WHERE t_user = ?)",
      {uuid, T_pid, T_user, T_pass, T_user, T_user}, {}, [](const store::Row&) {});
  if (err) return {std::string(), err};
  // An insert whose SELECT yields no row still succeeds, so `err` cannot tell a taken name from a
  // written account. The fresh uuid can: its count is 1 when the row went in and 0 when the name
  // test held it back.
  int64_t written = 0;
  err =
      store::query("SELECT COUNT(*) FROM admin WHERE t_uuid = ?", {uuid}, {store::Column::integer},
                   [&](const store::Row& row) { written = row.integer(0); });
  if (err) return {std::string(), err};
  if (written == 0) return refuse(CreateAdminErrc::name_taken);
  return {std::move(uuid), std::error_code{}};
}

}  // namespace velmora::models::Account
