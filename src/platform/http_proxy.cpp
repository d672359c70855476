#include "platform/http_proxy.h"

#include <cstdlib>

#include "base/strings.h"
#include "platform/http_transport.h"

namespace varnok::platform {
namespace {

constexpr const char* kVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy",
                                      "ALL_PROXY",   "no_proxy",    "NO_PROXY"};

// The first of `names` that is set to something, or nullopt.
std::optional<std::string> firstSet(const ProxyVariables& variables,
                                    std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto found = variables.find(name);
    if (found != variables.end() && !trimSpace(found->second).empty()) {
      return trimSpace(found->second);
    }
  }
  return std::nullopt;
}


// The host of `url` ("scheme://[user@]host[:port]/..."), lower-cased,
// without brackets around an IPv6 address.
std::string hostOf(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::string_view rest = url.substr(start);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    return toLowerAscii(rest.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  return toLowerAscii(rest.substr(0, rest.find(':')));
}

bool exempt(const std::string& host, std::string_view list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry = toLowerAscii(trimSpace(list.substr(start, comma - start)));
    start = comma + 1;
    if (entry == "*") return true;
    if (entry.starts_with(".")) entry.erase(0, 1);
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<ProxyChoice> parseProxy(std::string_view text) {
  std::string scheme = "http";
  if (size_t sep = text.find("://"); sep != std::string_view::npos) {
    scheme = toLowerAscii(text.substr(0, sep));
    text.remove_prefix(sep + 3);
  }
  ProxyChoice choice;
  // The credentials end at the last "@", whatever they hold (a "/" typed
  // unencoded in a password among them), so that no part of them is taken
  // for the host, which error texts name.
  if (size_t at = text.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = text.substr(0, at);
    size_t colon = credentials.find(':');
    choice.user = percentDecode(credentials.substr(0, colon));
    if (colon != std::string_view::npos) choice.password = percentDecode(credentials.substr(colon + 1));
    text.remove_prefix(at + 1);
  }
  text = text.substr(0, text.find('/'));
  if (text.empty()) return std::nullopt;
  std::string hostPort(text);
  const size_t close = hostPort.rfind(']');
  const size_t colon = hostPort.rfind(':');
  const bool hasPort = colon != std::string::npos && (close == std::string::npos || colon > close);
  if (!hasPort) hostPort += ":1080";
  choice.hostPort = hostPort;
  choice.address = scheme + "://" + hostPort;
  return choice;
}

}  // namespace

ProxyVariables processProxyVariables() {
  ProxyVariables variables;
  for (const char* name : kVariables) {
    if (const char* value = std::getenv(name)) variables.emplace(name, value);
  }
  return variables;
}

bool proxyVariablesSet(const ProxyVariables& variables) {
  for (const auto& [name, value] : variables) {
    if (!trimSpace(value).empty()) return true;
  }
  return false;
}

std::optional<ProxyChoice> proxyFor(std::string_view url, const ProxyVariables& variables) {
  const bool secure = toLowerAscii(url.substr(0, 8)) == "https://";
  std::optional<std::string> proxy =
      secure ? firstSet(variables, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
             : firstSet(variables, {"http_proxy", "all_proxy", "ALL_PROXY"});
  if (!proxy) return std::nullopt;
  if (std::optional<std::string> list = firstSet(variables, {"no_proxy", "NO_PROXY"});
      list && exempt(hostOf(url), *list)) {
    return std::nullopt;
  }
  return parseProxy(*proxy);
}

std::vector<std::string> authSchemes(const std::vector<std::string>& proxyAuthenticate) {
  std::vector<std::string> schemes;
  for (const std::string& value : proxyAuthenticate) {
    const std::string text = trimSpace(value);
    std::string scheme(text.substr(0, text.find_first_of(" \t,")));
    bool plain = !scheme.empty() && scheme.size() <= 32;
    for (char c : scheme) {
      plain &= (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    }
    if (!plain) continue;
    bool seen = false;
    for (const std::string& s : schemes) seen |= toLowerAscii(s) == toLowerAscii(scheme);
    if (!seen) schemes.push_back(scheme);
  }
  return schemes;
}

Error proxyAuthenticationError(const std::string& address,
                               const std::vector<std::string>& schemes, std::string_view tried) {
  std::string asked;
  for (const std::string& scheme : schemes) asked += (asked.empty() ? "" : ", ") + scheme;
  if (asked.empty()) asked = "a scheme it does not name";
  std::string text = "proxy authentication required: the proxy " + address + " asks for " + asked;
  if (tried.empty()) {
    text += ", and no credentials for it are known; give them in the proxy's address "
            "(https_proxy=http://user:password@host:port)";
  } else {
    text += ", and did not accept " + std::string(tried);
  }
  return transportError(TransportFailure::Other, text);
}

}  // namespace varnok::platform
