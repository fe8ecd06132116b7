// nginx in front serves /static/ itself (tools/instances.sh, the cluster and
// the packaged site): what it answers must carry the validators and caching
// headers the service sends for the same file, or browsers would fetch
// everything again and caches would keep what they should revalidate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/http_harness.hpp"
#include "support/process.hpp"
#include "support/stack.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

bool listens(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string strip_weak(const std::string& tag) {
  return tag.starts_with("W/") ? tag.substr(2) : tag;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StaticNginx : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    const std::string text(2048, 'c');
    dir_.write("static/small.txt", "0123456789abcdef");
    dir_.write("static/css/app.css", text);
    dir_.write("static/js/page.js", text);
    dir_.write("static/vendor/lib/lib.js", text);
    dir_.write("static/img.png", std::string(2048, '\x89'));
    dir_.write("static/data.bin", text);
    start();

    // The deployed locations, as the scripts write them.
    const std::string root = dir_.path().string();
    const std::string locations =
        run("bash -c '. tools/instances.sh && nginx_static_locations " + root + "'");
    ASSERT_NE(locations.find("location /static/"), std::string::npos) << locations;
    nginx_port_ = unused_port();
    const std::string n = root + "/nginx";
    std::filesystem::create_directories(n);
    std::ofstream conf(n + "/nginx.conf");
    // As root the workers would run as nobody, who cannot enter the
    // fixture's private directory.
    if (::geteuid() == 0) conf << "user root;\n";
    conf << "worker_processes 1;\npid " << n << "/nginx.pid;\nerror_log " << n
         << "/error.log warn;\nevents {}\nhttp {\n  access_log off;\n"
         << "  client_body_temp_path " << n << "/body;\n  proxy_temp_path " << n
         << "/proxy;\n  fastcgi_temp_path " << n << "/fastcgi;\n  uwsgi_temp_path " << n
         << "/uwsgi;\n  scgi_temp_path " << n << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << nginx_port_ << ";\n"
         << locations << "  }\n}\n";
    conf.close();
    nginx_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/nginx", "-c", n + "/nginx.conf", "-p", n, "-g",
                                 "daemon off;"},
        root);
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      std::this_thread::sleep_for(50ms);
      up = listens(nginx_port_);
    }
    ASSERT_TRUE(up) << read_file(n + "/error.log") << nginx_->err();
  }

  // One request on a connection of its own, closed by the server after the
  // answer (nginx sends compressed answers chunked).
  static Response ask(int port, const std::string& target, const std::string& headers) {
    Connection c(static_cast<uint16_t>(port));
    return c.roundtrip("GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers +
                       "\r\n");
  }

  int service_port() const { return port(); }
  int nginx_port_ = 0;
  std::unique_ptr<ChildProcess> nginx_;
};

TEST_F(StaticNginx, SameValidatorsAndCachingHeadersAsTheService) {
  // Accept-Ranges differs on compressed answers: nginx ranges no
  // compressed body, the service ranges the identity bytes instead.
  const char* kFields[] = {"ETag",         "Last-Modified", "Cache-Control",
                           "Content-Type", "Vary",          "Content-Encoding"};
  const char* kFiles[] = {"/static/small.txt", "/static/css/app.css",       "/static/js/page.js",
                          "/static/img.png",   "/static/vendor/lib/lib.js", "/static/data.bin"};
  const char* kCodings[] = {"", "Accept-Encoding: gzip, deflate\r\n"};
  for (const char* file : kFiles) {
    for (const char* coding : kCodings) {
      const Response ours = ask(service_port(), file, coding);
      const Response theirs = ask(nginx_port_, file, coding);
      const std::string what = std::string(file) + " " + coding;
      ASSERT_EQ(ours.status, 200) << what;
      EXPECT_EQ(theirs.status, 200) << what;
      for (const char* f : kFields) EXPECT_EQ(theirs.header(f), ours.header(f)) << what << f;
      // A tag either side gave is current on the other.
      for (const auto& [from, to] : {std::pair{&ours, nginx_port_}, {&theirs, service_port()}}) {
        const Response again =
            ask(to, file, std::string(coding) + "If-None-Match: " + from->header("ETag") + "\r\n");
        EXPECT_EQ(again.status, 304) << what << " on " << to;
        // nginx's 304 names the identity tag, as the compression is not
        // decided on a 304; either form matches under weak comparison.
        EXPECT_EQ(strip_weak(again.header("ETag")), strip_weak(from->header("ETag"))) << what;
        EXPECT_EQ(again.header("Cache-Control"), from->header("Cache-Control")) << what;
      }
    }
  }
}

// The site the package ships carries the same locations the scripts write.
TEST(StaticNginxSite, PackagedSiteServesStaticLikeTheScripts) {
  const std::string site = read_file("packaging/nginx-site.conf");
  const std::string locations =
      run("bash -c '. tools/instances.sh && nginx_static_locations /usr/share/velmora \"    \"'");
  ASSERT_FALSE(locations.empty());
  EXPECT_NE(site.find(locations), std::string::npos) << locations;
}

}  // namespace
}  // namespace velmora::testing
