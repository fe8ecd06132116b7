#include "controllers/AdminController.hpp"

#include <chrono>

#include "console/console.hpp"
#include "controllers/lib/audit_trail.hpp"
#include "controllers/lib/verification.hpp"
#include "error/kind.hpp"
#include "models/Account/admin.hpp"
#include "models/Account/sign_in_throttle.hpp"
#include "models/Account/sign_out.hpp"
#include "models/Account/tokey.hpp"
#include "models/Audit/audit.hpp"
#include "web/context.hpp"
#include "web/failure.hpp"
#include "web/pages.hpp"

namespace velmora::controllers {

void AdminController::Root() { Redirect("/Index", 302); }

void AdminController::Login() { SetTplName("login.html"); }

void AdminController::Login_verification() {
  std::string user = GetString("vorn_username");
  std::string pass = GetString("vorn_password");
  console::err("Login_verification " + web::log_safe(user));

  // Resolved and counted before the password is checked, so that parallel
  // guesses are delayed as the same guesses one after the other would be.
  auto [name_err, name] = models::Account::Read_AdminSignInName(user);
  if (error::is_outage(name_err)) {
    ServeOutageJSON("mysql (admin)", name_err);
    return;
  }
  const models::Account::SignInAttempt attempt(name, user, source_address());
  DelayAnswer(attempt.delay());
  auto [err, admin] = models::Account::Read_AdminLogin_verification(user, pass);
  if (error::is_outage(err)) {
    attempt.withdrawn();
    ServeOutageJSON("mysql (admin)", err);
    return;
  }
  if (err) {
    lib::audit_failed_sign_in(name.T_pid, user, source_address());
    ServeJSON([](json::Writer& w) {
      w.begin_object();
      w.member("Code", 202);
      w.member("Msg", "账号密码错误!");
      w.key("Data");
      w.null();
      w.end_object();
    });
    return;
  }

  attempt.succeeded();
  // No token is issued for a sign-in the trail does not hold.
  if (std::error_code audit_err = lib::audit(admin, source_address(), models::Audit::kSignIn)) {
    ServeOutageJSON("mysql (audit)", audit_err);
    return;
  }
  auto [token, token_err] = models::Account::Add_Tokey_Set(admin.T_uuid);
  if (error::is_outage(token_err)) {
    ServeOutageJSON("redis (token cache)", token_err);
    return;
  }
  // Answered by the web layer's error page (500), without a cookie.
  if (token_err) throw web::Failure("Add_Tokey_Set: " + token_err.message());
  AddHeader("Set-Cookie", lib::sign_in_cookie(token, std::chrono::system_clock::now()));
  const std::string& issued = token;  // a structured binding cannot be captured before C++20
  ServeJSON([&issued](json::Writer& w) {
    w.begin_object();
    w.member("Code", 200);
    w.member("Msg", "OK!");
    w.member("Data", issued);
    w.end_object();
  });
}

void AdminController::Index() {
  lib::Verified v = lib::Verification(GetCookie("User_tokey"), GetString("User_tokey"));
  if (v.verdict == lib::Verdict::outage) {
    ServeOutagePage(v.store, v.error);
    return;
  }
  if (v.verdict != lib::Verdict::signed_in) {
    Redirect("Login", 302);
    return;
  }
  SetData("Admin_name", v.admin.T_name);
  SetData("Admin_root", v.admin.Id);
  SetTplName("index.html");
}

void AdminController::Home() {
  lib::Verified v = lib::Verification(GetCookie("User_tokey"), GetString("User_tokey"));
  if (v.verdict == lib::Verdict::outage) {
    ServeOutagePage(v.store, v.error);
    return;
  }
  if (v.verdict != lib::Verdict::signed_in) {
    console::out("当前未登录，请先登录!");
    Redirect("Login", 302);
    return;
  }
  SetData("T_name", v.admin.T_name);
  SetTplName("home.html");
}

void AdminController::Logout() {
  const std::string cookie = GetCookie("User_tokey");
  const std::string token = cookie.empty() ? GetString("User_tokey") : cookie;
  if (!token.empty()) {
    // Whose token it was, for the trail; a token that resolves to nobody is
    // still removed.
    const lib::Verified v = lib::Verification(cookie, GetString("User_tokey"));
    // A token still live after "signed out" would be a failure reported as
    // success.
    if (std::error_code err = models::Account::Redis_Tokey_Del(token)) {
      ServeOutageJSON("redis (token cache)", err);
      return;
    }
    // The session has ended whether or not the trail can say so.
    if (v.verdict == lib::Verdict::signed_in) {
      if (std::error_code err = lib::audit(v.admin, source_address(), models::Audit::kSignOut)) {
        lib::print_audit_failure(models::Audit::kSignOut, err);
      }
    }
  }
  AddHeader("Set-Cookie", "User_tokey=; Max-Age=0; Path=/");
  ServeJSON([](json::Writer& w) {
    w.begin_object();
    w.member("Code", 200);
    w.member("Msg", "ok!");
    w.key("Data");
    w.null();
    w.end_object();
  });
}

}  // namespace velmora::controllers
