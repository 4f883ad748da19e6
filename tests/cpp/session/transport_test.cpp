// Request-building helpers, charset labels, cookie parameters and download
// file naming: the pure functions of session mode.
#include <gtest/gtest.h>

#include <fstream>

#include "session/session.h"
#include "session/transport.h"

using namespace tarnwick;
namespace transport = tarnwick::session::transport;
namespace cookies = tarnwick::session::cookies;
namespace fs = std::filesystem;

TEST(SessionOptions, Defaults) {
  SessionOptions o = SessionOptions::defaults();
  EXPECT_EQ(o.max_redirects, 30u);
  EXPECT_EQ(o.download_path, ".");
  EXPECT_EQ(o.timeout_secs, 10u);
  EXPECT_EQ(o.retry_times, 3u);
  EXPECT_EQ(o.retry_interval_ms, 2000u);
  EXPECT_TRUE(o.verify);
  EXPECT_FALSE(o.stream);
  EXPECT_TRUE(o.use_env_proxy);
  EXPECT_TRUE(o.headers.empty() && o.cookies.empty() && o.params.empty() && o.hooks.empty());
  EXPECT_FALSE(o.user_agent || o.http_proxy || o.https_proxy || o.auth || o.encoding || o.cert);
}

TEST(SessionHeaders, UpsertAndMerge) {
  DefaultHeaderList map;
  transport::upsert_header_map(map, "X-Token", "a");
  transport::upsert_header_map(map, "x-token", "b");
  EXPECT_EQ(map, (DefaultHeaderList{{"x-token", "b"}}));

  auto session = Session::create([] {
    SessionOptions o;
    o.headers = {{"Accept", "1"}, {"ACCEPT", "2"}};
    return o;
  }());
  ASSERT_TRUE(session);
  EXPECT_EQ((*session->lock_state())->headers, (DefaultHeaderList{{"ACCEPT", "2"}}));

  DefaultHeaderList base{{"Accept", "1"}, {"X-A", "a"}};
  EXPECT_EQ(transport::merge_request_headers(base, {{"accept", "3"}, {"X-New", "n"}}),
            (HeaderPairs{{"accept", "3"}, {"X-A", "a"}, {"X-New", "n"}}));
}

TEST(SessionHeaders, AutomaticReferer) {
  struct {
    HeaderPairs headers;
    std::optional<std::string> source;
    std::string url;
    std::optional<std::string> referer;  // none: no Referer header at all
  } cases[] = {
      // A caller's header wins; an empty one suppresses the Referer.
      {{{"referer", "http://given/"}}, "http://prev/", "http://h/", "http://given/"},
      {{{"Referer", ""}}, "http://prev/", "http://h/", std::nullopt},
      // Without a source: the request's own origin.
      {{}, std::nullopt, "https://h:8443/a?b=1", "https://h:8443"},
      {{}, std::nullopt, "https://h:443/a", "https://h"},
      {{}, "", "http://h/a", "http://h"},
      {{}, std::nullopt, "mailto:x@y", std::nullopt},
      // The previous response: full URL to the same origin, without credentials or fragment.
      {{}, "http://u:p@h/page?q=1#top", "http://h/next", "http://h/page?q=1"},
      // Another origin gets the origin only.
      {{}, "http://h/page?q=1", "http://other/next", "http://h"},
      {{}, "http://h/page", "https://h/next", "http://h"},
      // Never from https down to http.
      {{}, "https://h/secret", "http://h/next", std::nullopt},
      // A local file never leaks its path; the request's origin is used.
      {{}, "file:///home/me/secret.html", "http://h/next", "http://h"},
  };
  for (const auto& c : cases) {
    auto out = transport::effective_request_headers(c.headers, c.source, c.url);
    ASSERT_TRUE(out) << out.error().text();
    std::optional<std::string> referer;
    for (const auto& [n, v] : *out)
      if (n == "Referer" || n == "referer") referer = v;
    EXPECT_EQ(referer, c.referer) << c.url << " from " << c.source.value_or("-");
  }
  auto bad = transport::effective_request_headers({}, std::nullopt, "not a url");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().root_variant(), ErrorVariant::Http);
  EXPECT_NE(bad.error().detail().find("invalid url `not a url`, maybe add `http://`?: "), std::string::npos);
}

TEST(SessionTransport, QueryParams) {
  EXPECT_EQ(transport::append_query_params("http://h/p?x=1", {{"a", "b c"}}).value(), "http://h/p?x=1&a=b+c");
  EXPECT_EQ(transport::append_query_params("::not a url", {}).value(), "::not a url");
  auto bad = transport::append_query_params("::not a url", {{"a", "b"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().root_variant(), ErrorVariant::Http);
}

TEST(SessionTransport, RequestOptionsOrder) {
  net::HttpRequest req;
  transport::apply_request_options(req, "ua/1", {{"User-Agent", "dup"}, {"X", "1"}}, std::pair<std::string, std::string>{"u", "p"}, 7);
  EXPECT_EQ(req.headers, (net::HeaderList{{"User-Agent", "ua/1"}, {"User-Agent", "dup"}, {"X", "1"}}));
  EXPECT_EQ(req.basic_auth, (std::pair<std::string, std::string>{"u", "p"}));
  EXPECT_EQ(req.timeout, std::chrono::milliseconds(7000));
}

TEST(SessionTransport, LocalFilePaths) {
  fs::path dir = fs::temp_directory_path() / ("tw-local-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a.html") << "x";
  const std::string file = (dir / "a.html").string();
  EXPECT_EQ(transport::resolve_local_file_path("file://localhost" + file).value(), fs::path(file));
  EXPECT_EQ(transport::resolve_local_file_path("file://" + file).value(), fs::path(file));
  EXPECT_EQ(transport::resolve_local_file_path(file).value(), fs::path(file));
  EXPECT_EQ(transport::resolve_local_file_path(dir.string()).value(), dir);  // a directory counts
  EXPECT_EQ(transport::resolve_local_file_path("FILE://" + file).value(), std::nullopt);
  EXPECT_EQ(transport::resolve_local_file_path("http://127.0.0.1/").value(), std::nullopt);
  auto other_host = transport::resolve_local_file_path("file://server/a.html");
  ASSERT_FALSE(other_host);
  EXPECT_EQ(other_host.error().root_variant(), ErrorVariant::Io);
  EXPECT_EQ(other_host.error().detail(), "invalid file url: file://server/a.html");
  // A web URL is never a relative path, even where one of that name exists.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  fs::create_directories("http:/h");
  fs::create_directories("https:/h");
  std::ofstream("http:/h/x") << "x";
  std::ofstream("https:/h/x") << "x";
  EXPECT_EQ(transport::resolve_local_file_path("http://h/x").value(), std::nullopt);
  EXPECT_EQ(transport::resolve_local_file_path("https://h/x").value(), std::nullopt);
  EXPECT_EQ(transport::resolve_local_file_path("http:/h/x").value(), fs::path("http:/h/x"));
  fs::current_path(cwd);
  fs::remove_all(dir);
}

TEST(SessionTransport, DeclaredCharset) {
  struct {
    std::optional<std::string> content_type;
    std::optional<std::string> label;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"text/html", std::nullopt},
      {"text/html; Charset = 'ISO-8859-1'", "iso-8859-1"},
      {"text/plain;charset= ;charset=UTF-8", "utf-8"},
      {"text/plain; charset=\"Shift_JIS\"", "shift_jis"},
      {"text/plain; xcharset=gbk", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(transport::declared_content_type_encoding(c.content_type), c.label);
}

TEST(SessionTransport, BodyDecodingState) {
  struct {
    std::optional<std::string> override_label;
    std::optional<std::string> content_type;
    std::string body;
    std::optional<std::string> encoding;
    std::string text;
  } cases[] = {
      {std::nullopt, std::nullopt, "plain \xC3\xA9", "utf-8", "plain \xC3\xA9"},
      {std::nullopt, std::nullopt, "bad \xE9", std::nullopt, "bad \xEF\xBF\xBD"},
      {std::nullopt, "text/html; charset=latin1", "caf\xE9", "latin1", "caf\xC3\xA9"},
      {std::nullopt, "text/html; charset=utf-8", std::string("\xFF\xFEh\0", 4), "utf-8", "h"},
      {std::nullopt, "text/plain; charset=klingon", "ok\xE9", "klingon", "ok\xEF\xBF\xBD"},
      {std::nullopt, "text/html; charset=klingon", "ok\xE9", "windows-1252", "ok\xC3\xA9"},
      {"GBK", "text/html; charset=utf-8", "\xD6\xD0", "gbk", "\xE4\xB8\xAD"},
      {std::nullopt, std::nullopt, "", "utf-8", ""},
  };
  for (const auto& c : cases) {
    SessionState st;
    st.encoding_override = c.override_label;
    st.content_type = c.content_type;
    st.content = std::make_shared<const net::Body>(std::string(c.body));
    transport::refresh_state_body_encoding(st);
    EXPECT_EQ(st.encoding, c.encoding);
    ASSERT_TRUE(st.text);
    EXPECT_EQ(**st.text, c.text);
  }
  SessionState unread;
  unread.content_type = "text/plain; charset=EUC-KR";
  transport::refresh_state_body_encoding(unread);
  EXPECT_EQ(unread.encoding, "euc-kr");
  EXPECT_FALSE(unread.text);
}

TEST(SessionCookies, ParamsToSetCookieAndScope) {
  SessionCookieParam p{"sid", "42", std::nullopt, ".e.test", std::nullopt, "Lax", true, false};
  EXPECT_EQ(cookies::cookie_param_to_set_cookie(p), "sid=42; Domain=.e.test; Secure; SameSite=Lax");
  EXPECT_EQ(cookies::cookie_scope_url_from_param(p).value().href(), "https://e.test/");
  SessionCookieParam q{" n ", " v ", std::nullopt, "e.test", "docs", std::nullopt, false, true};
  EXPECT_EQ(cookies::cookie_param_to_set_cookie(q), "n=v; Domain=e.test; Path=docs; HttpOnly");
  // The path stays a path: the scope is http://e.test/docs, not the host e.testdocs.
  EXPECT_EQ(cookies::cookie_scope_url_from_param(q).value().href(), "http://e.test/docs");
  SessionCookieParam u{"a", "1", "https://x.test/p", std::nullopt, std::nullopt, std::nullopt, false, false};
  EXPECT_EQ(cookies::cookie_scope_url_from_param(u).value().href(), "https://x.test/p");
  SessionCookieParam bad_url{"a", "1", "nope", std::nullopt, std::nullopt, std::nullopt, false, false};
  EXPECT_NE(cookies::cookie_scope_url_from_param(bad_url).error().detail().find("invalid url `nope`"), std::string::npos);
  SessionCookieParam none{"lonely", "1", std::nullopt, "  ", std::nullopt, std::nullopt, false, false};
  auto err = cookies::cookie_scope_url_from_param(none);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().root_variant(), ErrorVariant::Http);
  EXPECT_EQ(err.error().detail(), "session cookie `lonely` requires either url or domain");

  SessionOptions o;
  o.cookies = {p, none};
  auto s = Session::create(o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().detail(), "session cookie `lonely` requires either url or domain");
}

TEST(SessionCookies, JarHeaders) {
  SessionCookieJar jar;
  auto url = net::Url::parse("http://e.test/").value();
  EXPECT_EQ(jar.cookie_header(url), std::nullopt);
  jar.set_cookies({"a=1", "b=\x01", "c=3; Path=/", std::string("d=\xC3\xA9")}, url);
  EXPECT_EQ(jar.cookie_header(url), "a=1; c=3; d=\xC3\xA9");  // UTF-8 kept, control bytes refused
  jar.add_cookie_str("e=x\x7fy", url);
  EXPECT_EQ(jar.cookie_header(url), std::nullopt);  // a control byte anywhere: no header
}

TEST(SessionCookies, DownloadPathNormalisation) {
  auto cwd = fs::current_path();
  EXPECT_EQ(cookies::normalize_session_download_path(".").value(), cwd);
  EXPECT_EQ(cookies::normalize_session_download_path("").value(), cwd);
  EXPECT_EQ(cookies::normalize_session_download_path("a//b/./c/").value(), cwd / "a/b/c");
  EXPECT_EQ(cookies::normalize_session_download_path("../x").value(), cwd / "../x");
  EXPECT_EQ(cookies::normalize_session_download_path("/work/./a//b/").value(), fs::path("/work/a/b"));
}

TEST(SessionDownloadNames, FromHeadersAndUrls) {
  struct {
    std::optional<std::string> disposition;
    std::string request_url, final_url;
    std::string name;
  } cases[] = {
      {"attachment; filename=\"report.pdf\"", "http://h/x", "http://h/x", "report.pdf"},
      {"attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf", "http://h/x", "http://h/x", "r%C3%A9sum%C3%A9.pdf"},
      {"filename=report.pdf", "http://h/x", "http://h/y", "y"},
      {"attachment; filename=\"a.txt\"; filename*=UTF-8''b.txt", "http://h/x", "http://h/x", "a.txt"},
      {"attachment; FILENAME=a.txt", "http://h/x", "http://h/x", "x"},
      {"attachment; filename=\"sub/dir\\\\n.txt\"", "http://h/x", "http://h/x", "sub_dir__n.txt"},
      // Names a server chooses may not be hidden or climb directories.
      {"attachment; filename=\"../x/y\"", "http://h/req", "http://h/final", "final"},
      {"attachment; filename=\"..\"", "http://h/req", "http://h/final", "final"},
      {"attachment; filename=.bashrc", "http://h/req", "http://h/.hidden", "req"},
      {"attachment; filename=\"  \"", "http://h/req", "http://h/final", "final"},
      {std::nullopt, "http://h/files/", "https://h/files/", "files"},
      {std::nullopt, "https://h/?q=1", "https://h/", "download"},
      {std::nullopt, "mailto:a@b", "mailto:a@b", "download"},
      {std::nullopt, "http://h/a%20b.txt?x#y", "not a url", "a%20b.txt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cookies::suggested_session_download_filename(c.disposition, c.request_url, c.final_url), c.name)
        << c.disposition.value_or("-") << " " << c.final_url;
  EXPECT_EQ(cookies::sanitize_download_filename(" a/b\\c "), "a_b_c");
  EXPECT_EQ(cookies::sanitize_download_filename("."), std::nullopt);
  EXPECT_EQ(cookies::filename_from_url("https://h/a/b//"), "b");
}
