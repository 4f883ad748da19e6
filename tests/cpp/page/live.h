// One headless chromium and one local HTTP server for the whole binary, with
// short timeouts everywhere: the DevTools timeout is 5 s, page loads 5 s.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "browser/browser.h"
#include "page/page.h"
#include "page/tabs.h"
#include "session/test_server.h"

namespace tarnwick::page_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Live {
  fs::path tmp;
  std::optional<Browser> browser;
  std::unique_ptr<testing_support::TestServer> server;
  std::string launch_error;
};

// The shared browser and server (set up once by the environment).
Live& live();
const Browser& browser();
std::string url(const std::string& path);
// The settings every test runs with; `tweak` changes them until the guard goes.
SettingsSnapshot test_settings();
struct SettingsOverride {
  explicit SettingsOverride(const std::function<void(SettingsSnapshot&)>& tweak);
  ~SettingsOverride();
};

// A fresh tab for one test, closed when the test ends.
struct Tab {
  Tab();
  ~Tab();
  Page page;
};

// Polls `ok` every 20 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 3000ms);

// A path in the temporary directory with the given content.
fs::path write_temp(const std::string& name, const std::string& content);

#define REQUIRE_BROWSER() \
  if (!::tarnwick::page_test::live().browser) GTEST_FAIL() << "no browser: " << ::tarnwick::page_test::live().launch_error

}  // namespace tarnwick::page_test
