// TLS verification, client certificates, client rebuilds and proxies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "session/session.h"
#include "session/session_support.h"
#include "session/test_server.h"

using namespace tarnwick;
using testing_support::Reply;
using testing_support::SeenRequest;
using testing_support::TestServer;
using testing_support::TempDir;
using testing_support::make_session;
namespace fs = std::filesystem;

namespace {

Reply text(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(SessionTls, VerificationOnAndOff) {
  TestServer server([](const SeenRequest&) { return text("secure"); },
                    testing_support::TlsConfig{testing_support::make_certificate("tw-test-server"), std::nullopt});
  Session s = make_session();
  auto refused = s.get(server.url("/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail().rfind("session GET request failed for " + server.url("/") + ": ", 0), 0u);
  ASSERT_TRUE(s.set_verify(false));
  EXPECT_FALSE((*s.lock_state())->verify);
  auto ok = s.get(server.url("/"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok->text, "secure");
  ASSERT_TRUE(s.set_verify(true));
  EXPECT_FALSE(s.get(server.url("/")));
}

TEST(SessionTls, ClientCertificates) {
  auto server_pem = testing_support::make_certificate("tw-test-server");
  auto client_pem = testing_support::make_certificate("tw-test-client");
  TestServer server([](const SeenRequest&) { return text("hello client"); },
                    testing_support::TlsConfig{server_pem, client_pem});
  TempDir dir;
  auto single = dir.write("client.pem", client_pem.cert + client_pem.key);
  std::string cert_no_newline = client_pem.cert;
  while (cert_no_newline.ends_with('\n')) cert_no_newline.pop_back();
  auto cert = dir.write("cert.pem", cert_no_newline);
  auto key = dir.write("key.pem", client_pem.key);
  auto encrypted = dir.write("enc.pem", testing_support::encrypt_key(client_pem.key, "pw"));
  auto wrong_key = dir.write("wrong.pem", server_pem.key);

  EXPECT_FALSE(make_session([](SessionOptions& o) { o.verify = false; }).get(server.url("/")));
  for (SessionCert c : {SessionCert(SessionCertPem{single}), SessionCert(SessionCertAndKey{cert, key})}) {
    auto r = make_session([&](SessionOptions& o) {
               o.verify = false;
               o.cert = c;
             }).get(server.url("/"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r->text, "hello client");
  }

  struct {
    SessionCert cert;
    ErrorVariant variant;
    std::string detail_prefix;
  } failures[] = {
      {SessionCertAndKey{cert, encrypted}, ErrorVariant::Http,
       "failed to parse session identity: encrypted private keys are not supported"},
      {SessionCertAndKey{cert, wrong_key}, ErrorVariant::Http, "failed to parse session identity: "},
      {SessionCertPem{cert}, ErrorVariant::Http, "failed to parse session identity: no private key"},
      {SessionCertAndKey{cert, dir.path / "missing.pem"}, ErrorVariant::Io,
       "failed to read key " + (dir.path / "missing.pem").string() + ": No such file or directory"},
      {SessionCertPem{dir.path / "nope.pem"}, ErrorVariant::Io, "failed to read cert " + (dir.path / "nope.pem").string() + ": "},
  };
  for (const auto& f : failures) {
    SessionOptions o;
    o.cert = f.cert;
    auto s = Session::create(o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().root_variant(), f.variant);
    EXPECT_EQ(s.error().detail().rfind(f.detail_prefix, 0), 0u) << s.error().detail();
  }
}

TEST(SessionTls, FailedRebuildKeepsTheOldSettingAndClient) {
  auto server_pem = testing_support::make_certificate("tw-test-server");
  auto client_pem = testing_support::make_certificate("tw-test-client");
  TestServer server([](const SeenRequest&) { return text("ok"); }, testing_support::TlsConfig{server_pem, client_pem});
  TempDir dir;
  auto cert = dir.write("cert.pem", client_pem.cert);
  auto key = dir.write("key.pem", client_pem.key);
  Session s = make_session([&](SessionOptions& o) {
    o.verify = false;
    o.cert = SessionCertAndKey{cert, key};
  });
  ASSERT_TRUE(s.get(server.url("/")));
  fs::remove(key);  // every rebuild now fails reading the key

  auto verify = s.set_verify(true);
  ASSERT_FALSE(verify);
  EXPECT_EQ(verify.error().detail().rfind("failed to read key ", 0), 0u);
  EXPECT_FALSE((*s.lock_state())->verify);  // the state says what is in force
  EXPECT_FALSE(s.set_timeout(7));
  EXPECT_EQ((*s.lock_state())->timeout_secs, 5u);
  EXPECT_FALSE(s.set_max_redirects(1));
  EXPECT_EQ((*s.lock_state())->max_redirects, 30u);
  // The old client, with its identity and verification off, still serves.
  auto r = s.get(server.url("/"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r->text, "ok");
}

TEST(SessionProxy, ExplicitProxiesPerScheme) {
  TestServer proxy([](const SeenRequest& r) { return text("via proxy " + r.target); });
  TestServer direct([](const SeenRequest&) { return text("direct"); });
  std::string proxy_url = "http://us%20er:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  Session s = make_session([&](SessionOptions& o) { o.http_proxy = proxy_url; });
  auto r = s.get("http://unresolvable.invalid/path?q=1");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r->text, "via proxy http://unresolvable.invalid/path?q=1");
  EXPECT_EQ(proxy.requests().back().header("proxy-authorization"), "Basic dXMgZXI6cEBzcw==");  // "us er:p@ss"

  // A proxy for https URLs does not catch http ones.
  Session t = make_session([&](SessionOptions& o) { o.https_proxy = proxy_url; });
  EXPECT_EQ(*t.get(direct.url("/"))->text, "direct");
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(SessionProxy, EachRequestUsesTheProxyOfItsOwnScheme) {
  // One session, one pooled handle: the proxy choice must follow every
  // request's scheme, not stick from the request before.
  TestServer proxy([](const SeenRequest& r) { return text("via proxy " + r.target); });
  TestServer secure([](const SeenRequest&) { return text("direct tls"); },
                    testing_support::TlsConfig{testing_support::make_certificate("tw-test-server"), std::nullopt});
  Session s = make_session([&](SessionOptions& o) {
    o.http_proxy = proxy.url("");
    o.verify = false;
  });
  for (int round = 0; round < 2; ++round) {
    auto plain = s.get("http://unresolvable.invalid/p" + std::to_string(round));
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(*plain->text, "via proxy http://unresolvable.invalid/p" + std::to_string(round));
    auto tls = s.get(secure.url("/s"));
    ASSERT_TRUE(tls) << tls.error().text();
    EXPECT_EQ(*tls->text, "direct tls");
  }
  EXPECT_EQ(proxy.request_count(), 2u);
  EXPECT_EQ(secure.request_count(), 2u);
}

TEST(SessionProxy, InvalidProxiesFailTheBuildWithoutCredentials) {
  struct {
    std::optional<std::string> http, https;
    std::string detail_prefix;
  } cases[] = {
      {"http://user:secret@[::1", std::nullopt, "invalid session http proxy `http://[::1`: "},
      {std::nullopt, "ftp://h:1", "invalid session https proxy `ftp://h:1`: unsupported proxy scheme `ftp`"},
      {"user:secret@host:99999", std::nullopt, "invalid session http proxy `host:99999`: invalid port number"},
      {" ", std::nullopt, "invalid session http proxy ` `: empty proxy URL"},
  };
  for (const auto& c : cases) {
    SessionOptions o;
    o.http_proxy = c.http;
    o.https_proxy = c.https;
    auto s = Session::create(o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().root_variant(), ErrorVariant::Http);
    EXPECT_EQ(s.error().detail().rfind(c.detail_prefix, 0), 0u) << s.error().detail();
    EXPECT_EQ(s.error().text().find("secret"), std::string::npos);
  }
  SessionOptions socks;
  socks.https_proxy = "socks5h://127.0.0.1:1080";
  EXPECT_TRUE(Session::create(socks));
}

TEST(SessionProxy, EnvironmentProxiesOnAndOff) {
  TestServer proxy([](const SeenRequest& r) { return text("env proxy " + r.target); });
  TestServer target([](const SeenRequest&) { return text("direct"); });
  ScopedEnv http_proxy("http_proxy", proxy.url("").c_str());
  ScopedEnv all_proxy("ALL_PROXY", nullptr);
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  auto via = make_session([](SessionOptions& o) { o.use_env_proxy = true; }).get(target.url("/x"));
  ASSERT_TRUE(via) << via.error().text();
  EXPECT_EQ(*via->text, "env proxy " + target.url("/x"));
  auto off = make_session([](SessionOptions& o) { o.use_env_proxy = false; }).get(target.url("/x"));
  ASSERT_TRUE(off);
  EXPECT_EQ(*off->text, "direct");
  // An explicit proxy wins over the environment.
  TestServer explicit_proxy([](const SeenRequest&) { return text("explicit"); });
  auto chosen = make_session([&](SessionOptions& o) {
                  o.use_env_proxy = true;
                  o.http_proxy = explicit_proxy.url("");
                }).get(target.url("/x"));
  EXPECT_EQ(*chosen->text, "explicit");
}
