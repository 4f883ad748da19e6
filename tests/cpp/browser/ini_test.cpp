// The launch-configuration file: every section and key, the value forms, the
// error texts, and where the file is looked for.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "browser/ini.h"
#include "browser/launch_options.h"
#include "browser/home.h"
#include "browser/print.h"
#include "settings/settings.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The saturated millisecond value expected when a timeout in seconds is too large for a 64-bit
// count, as with script = 1e300 below.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// One table row. name becomes the gtest suffix, ini is the text handed to the parser, and expect
// edits a copy of the defaults into the expected result, so each row lists only the fields its
// text changes.
struct IniCase {
  std::string name;
  std::string ini;
  // What the file changes, applied to the defaults.
  std::function<void(LaunchOptions&)> expect;
};

// HOME is fixed so that the system profile is known.
constexpr const char* kHome = "/home/tester";
// Must equal kHome plus the fixed .config subpath. The system_user_path rows compare against it,
// and they match only because the test body sets HOME to kHome before parsing.
const fs::path kSystemProfile = "/home/tester/.config/google-chrome";

// The table is built once, on first call, and the reference handed to ValuesIn stays valid for the
// whole run.
const std::vector<IniCase>& ini_cases() {
  static const std::vector<IniCase> cases = {
      {"EmptyFileGivesDefaults", "", [](LaunchOptions&) {}},
      {"Paths",
       "[paths]\ndownload_path = /data/downloads\ntmp_path = /data/tmp\ncache_path = /data/cache\n"
       "user_data_path = /data/profile\n",
       [](LaunchOptions& o) {
         // Each [paths] key lands on the field of the same name, unchanged.
         o.download_path = "/data/downloads";
         o.tmp_path = "/data/tmp";
         o.cache_path = "/data/cache";
         o.user_data_path = "/data/profile";
       }},
      {"BrowserPathAndUserAgent",
       "[chromium_options]\nbrowser_path = /usr/bin/chromium\nuser_agent = Mozilla/5.0 (X11) test\n",
       [](LaunchOptions& o) {
         // The value is the rest of the line with outer spaces trimmed, so inner spaces and
         // parentheses survive.
         o.browser_path = "/usr/bin/chromium";
         o.user_agent = "Mozilla/5.0 (X11) test";
       }},
      {"ArgumentsReplaceTheDefaults", "[chromium_options]\narguments = ['--mute-audio', \"--lang=fr\"]\n",
       [](LaunchOptions& o) { o.arguments = {"--mute-audio", "--lang=fr"}; }},
      {"EmptyArgumentListDropsEveryDefault", "[chromium_options]\narguments = []\n",
       [](LaunchOptions& o) { o.arguments.clear(); }},
      {"Extensions", "[chromium_options]\nextensions = [\"/ext/one\", \"/ext/two\"]\n",
       [](LaunchOptions& o) { o.extensions = {"/ext/one", "/ext/two"}; }},
      {"PrefsFromPythonDict",
       "[chromium_options]\nprefs = {'profile.default_content_settings.popups': 0, 'a.b': True, 'c': None, "
       "'d': [1, 'x']}\n",
       [](LaunchOptions& o) {
         // The Python-style dict is expected to read as JSON. True becomes true, None becomes
         // null, and single-quoted strings become JSON strings. The nested list keeps its mixed
         // item types.
         o.prefs = {{"profile.default_content_settings.popups", 0},
                    {"a.b", true},
                    {"c", nullptr},
                    {"d", Json::array({1, "x"})}};
       }},
      {"FlagsList", "[chromium_options]\nflags = ['temporary-unexpire-flags-m118', 'x@1']\n",
       [](LaunchOptions& o) { o.flags = {"temporary-unexpire-flags-m118", "x@1"}; }},
      {"FlagsObjectInKeyOrder", "[chromium_options]\nflags = {'b': True, 'a': None, 'c': 2, 'd': 'on', 'e': 1.5}\n",
       [](LaunchOptions& o) { o.flags = {"a", "b@true", "c@2", "d@on", "e@1.5"}; }},
      {"LoadMode", "[chromium_options]\nload_mode = Eager\n", [](LaunchOptions& o) { o.load_mode = LoadMode::Eager; }},
      {"UserAppendsProfileDirectory", "[chromium_options]\nuser = Profile 2\n",
       [](LaunchOptions& o) { o.arguments.push_back("--profile-directory=Profile 2"); }},
      {"UserReplacesProfileDirectoryOfTheArguments",
       "[chromium_options]\nuser = Work\narguments = ['--a', '--profile-directory=Old', '--profile-directoryX', "
       "'--profile-directory']\n",
       [](LaunchOptions& o) { o.arguments = {"--a", "--profile-directoryX", "--profile-directory=Work"}; }},
      {"SystemUserPathWinsOverUserDataPath",
       "[paths]\nuser_data_path = /data/profile\n[chromium_options]\nsystem_user_path = yes\n",
       [](LaunchOptions& o) {
         // system_user_path = yes replaces the user_data_path given in [paths] with the profile
         // under HOME.
         o.user_data_path = kSystemProfile;
         o.system_user_path = true;
       }},
      {"SystemUserPathOffDropsTheSystemProfile",
       "[paths]\nuser_data_path = /home/tester/.config/google-chrome\n[chromium_options]\nsystem_user_path = off\n",
       [](LaunchOptions&) {}},
      {"SystemUserPathOffKeepsAnotherProfile",
       "[paths]\nuser_data_path = /data/profile\n[chromium_options]\nsystem_user_path = 0\n",
       [](LaunchOptions& o) { o.user_data_path = "/data/profile"; }},
      {"HttpAddressWithLocalhost", "[chromium_options]\naddress =  http://localhost:9333/ \n",
       [](LaunchOptions& o) {
         o.explicit_address = "127.0.0.1:9333";
         o.local_port = 9333;
       }},
      {"WsAddress", "[chromium_options]\naddress = ws://localhost:9222/devtools/browser/abc\n",
       [](LaunchOptions& o) {
         // For a ws URL the full endpoint is kept in ws_address with localhost rewritten, while
         // explicit_address holds only host:port.
         o.explicit_address = "127.0.0.1:9222";
         o.ws_address = "ws://127.0.0.1:9222/devtools/browser/abc";
         o.local_port = 9222;
       }},
      {"RemoteAddressHasNoLocalPort", "[chromium_options]\naddress = 192.168.1.20:9222\n",
       [](LaunchOptions& o) { o.explicit_address = "192.168.1.20:9222"; }},
      {"AutoPortTrueClearsAddressAndProfile",
       "[paths]\nuser_data_path = /data/profile\n[chromium_options]\naddress = ws://127.0.0.1:9222/x\nauto_port = "
       "TRUE\n",
       [](LaunchOptions& o) {
         // Turning auto_port on uses the default scope 9600..59600. Because the expected record
         // has no address, port or user_data_path, enabling it must clear those values set earlier
         // in the same file.
         o.auto_port = true;
         o.auto_port_scope = AutoPortScope{9600, 59600};
       }},
      {"AutoPortScopeClearsAddressEndpointProfileAndPort",
       "[paths]\nuser_data_path = /data/profile\n[chromium_options]\naddress = ws://127.0.0.1:9222/x\n"
       "auto_port = (9700, 9800)\n",
       [](LaunchOptions& o) {
         // A tuple scope also turns auto_port on and clears the same fields as a plain true.
         o.auto_port = true;
         o.auto_port_scope = AutoPortScope{9700, 9800};
       }},
      {"AutoPortScopeWithoutParentheses", "[chromium_options]\nauto_port = +9700 ,9800\n",
       [](LaunchOptions& o) {
         // The parentheses are optional, spaces around the comma are allowed, and a leading plus
         // is accepted.
         o.auto_port = true;
         o.auto_port_scope = AutoPortScope{9700, 9800};
       }},
      {"AutoPortFalseKeepsTheAddress", "[chromium_options]\naddress = 127.0.0.1:9555\nauto_port = no\n",
       [](LaunchOptions& o) {
         // A false auto_port leaves the address and the local_port derived from it alone.
         o.explicit_address = "127.0.0.1:9555";
         o.local_port = 9555;
       }},
      {"BooleanFlags",
       "[chromium_options]\nexisting_only = 1\nnew_env = YES\nheadless = On\nincognito = true\n"
       "ignore_certificate_errors = on\nno_imgs = True\nno_js = yes\nmute = 1\n",
       [](LaunchOptions& o) {
         // Booleans accept 1, yes, on and true in any letter case. The ini key
         // ignore_certificate_errors fills the field ignore_https_errors.
         o.existing_only = o.new_env = o.headless = o.incognito = true;
         o.ignore_https_errors = o.no_imgs = o.no_js = o.mute = true;
       }},
      {"BooleanFlagsFalse", "[chromium_options]\nheadless = FALSE\nmute = Off\nno_js = 0\n", [](LaunchOptions&) {}},
      {"HttpProxyWinsOverHttps", "[proxies]\nhttps = http://secure:8443\nhttp = http://plain:8080\n",
       [](LaunchOptions& o) { o.proxy = "http://plain:8080"; }},
      {"HttpsProxyAlone", "[proxies]\nhttps = http://secure:8443\n",
       [](LaunchOptions& o) { o.proxy = "http://secure:8443"; }},
      {"EmptyHttpProxyLetsHttpsIn", "[proxies]\nhttp =\nhttps = socks5://s:1080\n",
       [](LaunchOptions& o) { o.proxy = "socks5://s:1080"; }},
      {"Others", "[others]\nretry_times = +5\nretry_interval = 0.25\n",
       [](LaunchOptions& o) {
         // retry_times takes a leading plus. retry_interval is in seconds: 0.25 s gives 250 ms.
         o.retry_times = 5;
         o.retry_interval_millis = 250;
       }},
      {"Timeouts", "[timeouts]\nbase = 2.5\npage_load = 1E1\nscript = 7\n",
       [](LaunchOptions& o) { o.timeouts = TimeoutConfig{10000, 7000, 2500}; }},
      {"TimeoutsThatGiveZero", "[timeouts]\nbase = -1\npage_load = Infinity\nscript = 0.0004\n",
       [](LaunchOptions& o) { o.timeouts = TimeoutConfig{0, 0, 0}; }},
      {"TimeoutsNanZeroAndHuge", "[timeouts]\nbase = NaN\npage_load = 0\nscript = 1e300\n[others]\nretry_interval = "
       "-inf\n",
       [](LaunchOptions& o) {
         // TimeoutConfig's field order is page_load, script, base, as the Timeouts row shows
         // (page_load 1E1 gives 10000, script 7 gives 7000, base 2.5 gives 2500). NaN and -inf
         // give 0, page_load 0 stays 0, and 1e300 saturates at kMaxU64.
         o.timeouts = TimeoutConfig{0, kMaxU64, 0};
         o.retry_interval_millis = 0;
       }},
      {"FloatForms", "[timeouts]\nbase = .5\npage_load = 3.\nscript = +2e-1\n",
       [](LaunchOptions& o) { o.timeouts = TimeoutConfig{3000, 200, 500}; }},
      // Grammar.
      {"KeysBeforeTheFirstSectionAreIgnored", "headless = true\nmute = yes\n[paths]\n", [](LaunchOptions&) {}},
      {"SectionNamesAreCaseSensitive", "[Others]\nretry_times = 9\n[CHROMIUM_OPTIONS]\nheadless = true\n",
       [](LaunchOptions&) {}},
      {"KeyNamesAreCaseSensitive", "[chromium_options]\nHeadless = true\n", [](LaunchOptions&) {}},
      {"UnknownSectionsAndKeysAreIgnored", "[extra]\nx = 1\n[chromium_options]\nunknown = [\n",
       [](LaunchOptions&) {}},
      {"EmptyValueKeepsTheDefault", "[chromium_options]\nheadless =\nload_mode = \narguments=\n[others]\nretry_times =\n",
       [](LaunchOptions&) {}},
      {"OnlyTheFirstEqualsSplits", "[chromium_options]\nuser_agent = a=b ; c # d\n",
       [](LaunchOptions& o) { o.user_agent = "a=b ; c # d"; }},
      {"CommentsBlankLinesAndStrayLines",
       "# heading\n; another\n\n[chromium_options]\n  # headless = true\nthis line has no equals\n  mute = yes  \n",
       [](LaunchOptions& o) { o.mute = true; }},
      {"CarriageReturnsAndTrimmedSectionNames", "[ chromium_options ]\r\nheadless = true\r\n",
       [](LaunchOptions& o) { o.headless = true; }},
      {"RepeatedSectionContinuesAndLaterKeyWins",
       "[chromium_options]\nheadless = true\n[paths]\n[chromium_options]\nheadless = false\nmute = 1\n",
       [](LaunchOptions& o) { o.mute = true; }},
      {"EmptySectionNameIsJustAnotherSection", "[]\nheadless = true\n", [](LaunchOptions&) {}},
      // JSON-like values.
      {"ValidJsonKeepsItsEscapes", "[chromium_options]\narguments = [\"--a=\\u0041\\\"\", \"--b\\\\c\"]\n",
       [](LaunchOptions& o) { o.arguments = {"--a=A\"", "--b\\c"}; }},
      {"RewrittenStringsUseThePythonEscapes",
       "[chromium_options]\narguments = ['--a=\\u0041', 'it\\'s', \"q\\\"\", 'tab\\tnl\\ncr\\rbs\\\\', '\\x', "
       "'\"']\n",
       [](LaunchOptions& o) { o.arguments = {"--a=u0041", "it's", "q\"", "tab\tnl\ncr\rbs\\", "x", "\""}; }},
      {"RewriteKeepsUnicode", "[chromium_options]\narguments = ['--lang=中文', '\\é']\n",
       [](LaunchOptions& o) { o.arguments = {"--lang=中文", "é"}; }},
  };
  return cases;
}

// Has no members; it only supplies the parameter type for TEST_P.
class LaunchOptionsIni : public ::testing::TestWithParam<IniCase> {};

TEST_P(LaunchOptionsIni, BuildsTheOptions) {
  const IniCase& c = GetParam();
  // HOME is fixed before parsing because the system_user_path rows resolve the profile from it.
  // ScopedHome restores the old value when the test ends.
  ScopedHome home(kHome);
  auto parsed = parse_launch_options_ini(c.ini);
  // ASSERT stops the test so *parsed is never read from a failed result; the message shows the
  // parser's error text.
  ASSERT_TRUE(parsed) << parsed.error().text();
  // Starting from the defaults lets every row state only its differences.
  LaunchOptions expected = LaunchOptions::defaults();
  c.expect(expected);
  // The whole LaunchOptions is compared, so any unexpected side effect, such as a field cleared or
  // set by another key, fails the row.
  EXPECT_EQ(*parsed, expected);
}

// Row names become test names, so they must be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LaunchOptionsIni, ::testing::ValuesIn(ini_cases()),
                         [](const auto& info) { return info.param.name; });

// One refused input with the full display text it must produce.
struct IniErrorCase {
  std::string name;
  std::string ini;
  std::string text;  // the error's whole display text
  bool prefix = false;  // the text only starts the message (the JSON reader's own words follow)
};

const std::vector<IniErrorCase>& ini_error_cases() {
  // Every display text is the prefix "browser operation failed: " followed by a detail.
  // retry_times is an unsigned integer, so 3.0, a bare sign and -1 are refused while
  // retry_interval takes floats. 70000 is too large for the scope's integer type. The last three
  // rows show the application order: arguments before load_mode, chromium_options booleans before
  // retry_times, and retry_times before timeouts, whatever the order of the keys in the file.
  static const std::vector<IniErrorCase> cases = {
      {"BooleanSingleLetterY", "[chromium_options]\nheadless = y\n",
       "browser operation failed: invalid boolean in launch options ini: y"},
      {"BooleanSingleLetterT", "[chromium_options]\nmute = t\n",
       "browser operation failed: invalid boolean in launch options ini: t"},
      {"BooleanTwo", "[chromium_options]\nno_js = 2\n",
       "browser operation failed: invalid boolean in launch options ini: 2"},
      {"BooleanShowsTheValueAsGiven", "[chromium_options]\nsystem_user_path = Maybe\n",
       "browser operation failed: invalid boolean in launch options ini: Maybe"},
      {"RetryTimesInvalidDigit", "[others]\nretry_times = 3.0\n",
       "browser operation failed: invalid retry_times in launch options ini: invalid digit found in string"},
      {"RetryTimesSignAlone", "[others]\nretry_times = +\n",
       "browser operation failed: invalid retry_times in launch options ini: invalid digit found in string"},
      {"RetryTimesNegative", "[others]\nretry_times = -1\n",
       "browser operation failed: invalid retry_times in launch options ini: invalid digit found in string"},
      {"RetryTimesTooLarge", "[others]\nretry_times = 18446744073709551616\n",
       "browser operation failed: invalid retry_times in launch options ini: number too large to fit in target type"},
      {"RetryInterval", "[others]\nretry_interval = 2s\n",
       "browser operation failed: invalid retry_interval in launch options ini: invalid float literal"},
      {"BaseTimeout", "[timeouts]\nbase = 1e\n",
       "browser operation failed: invalid base timeout in launch options ini: invalid float literal"},
      {"PageLoadTimeout", "[timeouts]\npage_load = .\n",
       "browser operation failed: invalid page_load timeout in launch options ini: invalid float literal"},
      {"ScriptTimeout", "[timeouts]\nscript = 0x10\n",
       "browser operation failed: invalid script timeout in launch options ini: invalid float literal"},
      {"AutoPortWord", "[chromium_options]\nauto_port = sometimes\n",
       "browser operation failed: invalid auto_port scope in launch options ini: sometimes"},
      {"AutoPortScopeStart", "[chromium_options]\nauto_port = (x, 10)\n",
       "browser operation failed: invalid auto_port scope start in launch options ini: invalid digit found in string"},
      {"AutoPortScopeEndTooLarge", "[chromium_options]\nauto_port = (10, 70000)\n",
       "browser operation failed: invalid auto_port scope end in launch options ini: number too large to fit in "
       "target type"},
      {"AutoPortScopeEndEmpty", "[chromium_options]\nauto_port = (10,)\n",
       "browser operation failed: invalid auto_port scope end in launch options ini: cannot parse integer from empty "
       "string"},
      {"AutoPortScopeReversed", "[chromium_options]\nauto_port = (9800, 9700)\n",
       "browser operation failed: auto_port scope must satisfy 0 < start < end, got (9800, 9700)"},
      {"AutoPortScopeStartZero", "[chromium_options]\nauto_port = 0,10\n",
       "browser operation failed: auto_port scope must satisfy 0 < start < end, got (0, 10)"},
      {"LoadMode", "[chromium_options]\nload_mode = no\n",
       "browser operation failed: load mode must be one of normal/eager/none, got no"},
      {"ArgumentsUnreadable", "[chromium_options]\narguments = ['--a',\n",
       "browser operation failed: invalid arguments value in launch options ini: ", true},
      {"PrefsUnreadable", "[chromium_options]\nprefs = {'a': nope}\n",
       "browser operation failed: invalid prefs value in launch options ini: ", true},
      {"OnlyWholeWordsAreRewritten", "[chromium_options]\nprefs = {'a': Trueish}\n",
       "browser operation failed: invalid prefs value in launch options ini: ", true},
      {"UnterminatedString", "[chromium_options]\narguments = ['--a]\n",
       "browser operation failed: unterminated Python-style string in launch options ini"},
      {"BackslashAtTheEnd", "[chromium_options]\nflags = ['a\\\n",
       "browser operation failed: invalid Python-style string in launch options ini"},
      {"ArgumentsNotAList", "[chromium_options]\narguments = {'a': 1}\n",
       "browser operation failed: invalid arguments list in launch options ini: expected list"},
      {"ArgumentsItemNotAString", "[chromium_options]\narguments = ['--a', 1]\n",
       "browser operation failed: invalid arguments list in launch options ini: expected string items"},
      {"ExtensionsJsonString", "[chromium_options]\nextensions = \"/ext/one\"\n",
       "browser operation failed: invalid extensions list in launch options ini: expected list"},
      {"ExtensionsItemNull", "[chromium_options]\nextensions = [None]\n",
       "browser operation failed: invalid extensions list in launch options ini: expected string items"},
      {"PrefsNotAnObject", "[chromium_options]\nprefs = [1, 2]\n",
       "browser operation failed: invalid prefs object in launch options ini: expected object"},
      {"FlagsNumber", "[chromium_options]\nflags = 5\n",
       "browser operation failed: invalid flags in launch options ini: expected list or object"},
      {"FlagsListItem", "[chromium_options]\nflags = ['a', True]\n",
       "browser operation failed: invalid flags list in launch options ini: expected string items"},
      {"FlagsObjectArrayValue", "[chromium_options]\nflags = {'a': [1]}\n",
       "browser operation failed: invalid flags object in launch options ini: expected scalar values"},
      {"FlagsObjectObjectValue", "[chromium_options]\nflags = {'a': {}}\n",
       "browser operation failed: invalid flags object in launch options ini: expected scalar values"},
      // The first failing key in application order is the one reported.
      {"ArgumentsBeforeLoadMode", "[chromium_options]\nload_mode = slow\narguments = 5\n",
       "browser operation failed: invalid arguments list in launch options ini: expected list"},
      {"HeadlessBeforeRetryTimes", "[others]\nretry_times = x\n[chromium_options]\nheadless = maybe\n",
       "browser operation failed: invalid boolean in launch options ini: maybe"},
      {"RetryTimesBeforeTimeouts", "[timeouts]\nbase = x\n[others]\nretry_times = x\n",
       "browser operation failed: invalid retry_times in launch options ini: invalid digit found in string"},
  };
  return cases;
}

class LaunchOptionsIniErrors : public ::testing::TestWithParam<IniErrorCase> {};

TEST_P(LaunchOptionsIniErrors, GiveTheStatedText) {
  const IniErrorCase& c = GetParam();
  auto parsed = parse_launch_options_ini(c.ini);
  // Stops here so error() is never called on a successful result.
  ASSERT_FALSE(parsed);
  // Every parse failure here is a BrowserOperation error, while the file tests below expect Io for
  // read failures.
  EXPECT_EQ(parsed.error().variant(), ErrorVariant::BrowserOperation);
  if (c.prefix) {
    // The JSON reader's own wording is not pinned, so only the fixed prefix is checked, and the
    // next line checks that the reader added some text after it.
    EXPECT_TRUE(parsed.error().text().starts_with(c.text)) << parsed.error().text();
    EXPECT_GT(parsed.error().text().size(), c.text.size()) << "the reader's own text is missing";
  } else {
    EXPECT_EQ(parsed.error().text(), c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchOptionsIniErrors, ::testing::ValuesIn(ini_error_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(LaunchOptionsIniMessages, InlineMessagesFollowTheLanguage) {
  SettingsSnapshot zh;
  zh.language = "cn";
  // The override replaces the global settings until it is reset to nullopt below.
  settings::testing::override_snapshot(zh);
  // Display texts are localised when they are made, so make them under the override.
  const auto text_of = [](std::string_view ini) {
    auto r = parse_launch_options_ini(ini);
    return r ? std::string("(no error)") : r.error().text();
  };
  const std::string boolean = text_of("[chromium_options]\nheadless = y\n");
  const std::string unterminated = text_of("[chromium_options]\nflags = ['a\n");
  const std::string backslash = text_of("[chromium_options]\nflags = ['a\\\n");
  const std::string field = text_of("[others]\nretry_times = x\n");
  // Reset before the checks so that later tests see the normal settings even if an expectation
  // here fails.
  settings::testing::override_snapshot(std::nullopt);
  EXPECT_EQ(boolean, "浏览器操作失败: launch options ini 中的 boolean 无效: y");
  EXPECT_EQ(unterminated, "浏览器操作失败: launch options ini 中的 Python 风格字符串未闭合");
  EXPECT_EQ(backslash, "浏览器操作失败: launch options ini 中的 Python 风格字符串无效");
  // Unlike the three messages above, this one translates the ini phrase too, and the integer
  // parser's detail after the colon stays in English.
  EXPECT_EQ(field, "浏览器操作失败: 启动配置 ini 中的 retry_times 无效: invalid digit found in string");
}

// ---- finding and reading the file ----

class LaunchOptionsIniFile : public ::testing::Test {
 protected:
  // Each test gets a fresh directory named from the process id and steady-clock ticks, so repeated
  // or parallel runs do not collide. It is made the working directory because relative paths and
  // the no-path lookup resolve against it.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           ("tarnwick-ini-test-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  // The old working directory is restored before the temporary one is removed. The error_code
  // overload keeps a cleanup failure from throwing out of TearDown.
  void TearDown() override {
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Creates missing parent directories first. Binary mode writes the bytes exactly as given, which
  // the BOM, CRLF and non-UTF-8 tests rely on.
  static void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // Saved in SetUp and put back in TearDown.
  fs::path old_cwd_;
  fs::path dir_;
};

// from_ini accepts an absolute file path, a path relative to the working directory, or a
// directory, in which it reads config.ini.
TEST_F(LaunchOptionsIniFile, AbsoluteRelativeAndDirectoryPaths) {
  write(dir_ / "a.ini", "[chromium_options]\nheadless = true\n");
  write(dir_ / "sub" / "b.ini", "[chromium_options]\nmute = true\n");
  write(dir_ / "conf" / "config.ini", "[chromium_options]\nno_js = true\n");

  auto absolute = LaunchOptions::from_ini((dir_ / "a.ini").string());
  ASSERT_TRUE(absolute) << absolute.error().text();
  EXPECT_TRUE(absolute->headless);

  auto relative = LaunchOptions::from_ini("sub/b.ini");
  ASSERT_TRUE(relative) << relative.error().text();
  EXPECT_TRUE(relative->mute);

  auto directory = LaunchOptions::from_ini("conf");
  ASSERT_TRUE(directory) << directory.error().text();
  EXPECT_TRUE(directory->no_js);
  // The resolver shows directly which file a directory argument stands for.
  EXPECT_EQ(resolve_launch_options_ini_path(std::string_view("conf")).value(), dir_ / "conf" / "config.ini");
}

TEST_F(LaunchOptionsIniFile, WithoutAPathTheWorkingDirectoryFileComesFirst) {
  // With no qx_configs.ini in the working directory, the lookup falls back to configs.ini in the
  // resource directory.
  EXPECT_EQ(resolve_launch_options_ini_path(std::nullopt).value(), settings::resource_dir() / "configs.ini");

  // A directory of that name is not the file.
  fs::create_directories(dir_ / "qx_configs.ini");
  // Only a file with that name is taken; a directory with the same name is passed over.
  EXPECT_EQ(resolve_launch_options_ini_path(std::nullopt).value(), settings::resource_dir() / "configs.ini");
  // Removed so the write below can create a file in its place.
  fs::remove(dir_ / "qx_configs.ini");

  write(dir_ / "qx_configs.ini", "[others]\nretry_times = 7\n");
  EXPECT_EQ(resolve_launch_options_ini_path(std::nullopt).value(), dir_ / "qx_configs.ini");
  // With no argument, from_ini reads the file the resolver found, here giving retry_times 7.
  auto options = LaunchOptions::from_ini();
  ASSERT_TRUE(options) << options.error().text();
  EXPECT_EQ(options->retry_times, 7u);
}

TEST_F(LaunchOptionsIniFile, MissingFileIsAnIoError) {
  auto missing = LaunchOptions::from_ini("absent.ini");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant(), ErrorVariant::Io);
  // The text carries the system's message for a missing file.
  EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos) << missing.error().text();

  // A directory without config.ini inside.
  fs::create_directories(dir_ / "empty");
  // A directory without config.ini inside is also an Io error, not a parse error.
  auto no_config = LaunchOptions::from_ini("empty");
  ASSERT_FALSE(no_config);
  EXPECT_EQ(no_config.error().variant(), ErrorVariant::Io);
}

TEST_F(LaunchOptionsIniFile, TextThatIsNotUtf8IsAnIoError) {
  // The value holds a byte sequence that is not valid UTF-8, so reading fails as Io before any ini
  // parsing.
  write(dir_ / "latin1.ini", "[chromium_options]\nuser_agent = caf\xe9\n");
  auto r = LaunchOptions::from_ini("latin1.ini");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant(), ErrorVariant::Io);
}

TEST_F(LaunchOptionsIniFile, LeadingByteOrderMarkIsSkipped) {
  // Without skipping the BOM, the first line would not be read as a section header, and headless
  // would be ignored like any key before the first section.
  write(dir_ / "bom.ini", "\xEF\xBB\xBF[chromium_options]\r\nheadless = true\r\n");
  auto r = LaunchOptions::from_ini("bom.ini");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->headless);
}

}  // namespace
}  // namespace tarnwick
