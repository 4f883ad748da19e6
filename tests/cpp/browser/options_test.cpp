// Launch options: defaults, setters, value-type parsers and the debugging
// address normal form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "browser/launch_options.h"
#include "browser/home.h"
#include "browser/print.h"
#include "settings/settings.h"

namespace tarnwick {
namespace {

TEST(LaunchOptionsDefaults, MatchTheDocumentedRecord) {
  const LaunchOptions o = LaunchOptions::defaults();
  EXPECT_EQ(o.arguments, (std::vector<std::string>{"--no-default-browser-check", "--disable-suggestions-ui",
                                                   "--no-first-run", "--disable-infobars", "--disable-popup-blocking",
                                                   "--hide-crash-restore-bubble",
                                                   "--disable-features=PrivacySandboxSettings4"}));
  EXPECT_EQ(o.retry_times, 3u);
  EXPECT_EQ(o.retry_interval_millis, 2000u);
  EXPECT_EQ(o.timeouts, (TimeoutConfig{30000, 30000, 10000}));
  EXPECT_EQ(o.width, 1280u);
  EXPECT_EQ(o.height, 900u);
  // Default arguments are disabled by default, even though the default argument list above is
  // filled.
  EXPECT_TRUE(o.disable_default_args);
  EXPECT_FALSE(o.explicit_address);
  EXPECT_FALSE(o.local_port);
  EXPECT_FALSE(o.auto_port);
  EXPECT_EQ(o.download_file_exists, DownloadFileExistsMode::Rename);
  EXPECT_EQ(o.load_mode, LoadMode::Normal);
  EXPECT_EQ(o.address(), "127.0.0.1:9222");
}

TEST(LaunchOptionsAddress, ResolvesExplicitAddressThenLocalPortThenDefault) {
  LaunchOptions o;
  o.local_port = 9444;
  // A local_port alone gives the loopback host with that port.
  EXPECT_EQ(o.address(), "127.0.0.1:9444");
  o.explicit_address = "10.0.0.5:9000";
  // explicit_address takes precedence over local_port.
  EXPECT_EQ(o.address(), "10.0.0.5:9000");

  LaunchOptions p;
  // set_local_port also writes explicit_address, as the setter test further down shows.
  p.set_local_port(9333);
  EXPECT_EQ(p.address(), "127.0.0.1:9333");
}

TEST(LaunchOptionsArguments, SetArgumentAppendsOnlyNewTexts) {
  LaunchOptions o;
  o.arguments = {"--lang=en"};
  // Only an exact duplicate text is skipped. --lang=fr is still added beside --lang=en, since no
  // comparison by argument name is made.
  o.set_argument("--lang=en");
  o.set_argument("--lang=fr");
  o.set_argument("--mute-audio");
  EXPECT_EQ(o.arguments, (std::vector<std::string>{"--lang=en", "--lang=fr", "--mute-audio"}));
}

TEST(LaunchOptionsArguments, RemoveArgumentTakesTheNameAndItsValuedForms) {
  LaunchOptions o;
  o.arguments = {"--a", "--proxy", "--proxy=x", "--proxy-server=y", "--b", "--proxy=", "--proxyx=z"};
  // Removes the bare name and every name= form, including an empty value. Arguments that only
  // begin with the name, such as --proxy-server or --proxyx, stay.
  o.remove_argument("--proxy");
  EXPECT_EQ(o.arguments, (std::vector<std::string>{"--a", "--proxy-server=y", "--b", "--proxyx=z"}));
}

TEST(LaunchOptionsSetters, TextSettersStoreEmptyTextAsGiven) {
  LaunchOptions o;
  o.set_proxy("");
  o.set_user_agent("");
  // An empty string is kept as a present value, not treated as unset.
  EXPECT_EQ(o.proxy, std::optional<std::string>(""));
  EXPECT_EQ(o.user_agent, std::optional<std::string>(""));
}

TEST(DebuggerAddress, NormalForm) {
  struct Case {
    std::string input;
    NormalizedDebuggerAddress expected;
  };
  const std::vector<Case> cases = {
      {"  http://localhost:9333/ ", {"127.0.0.1:9333", std::nullopt, 9333}},
      {"ws://localhost:9222/devtools/browser/abc",
       {"127.0.0.1:9222", "ws://127.0.0.1:9222/devtools/browser/abc", 9222}},
      {"wss://remote.example:9443/devtools/browser/x",
       {"remote.example:9443", "wss://remote.example:9443/devtools/browser/x", std::nullopt}},
      // The scheme's port stands in for a missing one.
      {"ws://127.0.0.1/devtools", {"127.0.0.1:80", "ws://127.0.0.1/devtools", 80}},
      {"https://Example.COM", {"example.com:443", std::nullopt, std::nullopt}},
      {"http://10.1.2.3:9222", {"10.1.2.3:9222", std::nullopt, std::nullopt}},
      {"http://127.0.0.1:9222?x=1", {"127.0.0.1:9222", std::nullopt, 9222}},
      {"ws://user:pw@localhost:9229/devtools", {"127.0.0.1:9229", "ws://user:pw@127.0.0.1:9229/devtools", 9229}},
      {"ws://[::1]:9222/x", {"[::1]:9222", "ws://[::1]:9222/x", std::nullopt}},
      {"https://h:/", {"h:443", std::nullopt, std::nullopt}},
      // Not a URL: kept as text.
      {"ws://127.0.0.1:99999/x", {"ws://127.0.0.1:99999/x", "ws://127.0.0.1:99999/x", std::nullopt}},
      {"ws://", {"ws://", "ws://", std::nullopt}},
      {"http://127.0.0.1:abc/", {"127.0.0.1:abc", std::nullopt, std::nullopt}},
      {"http://:9222//", {":9222", std::nullopt, std::nullopt}},
      // Plain host:port texts.
      {"127.0.0.1:9555", {"127.0.0.1:9555", std::nullopt, 9555}},
      {"localhost:+9555/json", {"127.0.0.1:+9555/json", std::nullopt, 9555}},
      {"192.168.0.2:9222", {"192.168.0.2:9222", std::nullopt, std::nullopt}},
      {"127.0.0.10:9222", {"127.0.0.10:9222", std::nullopt, std::nullopt}},
      {"WS://127.0.0.1:9222", {"WS://127.0.0.1:9222", std::nullopt, std::nullopt}},
  };
  // An unrecognised scheme such as upper-case WS, or an out-of-range port, leaves the text as
  // given, with ws_address matching it for ws inputs.
  for (const Case& c : cases) {
    // Streaming the input names the failing row in the report.
    EXPECT_EQ(normalize_debugger_address(c.input), c.expected) << c.input;
  }
}

TEST(DebuggerAddress, PortBetweenFirstColonAndSlash) {
  // The port is the text between the first colon and the first slash or the end. A leading plus is
  // allowed, and the value must fit in 16 bits, so 65536 is refused. Any other character,
  // including a second colon in h:1:2, gives none.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"127.0.0.1:9222", 9222}, {"h:9222/json/version", 9222}, {"h:+80", 80},    {"h:65535", 65535},
      {"h:65536", std::nullopt}, {"h:", std::nullopt},         {"h", std::nullopt}, {"h:/x", std::nullopt},
      {"h:-1", std::nullopt},    {"h:92a", std::nullopt},      {"h:1:2", std::nullopt},
  };
  for (const auto& [input, port] : cases) EXPECT_EQ(debugger_address_port(input), port) << input;
}

TEST(LaunchOptionsSetters, SetAddressStoresTheNormalFormAndEndsAutoPort) {
  LaunchOptions o;
  o.set_auto_port(true);
  o.set_address("ws://localhost:9222/devtools/browser/abc");
  EXPECT_EQ(o.explicit_address, std::optional<std::string>("127.0.0.1:9222"));
  EXPECT_EQ(o.ws_address, std::optional<std::string>("ws://127.0.0.1:9222/devtools/browser/abc"));
  EXPECT_EQ(o.local_port, std::optional<std::uint16_t>(9222));
  // Setting an address turns auto_port off and clears its scope.
  EXPECT_FALSE(o.auto_port);
  EXPECT_FALSE(o.auto_port_scope);

  // A later plain address forgets the endpoint and the port.
  o.set_address("10.0.0.1:9222");
  EXPECT_FALSE(o.ws_address);
  EXPECT_FALSE(o.local_port);
  EXPECT_EQ(o.address(), "10.0.0.1:9222");
}

TEST(LaunchOptionsSetters, SetLocalPortReplacesAddressAndEndpoint) {
  LaunchOptions o;
  o.set_address("ws://127.0.0.1:9222/devtools/browser/abc");
  // Set directly to show that set_local_port also clears the scope.
  o.auto_port_scope = AutoPortScope{1, 2};
  o.set_local_port(9333);
  EXPECT_EQ(o.local_port, std::optional<std::uint16_t>(9333));
  // The explicit address is rewritten to loopback plus the new port, and the old ws endpoint is
  // dropped.
  EXPECT_EQ(o.explicit_address, std::optional<std::string>("127.0.0.1:9333"));
  EXPECT_FALSE(o.ws_address);
  EXPECT_FALSE(o.auto_port_scope);
}

TEST(LaunchOptionsAutoPort, OnClearsAddressPortEndpointAndProfile) {
  LaunchOptions o;
  o.set_address("ws://127.0.0.1:9222/devtools/browser/abc");
  o.user_data_path = "/tmp/profile";
  o.system_user_path = true;
  // Turning auto_port on clears the address, endpoint, port and both profile fields, because an
  // automatic port needs its own profile.
  ASSERT_TRUE(o.auto_port_with_scope(true, AutoPortScope{9700, 9800}));
  EXPECT_TRUE(o.auto_port);
  EXPECT_EQ(o.auto_port_scope, std::optional<AutoPortScope>(AutoPortScope{9700, 9800}));
  EXPECT_FALSE(o.explicit_address);
  EXPECT_FALSE(o.ws_address);
  EXPECT_FALSE(o.local_port);
  EXPECT_FALSE(o.user_data_path);
  EXPECT_FALSE(o.system_user_path);

  // Without a scope, the default range 9600..59600 is used.
  ASSERT_TRUE(o.auto_port_with_scope(true));
  EXPECT_EQ(o.auto_port_scope, std::optional<AutoPortScope>(AutoPortScope{9600, 59600}));

  ASSERT_TRUE(o.auto_port_with_scope(false, AutoPortScope{0, 0}));  // off never checks the scope
  EXPECT_FALSE(o.auto_port);
  // Turning auto_port off also clears the scope.
  EXPECT_FALSE(o.auto_port_scope);
}

TEST(LaunchOptionsAutoPort, InvalidScopeFailsAndChangesNothing) {
  // The three scopes fail 0 < start < end in three ways: start zero, start equal to end, and start
  // above end.
  for (AutoPortScope scope : {AutoPortScope{0, 10}, AutoPortScope{10, 10}, AutoPortScope{11, 10}}) {
    LaunchOptions o;
    o.set_local_port(9333);
    const LaunchOptions before = o;
    auto r = o.auto_port_with_scope(true, scope);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().variant(), ErrorVariant::BrowserOperation);
    EXPECT_EQ(r.error().text(), fmt::format("browser operation failed: auto_port scope must satisfy 0 < start < end, "
                                            "got ({}, {})",
                                            scope.first, scope.second));
    // The scope is checked before any field changes, so a refused call leaves the options exactly
    // as they were.
    EXPECT_EQ(o, before);
  }
}

TEST(LaunchOptionsSetters, UserDataPathEndsAutoPortAndSystemProfile) {
  LaunchOptions o;
  o.set_auto_port(true);
  o.system_user_path = true;
  // An explicit profile ends auto_port and the system-profile choice, since they would pick a
  // different profile.
  o.set_user_data_path("/data/profile");
  EXPECT_EQ(o.user_data_path, std::optional<std::filesystem::path>("/data/profile"));
  EXPECT_FALSE(o.auto_port);
  EXPECT_FALSE(o.auto_port_scope);
  EXPECT_FALSE(o.system_user_path);
}

TEST(SystemUserPath, OnUsesTheProfileUnderHome) {
  ScopedHome home("/home/tester");
  LaunchOptions o;
  o.set_auto_port(true);
  // The profile path is built from HOME plus the fixed .config subpath, and choosing it ends
  // auto_port.
  o.use_system_user_path(true);
  EXPECT_TRUE(o.system_user_path);
  EXPECT_EQ(o.user_data_path, std::optional<std::filesystem::path>("/home/tester/.config/google-chrome"));
  EXPECT_FALSE(o.auto_port);
}

TEST(SystemUserPath, OnWithoutUsableHomeLeavesNoProfile) {
  // An unset HOME, an empty HOME, and a HOME that is not valid UTF-8 all leave no profile, and
  // they also clear the one set before.
  for (const char* value : {static_cast<const char*>(nullptr), "", "/home/\xff"}) {
    ScopedHome home(value);
    LaunchOptions o;
    o.user_data_path = "/data/profile";
    o.use_system_user_path(true);
    EXPECT_FALSE(o.user_data_path);
  }
}

TEST(SystemUserPath, OffDropsOnlyTheSystemProfile) {
  ScopedHome home("/home/tester");
  LaunchOptions o;
  o.user_data_path = "/home//tester/.config/google-chrome";  // same components
  o.system_user_path = true;
  // The profile is compared by path components, so the doubled slash still counts as the system
  // profile.
  o.use_system_user_path(false);
  EXPECT_FALSE(o.user_data_path);
  EXPECT_FALSE(o.system_user_path);

  o.user_data_path = "/data/profile";
  // A profile other than the system one survives turning the option off.
  o.use_system_user_path(false);
  EXPECT_EQ(o.user_data_path, std::optional<std::filesystem::path>("/data/profile"));
}

TEST(LoadModeParse, WordsAndAbbreviations) {
  const std::vector<std::pair<std::string, LoadMode>> ok = {
      {"normal", LoadMode::Normal}, {"n", LoadMode::Normal},  {" NORMAL\t", LoadMode::Normal},
      {"Eager", LoadMode::Eager},   {"e", LoadMode::Eager},   {"none", LoadMode::None},
      {" None ", LoadMode::None},
  };
  // Parsing trims whitespace, ignores letter case, and accepts the whole word or just its first
  // letter.
  for (const auto& [word, mode] : ok) {
    auto r = parse_load_mode(word);
    ASSERT_TRUE(r) << word;
    EXPECT_EQ(*r, mode) << word;
  }
  // Other prefixes, such as no for none, are refused. The error echoes the input untrimmed.
  for (std::string word : {"no", "", "  ", "eagerly", " x "}) {
    auto r = parse_load_mode(word);
    ASSERT_FALSE(r) << word;
    EXPECT_EQ(r.error().variant(), ErrorVariant::BrowserOperation);
    // detail() is the message without the "browser operation failed: " prefix that text() adds.
    EXPECT_EQ(r.error().detail(), "load mode must be one of normal/eager/none, got " + word);
  }
}

TEST(DownloadFileExistsModeParse, WordsAndAbbreviations) {
  const std::vector<std::pair<std::string, DownloadFileExistsMode>> ok = {
      {"rename", DownloadFileExistsMode::Rename},       {"R", DownloadFileExistsMode::Rename},
      {" Overwrite ", DownloadFileExistsMode::Overwrite}, {"o", DownloadFileExistsMode::Overwrite},
      {"SKIP", DownloadFileExistsMode::Skip},           {"s", DownloadFileExistsMode::Skip},
  };
  // Same rules as the load mode: trimmed, any case, whole word or first letter.
  for (const auto& [word, mode] : ok) {
    auto r = parse_download_file_exists_mode(word);
    ASSERT_TRUE(r) << word;
    EXPECT_EQ(*r, mode) << word;
  }
  for (std::string word : {"replace", "", " k"}) {
    auto r = parse_download_file_exists_mode(word);
    ASSERT_FALSE(r) << word;
    EXPECT_EQ(r.error().detail(), "download file-exists mode must be one of rename/overwrite/skip, got " + word);
  }
}

TEST(LaunchOptionsSetters, RefusedWordsLeaveOptionsUnchanged) {
  LaunchOptions o;
  // Both setters return a result that is false when the word is refused.
  ASSERT_TRUE(o.set_load_mode("eager"));
  ASSERT_TRUE(o.when_download_file_exists("skip"));
  const LaunchOptions before = o;
  EXPECT_FALSE(o.set_load_mode("fast"));
  EXPECT_FALSE(o.when_download_file_exists("keep"));
  // Refused words leave both fields as they were.
  EXPECT_EQ(o, before);
  EXPECT_EQ(o.load_mode, LoadMode::Eager);
  EXPECT_EQ(o.download_file_exists, DownloadFileExistsMode::Skip);
}

TEST(TimeoutSeconds, BecomeWholeMilliseconds) {
  const double inf = std::numeric_limits<double>::infinity();
  // Conversion truncates toward zero: 1.9 ms gives 1. Negative values, both infinities and NaN
  // give 0. Values past the 64-bit range saturate: 1.5e16 s is 1.5e19 ms, which still fits, while
  // 1.9e16 s is 1.9e19 ms, which exceeds the maximum of about 1.8447e19.
  const std::vector<std::pair<double, std::uint64_t>> cases = {
      {2.5, 2500},  {0.0004, 0}, {0.0019, 1}, {-1, 0}, {0, 0}, {-0.0, 0}, {inf, 0}, {-inf, 0},
      {std::nan(""), 0}, {1e300, std::numeric_limits<std::uint64_t>::max()},
      {1.5e16, 15000000000000000000ull}, {1.9e16, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [secs, ms] : cases) EXPECT_EQ(timeout_secs_to_millis(secs), ms) << secs;
}

TEST(LaunchOptionsMessages, InlineMessagesFollowTheLanguage) {
  SettingsSnapshot zh;
  // Here the language is zh_cn while the ini test uses cn; both are expected to give the Chinese
  // texts.
  zh.language = "zh_cn";
  settings::testing::override_snapshot(zh);
  LaunchOptions o;
  auto r = o.auto_port_with_scope(true, AutoPortScope{0, 10});
  // The display text is localised when it is made, so make it under the override.
  const std::string text = r ? std::string() : r.error().text();
  // Reset before checking so later tests see the normal settings.
  settings::testing::override_snapshot(std::nullopt);
  EXPECT_EQ(text, "浏览器操作失败: auto_port 范围必须满足 0 < start < end，当前为 (0, 10)");
}

}  // namespace
}  // namespace tarnwick
