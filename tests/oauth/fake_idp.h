// The stand-in identity provider (tests/tools/fake_idp.py) as a child process on loopback: plain
// HTTP, and HTTPS with a certificate from a test CA when one is given. Its behaviour is scripted
// per case through a JSON file it re-reads on every request; it records each request's bytes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "../common/test_support.h"
#include "config/config.h"

namespace vpn::testing {

class FakeIdp {
 public:
  // `cert_dir` holds idp.pem/idp.key for the TLS listener; empty for plain HTTP only.
  explicit FakeIdp(const std::string& cert_dir = "") {
    std::filesystem::create_directory(dir_.file("rec"));
    script("{}");
    std::vector<std::string> argv = {kPython,
                                     std::string(VPN_SOURCE_DIR) + "/tests/tools/fake_idp.py",
                                     "--port-file", dir_.file("port"), "--config",
                                     dir_.file("config.json"), "--record-dir", dir_.file("rec")};
    if (!cert_dir.empty()) {
      for (std::string a : {"--tls-port", "0", "--cert"}) argv.push_back(a);
      argv.push_back(cert_dir + "/idp.pem");
      argv.push_back("--key");
      argv.push_back(cert_dir + "/idp.key");
    }
    child_ = std::make_unique<Child>(argv);
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(dir_.file("port")); }));
    std::istringstream ports(read_file(dir_.file("port")));
    ports >> port_ >> tls_port_;
  }

  // The JSON object that scripts the provider (see fake_idp.py); "{}" for a normal provider.
  void script(const std::string& json) { write_file(dir_.file("config.json"), json); }

  // The last request to "authorize", "token" or "userinfo", byte for byte; "" when none.
  std::string last(const std::string& endpoint) const {
    return read_file(dir_.file("rec/" + endpoint + ".last"));
  }
  int count(const std::string& endpoint) const {
    std::string s = read_file(dir_.file("rec/" + endpoint + ".count"));
    return s.empty() ? 0 : std::stoi(s);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string tls_url(const std::string& path) const {
    return "https://localhost:" + std::to_string(tls_port_) + path;
  }

  // A provider entry pointing at this stand-in, with the client it expects.
  config::OAuthProvider provider(const std::string& name, const std::string& redirect_uri,
                                 bool tls = false) const {
    config::OAuthProvider p;
    p.name = name;
    p.client_id = "cid";
    p.client_secret = "s3cret";
    p.auth_url = url("/authorize");
    p.token_url = tls ? tls_url("/token") : url("/token");
    p.userinfo_url = tls ? tls_url("/userinfo") : url("/userinfo");
    p.redirect_uri = redirect_uri;
    return p;
  }

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
};

}  // namespace vpn::testing
