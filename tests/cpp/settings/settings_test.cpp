#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "element_list/elements_one_config.h"
#include "settings/settings.h"
#include "settings/text.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Switches the message language for one test.
class Language {
 public:
  explicit Language(std::optional<std::string> lang) {
    SettingsSnapshot s;
    s.language = std::move(lang);
    settings::testing::override_snapshot(s);
  }
  ~Language() { settings::testing::override_snapshot(std::nullopt); }
};

TEST(Settings, DefaultsAreEnglishAndThirtySeconds) {
  SettingsSnapshot s = settings::snapshot();
  EXPECT_FALSE(s.language);
  EXPECT_EQ(s.suffixes_list_path, settings::default_suffixes_list_path());
  EXPECT_EQ(settings::default_suffixes_list_path().filename(), "suffixes.dat");
  EXPECT_TRUE(s.cache_page_objects);
  EXPECT_FALSE(s.raise_on_wait_timeout);
  EXPECT_FALSE(s.element_config_flag);
  EXPECT_FALSE(s.alert_auto_accept);
  EXPECT_EQ(settings::cdp_timeout_duration(), 30s);
  EXPECT_EQ(settings::browser_connect_timeout_duration(), 30s);
  EXPECT_EQ(settings::timeout_duration_millis(settings::cdp_timeout_duration()), 30000u);
  EXPECT_EQ(settings::no_new_tab_message(), "failed to wait for new tab");
}

TEST(Settings, LanguageNormalisation) {
  struct Case {
    const char* input;
    std::optional<std::string_view> code;
  } cases[] = {
      {"  ZH_CN  ", "zh_cn"}, {"Cn", "zh_cn"}, {"\u3000cn\u00a0", "zh_cn"}, {"EN", "en"},
      {"zh-cn", std::nullopt}, {"zh", std::nullopt}, {"chinese", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::normalize_language_code(c.input), c.code) << c.input;

  struct Choice {
    std::optional<std::string> language;
    bool chinese;
  } choices[] = {{"  ZH_CN ", true}, {"Cn", true}, {"zh-cn", false}, {"EN", false}, {std::nullopt, false}};
  for (const auto& c : choices) {
    Language lang(c.language);
    EXPECT_EQ(settings::localized_message("en", "zh"), c.chinese ? "zh" : "en");
  }
}

TEST(Settings, SecondsToDuration) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (double v : {nan, inf, -inf, 0.0, -0.0, -5.0, 1e-10}) {
    EXPECT_EQ(settings::seconds_to_duration(v), settings::Duration::zero()) << v;
  }
  EXPECT_EQ(settings::seconds_to_duration(1.5), 1500ms);
  EXPECT_EQ(settings::seconds_to_duration(30.0), 30s);
  EXPECT_EQ(settings::seconds_to_duration(1e300), settings::Duration::max());
  EXPECT_EQ(settings::timeout_duration_millis(1s + 999999ns), 1000u);
}

TEST(Settings, TimeoutErrorInBothLanguages) {
  TarnwickError e = settings::timeout_error("Page::refresh()", 30000);
  EXPECT_EQ(e.variant(), ErrorVariant::Timeout);
  EXPECT_EQ(e.detail(), "Page::refresh() timed out after 30000 ms");
  EXPECT_EQ(e.text(), "timeout waiting for locator: Page::refresh() timed out after 30000 ms");
  Language zh("zh_cn");
  EXPECT_EQ(settings::timeout_error("x", 5).text(), "等待超时: x 等待超时（5 ms）");
}

TEST(Settings, DetailJoining) {
  EXPECT_EQ(settings::localized_error_with_detail("msg", "消息", "   "), "msg");
  EXPECT_EQ(settings::localized_error_with_detail("msg", "消息", " a "), "msg:  a ");
  EXPECT_EQ(settings::invalid_url_message("x"), "invalid url `x`, maybe add `http://`?");
  EXPECT_EQ(settings::invalid_url_message("x", "  "), "invalid url `x`, maybe add `http://`?");
  EXPECT_EQ(settings::invalid_url_message("x", " word "), "invalid url `x`, maybe add `http://`?: word");
  EXPECT_EQ(settings::invalid_file_url_message("f", "\tbad\n"), "invalid file url: f: bad");
}

TEST(Settings, FillWordsFollowTheLanguage) {
  const settings::Word listener{"listener", "监听器"};
  EXPECT_EQ(settings::component_not_running_with_error_message(listener, "boom"), "listener is not running: boom");
  EXPECT_EQ(settings::value_did_not_return_message("document.readyState", {"a string", "字符串"}, "1"),
            "document.readyState did not return a string: 1");
  EXPECT_EQ(settings::session_cert_read_failed_message("key", "/k.pem", "gone"), "failed to read key /k.pem: gone");
  EXPECT_EQ(settings::zoom_factor_must_be_positive_message(-1.5), "zoom factor must be a positive finite number: -1.5");
  EXPECT_EQ(settings::zoom_factor_must_be_positive_message(0.0), "zoom factor must be a positive finite number: 0");
  EXPECT_EQ(settings::zoom_factor_must_be_positive_message(std::nan("")),
            "zoom factor must be a positive finite number: NaN");
  EXPECT_EQ(settings::xpath_segment_not_found_message("div", 3), "xpath segment `div[3]` not found");

  Language zh("cn");
  EXPECT_EQ(settings::component_state_lock_poisoned_message({"page cache", "页面缓存"}), "页面缓存锁已损坏");
  EXPECT_EQ(settings::component_not_running_message(listener), "监听器未在运行");
  EXPECT_EQ(settings::session_cert_read_failed_message("key", "/k.pem", "gone"), "读取 session 密钥 /k.pem 失败: gone");
  EXPECT_EQ(settings::session_cert_read_failed_message("cert", "/c.pem", "e"), "读取 session 证书 /c.pem 失败: e");
  EXPECT_EQ(settings::session_cert_read_failed_message("pem", "/c.pem", "e"), "读取 session pem /c.pem 失败: e");
  EXPECT_EQ(settings::invalid_url_message("x", " w "), "无效的 url `x`，也许要加上 `http://`？: w");
  EXPECT_EQ(settings::wait_for_locator_timed_out_message("#a", "e"), "等待元素超时: #a（e）");
}

TEST(Settings, UnicodeTrim) {
  EXPECT_EQ(text::trim("\u00a0\u2003 a b\u3000\n"), "a b");
  EXPECT_EQ(text::trim("\xff x \xff"), "\xff x \xff");  // invalid bytes are not space
  EXPECT_EQ(text::trim(" \t "), "");
}

TEST(ElementsOneConfig, StartsEmptyAndCopies) {
  auto config = ElementsOneConfig::create();
  ElementsOneConfigData d = config->get();
  EXPECT_FALSE(d.config_text);
  EXPECT_FALSE(d.config_flag);
  EXPECT_FALSE(d.settings_flag);

  SettingsSnapshot s;
  s.element_config_flag = true;
  settings::testing::override_snapshot(s);
  auto flagged = ElementsOneConfig::create();
  settings::testing::override_snapshot(std::nullopt);
  EXPECT_TRUE(flagged->get().settings_flag);
  auto copy = ElementsOneConfig::copy_of(*flagged);
  EXPECT_NE(copy, flagged);
  EXPECT_TRUE(copy->get().settings_flag);
}

}  // namespace
}  // namespace tarnwick
