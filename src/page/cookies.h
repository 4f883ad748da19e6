// The cookie parameter the page's set_cookie sends (Page::set_cookie and the
// other cookie operations are members of Page, in page/cookies.cpp).
#pragma once

#include <optional>
#include <string_view>

#include "cdp/domain_network.h"

namespace tarnwick::page {

// Network.CookieParam of a cookie to set: name and value trimmed (kept even
// when empty); url, domain and path trimmed and left out when blank. Nothing
// else is set.
cdp::network::CookieParam cookie_param(std::string_view name, std::string_view value,
                                       std::optional<std::string_view> url, std::optional<std::string_view> domain,
                                       std::optional<std::string_view> path);

}  // namespace tarnwick::page
