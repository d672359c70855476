// Requests through a proxy that asks for Basic credentials (the test tool
// oss_emulator::AuthProxy), with the real transport of each system: libcurl,
// WinHTTP under wine. The proxy comes from the usual environment variables.
#include "platform/http_proxy.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "oss_emulator/auth_proxy.h"
#include "oss_emulator/http_server.h"
#include "platform/http_transport.h"
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace varnok::platform {
namespace {

// wine 8's WinHTTP takes a 407 to its CONNECT for the tunnel and starts TLS
// with the proxy: tunnels through an authenticating proxy are for Windows
// itself (README's checklist).
bool connectAuthUntestable() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

using test::ScopedEnv;

TEST(ProxyFor, TakesTheUsualVariables) {
  struct Case {
    const char* name;
    ProxyVariables variables;
    const char* url;
    std::optional<std::string> wantAddress;
    std::string wantUser = "";
    std::string wantPassword = "";
  };
  const Case cases[] = {
      {"https_proxy for https", {{"https_proxy", "http://proxy.corp:3128"}},
       "https://b.oss-cn-hangzhou.aliyuncs.com/x", "http://proxy.corp:3128"},
      {"lower case first", {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}},
       "https://h/", "http://a:1"},
      {"upper case", {{"HTTPS_PROXY", "http://b:2"}}, "https://h/", "http://b:2"},
      {"https_proxy is not for http", {{"https_proxy", "http://a:1"}}, "http://h/", std::nullopt},
      {"http_proxy for http", {{"http_proxy", "http://a:1"}}, "http://h/", "http://a:1"},
      {"never HTTP_PROXY", {{"HTTP_PROXY", "http://a:1"}}, "http://h/", std::nullopt},
      {"all_proxy for both", {{"ALL_PROXY", "http://a:1"}}, "https://h/", "http://a:1"},
      {"an empty value names none", {{"https_proxy", " "}}, "https://h/", std::nullopt},
      {"no scheme, no port", {{"https_proxy", "proxy.corp"}}, "https://h/",
       "http://proxy.corp:1080"},
      {"credentials, percent-decoded", {{"https_proxy", "http://dom%5Cme:p%40ss:w@proxy:8080/"}},
       "https://h/", "http://proxy:8080", "dom\\me", "p@ss:w"},
      {"a \"/\" typed unencoded in the password", {{"https_proxy", "http://me:pa/ss@proxy:8080"}},
       "https://h/", "http://proxy:8080", "me", "pa/ss"},
      {"an IPv6 proxy", {{"https_proxy", "http://[::1]:3128"}}, "https://h/", "http://[::1]:3128"},
      {"no_proxy by host", {{"https_proxy", "http://a:1"}, {"no_proxy", "localhost, h"}},
       "https://h:443/x", std::nullopt},
      {"no_proxy by domain", {{"https_proxy", "http://a:1"}, {"NO_PROXY", ".aliyuncs.com"}},
       "https://b.oss-cn-hangzhou.aliyuncs.com/", std::nullopt},
      {"a domain is no suffix of other names",
       {{"https_proxy", "http://a:1"}, {"no_proxy", "cs.com"}}, "https://b.aliyuncs.com/",
       "http://a:1"},
      {"no_proxy star", {{"https_proxy", "http://a:1"}, {"no_proxy", "*"}}, "https://h/",
       std::nullopt},
      {"no_proxy before NO_PROXY", {{"https_proxy", "http://a:1"}, {"no_proxy", "x"},
                                     {"NO_PROXY", "h"}},
       "https://h/", "http://a:1"},
      {"an address in no_proxy", {{"http_proxy", "http://a:1"}, {"no_proxy", "127.0.0.1"}},
       "http://127.0.0.1:9000/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ProxyChoice> got = proxyFor(c.url, c.variables);
    ASSERT_EQ(got.has_value(), c.wantAddress.has_value());
    if (!got) continue;
    EXPECT_EQ(got->address, *c.wantAddress);
    EXPECT_EQ(got->user, c.wantUser);
    EXPECT_EQ(got->password, c.wantPassword);
  }
}

TEST(ProxyAuthentication, NamesTheSchemesOnly) {
  EXPECT_EQ(authSchemes({"Basic realm=\"corp\"", "Negotiate", "NTLM", "basic realm=\"x\"",
                         "\x1b[2Jevil", ""}),
            (std::vector<std::string>{"Basic", "Negotiate", "NTLM"}));
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(origin_.start("127.0.0.1", 0, &error)) << error;
    ASSERT_TRUE(proxy_.start(&error)) << error;
  }
  void TearDown() override {
    proxy_.stop();
    origin_.stop();
  }

  // A transport made while `variable` names `proxy`; the other proxy
  // variables are cleared for it.
  Result<HttpResponse> get(const char* variable, const std::string& proxy, const std::string& url,
                           const char* noProxy = nullptr) {
    ScopedEnv a("https_proxy", nullptr), b("HTTPS_PROXY", nullptr), c("http_proxy", nullptr),
        d("all_proxy", nullptr), e("ALL_PROXY", nullptr), f("NO_PROXY", nullptr),
        g("no_proxy", noProxy);
    ScopedEnv named(variable, proxy);
    TransportOptions options;
    options.connectTimeout = std::chrono::milliseconds(5000);
    options.stallTimeout = std::chrono::milliseconds(5000);
    std::unique_ptr<HttpTransport> transport = makeHttpTransport(options);
    return transport->perform(HttpRequest{"GET", url, {}}, CancelContext::never(), nullptr);
  }

  // By the name "localhost", unlike the proxy: wine's WinHTTP takes a host
  // with the proxy's own name for the proxy itself and goes there direct.
  std::string originUrl(const char* scheme) const {
    return std::string(scheme) + "://localhost:" + std::to_string(origin_.port()) + "/object";
  }

  oss_emulator::HttpServer origin_{[](const oss_emulator::HttpRequest&,
                                      oss_emulator::HttpConnection& connection) {
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  }};
  oss_emulator::AuthProxy proxy_{"me", "s3cret"};
};

TEST_F(ProxyTest, PlainRequestsGoThroughWithTheCredentialsOfTheAddress) {
  auto got = get("http_proxy", proxy_.url(true), originUrl("http"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hello");
  EXPECT_EQ(proxy_.forwarded(), 1);
}

TEST_F(ProxyTest, ATunnelIsOpenedWithTheCredentials) {
  if (connectAuthUntestable()) GTEST_SKIP() << "wine: no answer to a 407 of a CONNECT";
  // The origin speaks no TLS: the handshake through the tunnel fails, after
  // the proxy let the tunnel through.
  auto got = get("https_proxy", proxy_.url(true), originUrl("https"));
  ASSERT_FALSE(got);
  EXPECT_EQ(proxy_.tunnels(), 1);
  EXPECT_EQ(got.error().message().find("proxy"), std::string::npos) << got.error().message();
}

// Without credentials, or with wrong ones, the failure names the proxy and
// what it asked for, and never shows a password.
TEST_F(ProxyTest, A407ThatCannotBeAnsweredSaysSo) {
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy_.port());
  const std::string wrong = "http://me:wrong-one@127.0.0.1:" + std::to_string(proxy_.port());
  struct Case {
    const char* name;
    const char* variable;
    std::string proxy;
    const char* scheme;
    const char* tail;
  };
  const Case cases[] = {
      {"plain, no credentials", "http_proxy", address, "http", "no credentials for it are known"},
      {"tunnel, no credentials", "https_proxy", address, "https",
       "no credentials for it are known"},
      {"plain, wrong credentials", "http_proxy", wrong, "http",
       "did not accept the user name and password in its address"},
      {"tunnel, wrong credentials", "https_proxy", wrong, "https",
       "did not accept the user name and password in its address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.scheme) == "https" && connectAuthUntestable()) continue;
    auto got = get(c.variable, c.proxy, originUrl(c.scheme));
    ASSERT_FALSE(got) << got->status;
    const std::string& text = got.error().message();
    EXPECT_EQ(got.error().kind(), ErrorKind::Permanent);
    EXPECT_NE(text.find("proxy authentication required: the proxy " + address +
                        " asks for Basic"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(c.tail), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-one"), std::string::npos) << text;
  }
  EXPECT_EQ(proxy_.forwarded() + proxy_.tunnels(), 0);
}

TEST_F(ProxyTest, NoProxyGoesDirect) {
  auto got = get("http_proxy", proxy_.url(true), originUrl("http"), "localhost");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "hello");
  EXPECT_EQ(proxy_.refused() + proxy_.forwarded(), 0);
}

}  // namespace
}  // namespace varnok::platform
