// The command line a launch hands to the browser, for the option
// combinations the launch options document.
#include <gtest/gtest.h>

#include <algorithm>

#include "browser/browser.h"
#include "cdp/launcher.h"

namespace tarnwick {
namespace {

// Checks that build_browser_config, given LaunchOptions and the profile "/p", yields the expected
// browser config and command line. command_line renders that config through cdp::build_arguments,
// and switch_value looks up one switch in the result. DefaultOptions checks the default config
// fields and which switches appear. OptionCombinations applies each case's setter to fresh options
// and compares only the switches it lists. The last test checks that the certificate flag follows
// ignore_https_errors.
std::vector<std::string> command_line(const LaunchOptions& o) {
  return cdp::build_arguments(build_browser_config(o, "/p"));
}

// The value part of "--name=..." for the one switch of that name, or "-" for
// a switch without values, or nullopt when absent (a name twice fails).
std::optional<std::string> switch_value(const std::vector<std::string>& line, std::string_view name) {
  // Each match overwrites found, so after a duplicate has been reported the last value wins.
  std::optional<std::string> found;
  for (const std::string& a : line) {
    std::string head = "--" + std::string(name);
    // Requiring either the exact name or the name followed by "=" keeps "lang" from matching
    // "--language=x".
    if (a == head || a.starts_with(head + "=")) {
      EXPECT_FALSE(found) << "switch " << name << " written twice";
      // Only the first "=" splits the switch, so for "--a=b=c" with head "--a" (size 3) substr(4)
      // gives "b=c".
      found = a == head ? "-" : a.substr(head.size() + 1);
    }
  }
  return found;
}

TEST(BrowserConfig, DefaultOptions) {
  LaunchOptions o;
  cdp::BrowserConfig c = build_browser_config(o, "/p");
  // Default options leave the port at 0, which the command line below carries as "0".
  EXPECT_EQ(c.port, 0);
  EXPECT_FALSE(c.headless);
  EXPECT_TRUE(c.sandbox);
  EXPECT_FALSE(c.default_switches);
  auto line = command_line(o);
  struct Expect {
    std::string_view name;
    std::optional<std::string> value;
  } expected[] = {
      {"remote-debugging-port", "0"},
      {"user-data-dir", "/p"},
      {"window-size", "1280,900"},
      {"disable-extensions", "-"},
      {"disable-features", "PrivacySandboxSettings4"},
      {"no-default-browser-check", "-"},
      {"no-first-run", "-"},
      {"headless", std::nullopt},
      {"no-sandbox", std::nullopt},
      {"disable-background-networking", std::nullopt},  // only with the standard list
      {"mute-audio", std::nullopt},
  };
  // A nullopt entry asserts that the switch is absent, and streaming the name labels which switch
  // failed.
  for (const Expect& e : expected) EXPECT_EQ(switch_value(line, e.name), e.value) << e.name;
}

TEST(BrowserConfig, OptionCombinations) {
  struct Case {
    std::string what;
    // Mutates a default-constructed LaunchOptions, so each case states only what differs from the
    // defaults.
    std::function<void(LaunchOptions&)> set;
    std::vector<std::pair<std::string_view, std::optional<std::string>>> expect;
  } cases[] = {
      {"headless without sandbox",
       [](LaunchOptions& o) {
         o.headless = true;
         o.no_sandbox = true;
       },
       {{"headless", "new"}, {"hide-scrollbars", "-"}, {"mute-audio", "-"}, {"no-sandbox", "-"}, {"disable-setuid-sandbox", "-"}}},
      {"standard list merges list switches with the user's",
       [](LaunchOptions& o) {
         // Turning the default list on makes list switches share one comma-joined value with the
         // user's. Foo lands between the list's two disable-features entries.
         o.disable_default_args = false;
         o.arguments.push_back("--disable-features=Foo");
         o.arguments.push_back("--enable-features=Bar");
       },
       {{"disable-features", "PrivacySandboxSettings4,Foo,TranslateUI"},
        {"enable-features", "Bar,NetworkService,NetworkServiceInProcess"},
        {"lang", "en_US"},
        {"password-store", "basic"},
        {"enable-automation", "-"},
        {"no-first-run", "-"}}},
      {"named options beat the user's argument of the same switch",
       [](LaunchOptions& o) {
         o.arguments = {"--proxy-server=http://user:1", "--user-agent=user", "--disk-cache-dir=/user"};
         // Each named option also has a user argument for the same switch, and the named value is
         // the one expected.
         o.proxy = "http://named:2";
         o.user_agent = "named agent, with comma";
         o.cache_path = "/named";
       },
       {{"proxy-server", "http://named:2"}, {"user-agent", "named agent, with comma"}, {"disk-cache-dir", "/named"}}},
      {"the user's argument beats the launcher's defaults",
       [](LaunchOptions& o) { o.arguments = {"--window-size=800,600", "--remote-debugging-port=9555"}; },
       {{"window-size", "800,600"}, {"remote-debugging-port", "9555"}}},
      {"a later single-value argument replaces an earlier one",
       [](LaunchOptions& o) { o.arguments = {"--lang=de", "--lang=fr"}; },
       {{"lang", "fr"}}},
      {"the prepared profile is the only user-data-dir",
       [](LaunchOptions& o) { o.arguments = {"--user-data-dir=/elsewhere"}; },
       {{"user-data-dir", "/p"}}},
      {"flags of the options",
       [](LaunchOptions& o) {
         o.mute = true;
         o.no_js = true;
         o.no_imgs = true;
         o.incognito = true;
         o.local_port = 9333;
         o.width = 640;
         o.height = 480;
       },
       {{"mute-audio", "-"},
        {"disable-javascript", "-"},
        {"blink-settings", "imagesEnabled=false"},
        {"incognito", "-"},
        {"remote-debugging-port", "9333"},
        {"window-size", "640,480"}}},
      {"extensions replace disable-extensions",
       [](LaunchOptions& o) { o.extensions = {"/e1", "/e2"}; },
       {{"load-extension", "/e1,/e2"}, {"disable-extensions", std::nullopt}}},
      {"argument forms", [](LaunchOptions& o) { o.arguments = {"bare", "--a=b=c", "-"}; },
       {{"bare", "-"}, {"a", "b=c"}}},
  };
  // Fresh options for every case keep one case's settings out of the next.
  for (Case& c : cases) {
    LaunchOptions o;
    c.set(o);
    auto line = command_line(o);
    // Switches a case does not list are not checked. The message names both the case and the
    // switch.
    for (const auto& [name, value] : c.expect) EXPECT_EQ(switch_value(line, name), value) << c.what << ": " << name;
  }
}

TEST(BrowserConfig, CertificateSettingFollowsTheOption) {
  LaunchOptions o;
  // Without ignore_https_errors the config leaves certificate errors unignored.
  EXPECT_FALSE(build_browser_config(o, "/p").ignore_certificate_errors);
  o.ignore_https_errors = true;
  EXPECT_TRUE(build_browser_config(o, "/p").ignore_certificate_errors);
}

}  // namespace
}  // namespace tarnwick
