// The proxy of a request, as the usual environment variables name it
// (https_proxy, HTTPS_PROXY, http_proxy, all_proxy, ALL_PROXY, no_proxy,
// NO_PROXY, as libcurl reads them), and the words for a proxy that asks for
// authentication the program cannot give. Shared by both transports.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnok::platform {

// The proxy variables of an environment, by name; unset ones are absent.
using ProxyVariables = std::map<std::string, std::string, std::less<>>;

// The proxy variables of this process, read once (a transport takes them
// when it is made).
ProxyVariables processProxyVariables();

// A proxy a request goes through.
struct ProxyChoice {
  std::string address;   // "<scheme>://<host>:<port>", without credentials: shown, and given to libcurl
  std::string hostPort;  // "<host>:<port>", as WinHTTP takes a named proxy
  // The credentials inside the proxy's URL, percent-decoded; both empty when
  // it holds none.
  std::string user;
  std::string password;
  bool hasCredentials() const { return !user.empty() || !password.empty(); }
};

// What the variables say for `url` ("http://..." or "https://..."): a
// proxy, or nullopt when none is named for its scheme or no_proxy exempts
// its host. https takes https_proxy, then HTTPS_PROXY; http takes
// http_proxy only (never HTTP_PROXY, which a web server's CGI sets from a
// request header); both fall back to all_proxy, then ALL_PROXY. An empty
// value names none. A proxy URL may leave out its scheme ("http") and its
// port (1080, as libcurl has it); "user:password@" before its host gives
// credentials. no_proxy (before NO_PROXY) lists host names and addresses
// separated by commas: a host matches an entry itself or as a domain below
// it (a leading "." is the same entry); "*" exempts every host.
std::optional<ProxyChoice> proxyFor(std::string_view url, const ProxyVariables& variables);

// Whether any variable of proxyFor is set. When none is, Windows goes by the
// system's own proxy settings.
bool proxyVariablesSet(const ProxyVariables& variables);

// The schemes a proxy's Proxy-Authenticate values offer ("Basic",
// "Negotiate"): the first word of each, letters, digits and "-" only, each
// once; the rest (realms, tokens) is the proxy's text and not repeated.
std::vector<std::string> authSchemes(const std::vector<std::string>& proxyAuthenticate);

// The failure when the proxy at `address` still answers 407: what it asked
// for (`schemes`), and what was tried (`tried`: empty when nothing could be,
// e.g. "the user name and password in its address"). Permanent: the same
// request gets the same answer. Never holds a password.
Error proxyAuthenticationError(const std::string& address,
                               const std::vector<std::string>& schemes, std::string_view tried);

}  // namespace varnok::platform
