// URLs as browsers read them: the URL Standard's parser (special schemes,
// hosts with IPv4 number forms, IPv6 and international names, percent-encode
// sets) and its serialisation. Every part of the library that reads a URL
// reads it here, so a link, a redirect, a cookie's URL and a request agree.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::url {

class Url;
// Failures carry a short reason ("invalid port number", "empty host").
using UrlResult = std::expected<Url, std::string>;

enum class HostKind : std::uint8_t { None, Empty, Domain, Ipv4, Ipv6, Opaque };

class Url {
 public:
  // An absolute URL.
  static UrlResult parse(std::string_view input);
  // `input` read against `base`, as a link in a document whose base is `base`.
  static UrlResult parse(std::string_view input, const Url& base);
  // "file://" URL of an absolute path; none for a relative path.
  static std::optional<Url> from_file_path(const std::filesystem::path& path);

  // The serialisation; a parse of it gives the same URL.
  const std::string& href() const { return href_; }
  // Lower case, without the ":".
  const std::string& scheme() const { return scheme_; }
  // http, https, ws, wss, ftp and file: the schemes with a fixed structure.
  bool special() const;
  // True when the URL has a host, even an empty one ("file:///x").
  bool has_authority() const { return host_kind_ != HostKind::None; }
  // Serialised host: a lower-case ASCII domain, a dotted IPv4 address, a
  // bracketed IPv6 address or an opaque host. Empty when there is none.
  const std::string& host() const { return host_; }
  HostKind host_kind() const { return host_kind_; }
  bool host_is_ip() const { return host_kind_ == HostKind::Ipv4 || host_kind_ == HostKind::Ipv6; }
  bool host_is_ipv6() const { return host_kind_ == HostKind::Ipv6; }
  // The host without IPv6 brackets.
  std::string host_unbracketed() const;
  // Percent-encoded, as serialised.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The explicit port; absent when none was given or it equals the default.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_default() const;
  // The serialised path, percent-encoding kept: "/a/b", "" for none, or the
  // whole opaque path of URLs such as "mailto:x".
  const std::string& path() const { return path_; }
  bool opaque_path() const { return opaque_; }
  // Without "?" and "#"; absent differs from empty.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // "scheme://host[:port]" for URLs whose origin is a tuple (http, https, ws,
  // wss, ftp, and blob URLs of those); none for an opaque origin.
  std::optional<std::string> origin() const;
  bool same_origin(const Url& other) const;

  void set_query(std::optional<std::string> query);
  void set_fragment(std::optional<std::string> fragment);
  void clear_credentials();
  // Appends name=value pairs in application/x-www-form-urlencoded form after
  // the existing query.
  void append_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

  // The file-system path of a file URL without a host; none when the path
  // does not convert.
  std::optional<std::filesystem::path> to_file_path() const;

 private:
  friend class Parser;
  void serialise();

  std::string href_;
  std::string scheme_;
  std::string username_, password_;
  std::string host_;
  HostKind host_kind_ = HostKind::None;
  bool opaque_ = false;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The default port of a special scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);
// application/x-www-form-urlencoded serialisation of one name or value.
std::string form_urlencode(std::string_view s);
std::string percent_decode(std::string_view s);
// A URL text with any user:password@ removed; works on texts that do not
// parse, for messages that must not leak credentials.
std::string redact_url_credentials(std::string_view text);

}  // namespace tarnwick::url
