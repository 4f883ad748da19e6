/*
 * Checks the helpers that turn Chrome DevTools Protocol network event JSON into listener records:
 * header maps and merging, MIME type choice, query parameters, body decoding, and the extra-info
 * and failure records. Each test builds a JSON value or record by hand, calls one helper and
 * compares the result field by field. Table-driven tests loop over cases and name the failing
 * input through the streamed message or SCOPED_TRACE. No test shares state with another.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "listener/records.h"
#include "settings/settings.h"

namespace tarnwick {
namespace {

using nlohmann::json;

// Non-string header values become their compact JSON text (5 gives "5", null gives "null"). Names
// are kept exactly as given, so "X-Text" and "x-text" are two entries. Any input that is not an
// object yields an empty map rather than an error.
TEST(ListenerRecords, HeadersToMap) {
  const json headers = {{"X-Text", "a b"}, {"X-Num", 5}, {"X-Bool", true}, {"X-Null", nullptr},
                        {"X-Obj", {{"k", 1}}}, {"x-text", "lower"}};
  const HeaderMap expected = {{"X-Text", "a b"}, {"X-Num", "5"}, {"X-Bool", "true"}, {"X-Null", "null"},
                              {"X-Obj", R"({"k":1})"}, {"x-text", "lower"}};
  EXPECT_EQ(headers_to_map(headers), expected);
  for (const json& not_object : {json(), json::array({"a"}), json("a: b"), json(3)}) {
    EXPECT_TRUE(headers_to_map(not_object).empty()) << not_object.dump();
  }
}

TEST(ListenerRecords, MergeHeadersKeepsTheTarget) {
  HeaderMap target = {{"Content-Type", "a"}};
  // A source name is added only when the target has no name equal to it ignoring case. Here
  // "content-type" is skipped because "Content-Type" exists, so the target's "a" survives, and
  // "X-A" is added.
  merge_headers(target, {{"content-type", "b"}, {"X-A", "c"}});
  EXPECT_EQ(target, (HeaderMap{{"Content-Type", "a"}, {"X-A", "c"}}));

  // Of source names that differ only in case, exactly one is added.
  HeaderMap empty;
  // "X-B" and "x-b" fold to one name, so only one of them is added. "X-Ü" and "X-ü" stay distinct,
  // which gives 1 + 2 = 3 entries.
  merge_headers(empty, {{"X-B", "1"}, {"x-b", "2"}, {"X-Ü", "3"}, {"X-ü", "4"}});
  EXPECT_EQ(empty.size(), 3u);  // non-ASCII letters are not folded
}

TEST(ListenerRecords, NormalizeMimeType) {
  struct Case {
    std::optional<std::string> mime;
    HeaderMap headers;
    std::string expected;
  };
  // A non-blank MIME argument wins after trimming. A blank or absent one falls back to
  // Content-Type, looked up ignoring case, with any "; parameters" cut off and the rest trimmed. A
  // differently named header, or none at all, gives "".
  const std::vector<Case> cases = {
      {"  application/json ", {{"Content-Type", "text/html"}}, "application/json"},
      {"", {{"CONTENT-TYPE", "text/html; charset=utf-8"}}, "text/html"},
      {" \t", {{"content-type", " text/plain "}}, "text/plain"},
      {std::nullopt, {{"Content-Type", "image/png"}}, "image/png"},
      {std::nullopt, {{"X-Content-Type", "image/png"}}, ""},
      {std::nullopt, {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_mime_type(c.mime, c.headers), c.expected) << c.mime.value_or("<none>");
  }
}

TEST(ListenerRecords, RequestParams) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    std::string url;
    Params expected;
  };
  // A repeated key keeps its last value. "+" decodes to a space and percent escapes are decoded,
  // while the fragment is excluded. Empty pieces between "&" are skipped, and only the first "="
  // splits a piece. An invalid UTF-8 byte such as %FF becomes U+FFFD, while malformed escapes stay
  // literal. A string that does not parse as a URL yields no parameters.
  const std::vector<Case> cases = {
      {"https://h.test/p?a=1&a=2&b=x+y%21", {{"a", "2"}, {"b", "x y!"}}},
      {"https://h.test/p", {}},
      {"https://h.test/p?", {}},
      {"https://h.test/p?a=1#b=2", {{"a", "1"}}},
      {"https://h.test/p?&&flag&e=&=v", {{"flag", ""}, {"e", ""}, {"", "v"}}},
      {"https://h.test/p?k=a=b", {{"k", "a=b"}}},
      {"https://h.test/p?q=%E4%BD%A0%E5%A5%BD", {{"q", "你好"}}},
      {"https://h.test/p?bad=%FF%41", {{"bad", "\xEF\xBF\xBD" "A"}}},
      // Characters browsers leave raw, and a stray percent sign.
      {"https://h.test/p?q={x}|y^&p=100%&r=%zz", {{"q", "{x}|y^"}, {"p", "100%"}, {"r", "%zz"}}},
      {"https://[::1]:8080/p?a=1", {{"a", "1"}}},
      {"data:text/plain,x?a=1", {{"a", "1"}}},
      {"not a url?a=1", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    ListenerRequest r;
    r.url = c.url;
    EXPECT_EQ(r.params(), c.expected) << c.url;
  }
}

TEST(ListenerRecords, BodyBytes) {
  struct Case {
    std::optional<std::string> body;
    bool base64;
    std::optional<std::string> expected;  // none with `fails` false: no body
    bool fails = false;
  };
  // Without the base64 flag, a body is returned as it is, even when it looks like base64. With the
  // flag, decoding is strict: padding is required, only alphabet characters are allowed, and
  // unused trailing bits must be zero. An empty string decodes to empty, and binary output keeps
  // its NUL bytes (length 4 here).
  const std::vector<Case> cases = {
      {std::nullopt, false, std::nullopt},
      {std::nullopt, true, std::nullopt},
      {"héllo", false, "héllo"},
      {"aGVsbG8=", false, "aGVsbG8="},
      {"aGVsbG8=", true, "hello"},
      {"aGk=", true, "hi"},
      {"aA==", true, "h"},
      {"", true, ""},
      {std::string("AP8AAQ=="), true, std::string("\x00\xff\x00\x01", 4)},
      {"aGVs!G8=", true, std::nullopt, true},   // outside the alphabet
      {"aGVsbG8", true, std::nullopt, true},    // padding missing
      {"aGVsbG9=", true, std::nullopt, true},   // trailing bits set
      {"aG=sbG8=", true, std::nullopt, true},   // padding inside
      {"aGVsbG8=\n", true, std::nullopt, true}, // no white space allowed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.value_or("<none>"));
    ListenerResponse r;
    r.body = c.body;
    r.body_base64 = c.base64;
    auto bytes = r.body_bytes();
    // Every strict-decoding failure is a Serialization error whose detail starts with the same
    // fixed prefix.
    if (c.fails) {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error().variant(), ErrorVariant::Serialization);
      EXPECT_TRUE(bytes.error().detail().starts_with("failed to decode listener response body: ")) << bytes.error().detail();
      continue;
    }
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
    EXPECT_EQ(*bytes, c.expected);
  }
}

TEST(ListenerRecords, ResponseExtraInfoWithCookies) {
  const json event = {
      {"requestId", "1"},
      {"statusCode", 200},
      {"headersText", "HTTP/1.1 200 OK\r\n"},
      {"headers", {{"Set-Cookie", "a=1\nb"}}},
      {"blockedCookies",
       {{{"blockedReasons", {"SyntaxError"}}, {"cookieLine", "b"}},
        {{"blockedReasons", {"SecureOnly", "SameSiteLax"}}, {"cookieLine", "c=1"}, {"cookie", {{"name", "c"}}}}}},
  };
  // Status, headers text and the whole event as raw are kept. A blocked cookie whose event lacks a
  // "cookie" object leaves it absent. With no "exemptedCookies" key, the list is empty.
  ListenerResponseExtraInfo extra = listener_response_extra_info_from_cdp(event);
  EXPECT_EQ(extra.status_code, 200);
  EXPECT_EQ(extra.headers_text, "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(extra.raw, event);
  ASSERT_EQ(extra.blocked_cookies.size(), 2u);
  EXPECT_EQ(extra.blocked_cookies[0].blocked_reasons, std::vector<std::string>{"SyntaxError"});
  EXPECT_FALSE(extra.blocked_cookies[0].cookie.has_value());
  EXPECT_EQ(extra.blocked_cookies[1].blocked_reasons, (std::vector<std::string>{"SecureOnly", "SameSiteLax"}));
  EXPECT_EQ(extra.blocked_cookies[1].cookie_line, "c=1");
  EXPECT_EQ(extra.blocked_cookies[1].cookie, (json{{"name", "c"}}));
  EXPECT_TRUE(extra.exempted_cookies.empty());

  json with_exempted = event;
  // Adding the key alone fills the exempted list with its reason and line.
  with_exempted["exemptedCookies"] = {{{"exemptionReason", "UserSetting"}, {"cookieLine", "d=1"}, {"cookie", {{"name", "d"}}}}};
  extra = listener_response_extra_info_from_cdp(with_exempted);
  ASSERT_EQ(extra.exempted_cookies.size(), 1u);
  EXPECT_EQ(extra.exempted_cookies[0].exemption_reason, "UserSetting");
  EXPECT_EQ(extra.exempted_cookies[0].cookie_line, "d=1");
}

TEST(ListenerRecords, RequestExtraInfoWithCookies) {
  const json event = {
      {"requestId", "1"},
      {"headers", {{"Cookie", "a=1"}}},
      {"associatedCookies",
       {{{"blockedReasons", json::array()}, {"cookie", {{"name", "a"}}}, {"exemptionReason", "None"}},
        {{"blockedReasons", {"SameSiteStrict"}}, {"cookie", {{"name", "b"}}}}}},
  };
  // An explicit empty "blockedReasons" array gives an empty list. A missing "exemptionReason"
  // leaves the optional absent instead of holding an empty string.
  ListenerRequestExtraInfo extra = listener_request_extra_info_from_cdp(event);
  EXPECT_EQ(extra.headers.at("Cookie"), "a=1");
  ASSERT_EQ(extra.associated_cookies.size(), 2u);
  EXPECT_EQ(extra.associated_cookies[0].exemption_reason, "None");
  EXPECT_TRUE(extra.associated_cookies[0].blocked_reasons.empty());
  EXPECT_EQ(extra.associated_cookies[1].blocked_reasons, std::vector<std::string>{"SameSiteStrict"});
  EXPECT_FALSE(extra.associated_cookies[1].exemption_reason.has_value());
  EXPECT_EQ(extra.associated_cookies[1].cookie, (json{{"name", "b"}}));
}

TEST(ListenerRecords, FailInfo) {
  const json event = {{"requestId", "1"}, {"errorText", "net::ERR_BLOCKED_BY_CLIENT"}, {"blockedReason", "csp"}};
  // "canceled" is absent from the event, so it stays absent. The event is also stored unchanged as
  // raw.
  ListenerFailInfo info = listener_fail_info_from_cdp(event);
  EXPECT_EQ(info.error_text, "net::ERR_BLOCKED_BY_CLIENT");
  EXPECT_FALSE(info.canceled.has_value());
  EXPECT_EQ(info.blocked_reason, "csp");
  EXPECT_EQ(info.raw, event);
}

}  // namespace
}  // namespace tarnwick
