// URLs as the session sees them: parsed and resolved with Boost.URL, then
// normalised the way browsers normalise them (lower-case scheme and host,
// default ports dropped, an empty special path becomes "/", characters that
// may not appear raw are percent-encoded, IDNA hosts, numeric IPv4 forms).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::net {

class Url;
// Parse errors carry a short description ("empty host", "invalid port number").
using UrlResult = std::expected<Url, std::string>;

class Url {
 public:
  // An absolute URL.
  static UrlResult parse(std::string_view input);
  // `input` resolved against `base` (an absolute input ignores the base).
  static UrlResult parse(std::string_view input, const Url& base);
  // "file://" URL of an absolute path; none for a relative path.
  static std::optional<Url> from_file_path(const std::filesystem::path& path);

  const std::string& href() const { return href_; }
  const std::string& scheme() const { return scheme_; }
  // http, https, ws, wss, ftp and file: the schemes with a fixed structure.
  bool special() const;
  bool has_authority() const { return has_authority_; }
  // Serialised host: a lower-case domain, a dotted IPv4 address or a
  // bracketed IPv6 address. Empty when the URL has none.
  const std::string& host() const { return host_; }
  bool host_is_ip() const { return host_kind_ != HostKind::Domain; }
  bool host_is_ipv6() const { return host_kind_ == HostKind::Ipv6; }
  // The host without IPv6 brackets.
  std::string host_unbracketed() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The explicit port; absent when none was given or it equals the default.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_default() const;
  // The path as written (percent-encoding kept).
  const std::string& path() const { return path_; }
  // True for URLs such as mailto:x whose path is not a hierarchy.
  bool opaque_path() const { return opaque_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // "scheme://host[:port]" for URLs with a host, else none.
  std::optional<std::string> origin() const;
  bool same_origin(const Url& other) const;

  void set_query(std::optional<std::string> query);
  void set_fragment(std::optional<std::string> fragment);
  void clear_credentials();
  // Appends name=value pairs in application/x-www-form-urlencoded form after
  // the existing query.
  void append_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

  // The file-system path of a file URL; none when the path does not convert.
  std::optional<std::filesystem::path> to_file_path() const;

 private:
  enum class HostKind { Domain, Ipv4, Ipv6 };
  void serialise();

  std::string href_;
  std::string scheme_;
  bool has_authority_ = false;
  std::string username_, password_;
  std::string host_;
  HostKind host_kind_ = HostKind::Domain;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  friend UrlResult parse_impl(std::string_view, const Url*);
};

// The default port of a special scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);
// application/x-www-form-urlencoded serialisation of one name or value.
std::string form_urlencode(std::string_view s);
std::string percent_decode(std::string_view s);
// A URL text with any user:password@ removed; works on texts that do not
// parse, for messages that must not leak credentials.
std::string redact_url_credentials(std::string_view text);

}  // namespace tarnwick::net
