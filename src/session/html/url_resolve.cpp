// Resolving src and href values of static documents against their base URL.
#include <boost/url.hpp>

#include <algorithm>
#include <string>
#include <string_view>

#include "session/html/document.h"
#include "settings/text.h"

namespace tarnwick::session::snapshot {

namespace {

namespace urls = boost::urls;

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Attribute values are written for browsers, which accept much that RFC 3986
// does not: surrounding spaces, tabs and newlines anywhere, raw spaces and
// non-ASCII text, and backslashes as slashes in http-like URLs. This brings
// such a value into the reference grammar the way a browser reads it.
std::string prepare_reference(std::string_view value, bool special) {
  std::size_t b = 0, e = value.size();
  while (b < e && static_cast<unsigned char>(value[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(value[e - 1]) <= 0x20) --e;
  value = value.substr(b, e - b);
  std::string out;
  out.reserve(value.size());
  bool in_path = true;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '?' || c == '#') in_path = false;
    if (c == '\\' && special && in_path) {
      out += '/';
      continue;
    }
    bool keep = c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>' && c != '`' && c != '{' && c != '}' &&
                c != '|' && c != '\\' && c != '^';
    if (c == '%' && !(i + 2 < value.size() && is_hex(value[i + 1]) && is_hex(value[i + 2]))) keep = false;
    if (c == '#' && out.find('#') != std::string::npos) keep = false;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The URL standard's view of http-like URLs: lower-case scheme and host, no
// default port, and "/" for an empty path.
std::string normalize_special(urls::url& u) {
  u.normalize_scheme();
  std::string_view scheme = u.scheme();
  if (!is_special(scheme)) return std::string(u.buffer());
  if (u.has_authority() && u.host_type() == urls::host_type::name) {
    std::string host = text::ascii_lower(u.encoded_host());
    u.set_encoded_host(host);
  }
  if (u.has_port()) {
    std::string_view port = u.port();
    if ((port == "80" && (scheme == "http" || scheme == "ws")) || (port == "443" && (scheme == "https" || scheme == "wss")) ||
        (port == "21" && scheme == "ftp") || port.empty())
      u.remove_port();
  }
  std::string out(u.buffer());
  // Written by hand: this Boost.URL turns set_encoded_path("/") into "/./".
  if (u.has_authority() && u.encoded_path().empty()) {
    std::size_t at = std::min(out.size(), u.scheme().size() + 3 + u.encoded_authority().size());
    out = out.substr(0, at) + '/' + out.substr(at);
  }
  return out;
}

}  // namespace

std::string resolve_src_attr(std::string_view value, std::optional<std::string_view> base_url) {
  if (value.empty()) return "";
  if (!base_url) return std::string(value);
  auto base = urls::parse_uri(text::trim(*base_url));
  if (!base) return std::string(value);
  std::string base_scheme = text::ascii_lower(base->scheme());
  std::string ref_text = prepare_reference(value, is_special(base_scheme));
  auto ref = urls::parse_uri_reference(ref_text);
  if (!ref) return std::string(value);
  urls::url dest;
  if (!urls::resolve(*base, *ref, dest)) return std::string(value);
  return normalize_special(dest);
}

std::string resolve_href_attr(std::string_view value, std::optional<std::string_view> base_url) {
  if (value.empty()) return "";
  auto starts_ci = [&](std::string_view prefix) {
    return value.size() >= prefix.size() && text::ascii_lower(value.substr(0, prefix.size())) == prefix;
  };
  if (starts_ci("javascript:") || starts_ci("mailto:")) return std::string(value);
  return resolve_src_attr(value, base_url);
}

}  // namespace tarnwick::session::snapshot
