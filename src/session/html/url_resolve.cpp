// Resolving src and href values of static documents against their base URL.
#include <string>
#include <string_view>

#include "session/html/document.h"
#include "settings/text.h"
#include "url/url.h"

namespace tarnwick::session::snapshot {

std::string resolve_src_attr(std::string_view value, std::optional<std::string_view> base_url) {
  if (value.empty()) return "";
  if (!base_url) return std::string(value);
  auto base = url::Url::parse(*base_url);
  if (!base) return std::string(value);
  auto resolved = url::Url::parse(value, *base);
  if (!resolved) return std::string(value);
  return resolved->href();
}

std::string resolve_href_attr(std::string_view value, std::optional<std::string_view> base_url) {
  if (value.empty()) return "";
  auto starts_ci = [&](std::string_view prefix) {
    return value.size() >= prefix.size() && text::ascii_lower(value.substr(0, prefix.size())) == prefix;
  };
  if (starts_ci("javascript:") || starts_ci("mailto:")) return std::string(value);
  return resolve_src_attr(value, base_url);
}

std::string document_base_url(std::string_view document_url, std::optional<std::string_view> base_href) {
  if (!base_href) return std::string(document_url);
  auto doc = url::Url::parse(document_url);
  if (!doc) return std::string(document_url);
  auto base = url::Url::parse(*base_href, *doc);
  if (!base) return std::string(document_url);
  return base->href();
}

}  // namespace tarnwick::session::snapshot
