// Resolving src and href values of static documents against their base URL.
#include <optional>
#include <string>
#include <string_view>

#include "session/html/document.h"
#include "settings/text.h"
#include "url/url.h"

namespace tarnwick::session::snapshot {

namespace {

// javascript: and mailto: hrefs are kept as written.
bool href_kept_as_is(std::string_view value) {
  // The size check runs before substr, so a value shorter than the prefix is never cut; the match
  // ignores ASCII case, so "JavaScript:" and "MailTo:" are kept too.
  auto starts_ci = [&](std::string_view prefix) {
    return value.size() >= prefix.size() && text::ascii_iequals(value.substr(0, prefix.size()), prefix);
  };
  return starts_ci("javascript:") || starts_ci("mailto:");
}

// An absent base text and one that fails to parse both come back as nullopt, so callers treat them
// alike as having no base.
std::optional<url::Url> parsed(std::optional<std::string_view> u) {
  if (!u) return std::nullopt;
  auto r = url::Url::parse(*u);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

// Empty stays empty. With no base, or a value that does not resolve against it, the value comes
// back as written; otherwise the resolved href.
std::string resolve_src_attr(std::string_view value, const url::Url* base) {
  if (value.empty()) return "";
  if (!base) return std::string(value);
  auto resolved = url::Url::parse(value, *base);
  if (!resolved) return std::string(value);
  return resolved->href();
}

// An empty value fails the prefix test and comes back empty from resolve_src_attr.
std::string resolve_href_attr(std::string_view value, const url::Url* base) {
  if (href_kept_as_is(value)) return std::string(value);
  return resolve_src_attr(value, base);
}

// A base_url that does not parse counts as no base, so the value is returned unchanged.
std::string resolve_src_attr(std::string_view value, std::optional<std::string_view> base_url) {
  if (value.empty()) return "";
  auto base = parsed(base_url);
  return resolve_src_attr(value, base ? &*base : nullptr);
}

std::string resolve_href_attr(std::string_view value, std::optional<std::string_view> base_url) {
  if (value.empty()) return "";
  if (href_kept_as_is(value)) return std::string(value);
  return resolve_src_attr(value, base_url);
}

// document_url is the fallback when base_href is absent, document_url does not parse, or base_href
// does not resolve against it; a relative base_href is resolved against the document URL.
std::string document_base_url(std::string_view document_url, std::optional<std::string_view> base_href) {
  if (!base_href) return std::string(document_url);
  auto doc = url::Url::parse(document_url);
  if (!doc) return std::string(document_url);
  auto base = url::Url::parse(*base_href, *doc);
  if (!base) return std::string(document_url);
  return base->href();
}

}  // namespace tarnwick::session::snapshot
