// The Browser class: launch (39 keywords on top of the defaults or a
// launch-configuration file), connect, attach, new_page and close.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "binding/define.h"
#include "binding/members.h"
#include "browser/browser.h"
#include "page/tabs.h"
#include "settings/settings.h"

namespace tarnwick::binding {

namespace {

using Path = std::filesystem::path;
using Scope = std::pair<std::uint16_t, std::uint16_t>;
template <class T>
using Opt = std::optional<T>;

// The text is parsed into the parameter list that `Args` matches calls against. LaunchArgs reads
// values by position, 0 for browser_path through 38 for source_ini_path, so adding, removing or
// moving a keyword here needs the same change in LaunchArgs's constructor, or values land in the
// wrong fields. Every default is None, which the `Opt` reads turn into "not given".
constexpr Text kLaunchSignature =
    "launch(browser_path=None, headless=None, incognito=None, proxy=None, user_agent=None, download_path=None, "
    "user_data_path=None, no_js=None, download_file_exists=None, load_mode=None, retry_times=None, "
    "retry_interval_millis=None, remote_debugging_port=None, address=None, ws_address=None, width=None, height=None, "
    "no_sandbox=None, args=None, ignore_https_errors=None, extensions=None, disable_default_args=None, mute=None, "
    "no_imgs=None, tmp_path=None, cache_path=None, auto_port=None, auto_port_scope=None, existing_only=None, "
    "system_user_path=None, new_env=None, base_timeout_secs=None, page_load_timeout_secs=None, "
    "script_timeout_secs=None, prefs=None, prefs_to_remove=None, clear_file_flags=None, flags=None, "
    "source_ini_path=None)";

// Every keyword, converted in parameter order before anything is applied.
struct LaunchArgs {
  Opt<Path> browser_path;
  Opt<bool> headless, incognito;
  Opt<std::string> proxy, user_agent;
  Opt<Path> download_path, user_data_path;
  Opt<bool> no_js;
  Opt<std::string> download_file_exists, load_mode;
  Opt<std::size_t> retry_times;
  Opt<std::uint64_t> retry_interval_millis;
  Opt<std::uint16_t> remote_debugging_port;
  Opt<std::string> address, ws_address;
  Opt<std::uint32_t> width, height;
  Opt<bool> no_sandbox;
  Opt<std::vector<std::string>> args;
  Opt<bool> ignore_https_errors;
  Opt<std::vector<std::string>> extensions;
  Opt<bool> disable_default_args, mute, no_imgs;
  Opt<Path> tmp_path, cache_path;
  Opt<bool> auto_port;
  // Two 16-bit values, handed as one optional to auto_port_with_scope.
  Opt<Scope> auto_port_scope;
  Opt<bool> existing_only, system_user_path, new_env;
  Opt<double> base_timeout_secs, page_load_timeout_secs, script_timeout_secs;
  PyObject* prefs = nullptr;  // borrowed; None counts as not given
  Opt<std::vector<std::string>> prefs_to_remove;
  Opt<bool> clear_file_flags;
  Opt<std::vector<std::string>> flags;
  Opt<std::string> source_ini_path;

  // `i` is the position in kLaunchSignature and goes up by one per field. Any conversion error or
  // ValueError raised here leaves no options built at all.
  explicit LaunchArgs(const Args& a) {
    std::size_t i = 0;
    browser_path = a.get<Opt<Path>>(i++);
    headless = a.get<Opt<bool>>(i++);
    incognito = a.get<Opt<bool>>(i++);
    proxy = a.get<Opt<std::string>>(i++);
    user_agent = a.get<Opt<std::string>>(i++);
    download_path = a.get<Opt<Path>>(i++);
    user_data_path = a.get<Opt<Path>>(i++);
    no_js = a.get<Opt<bool>>(i++);
    download_file_exists = a.get<Opt<std::string>>(i++);
    load_mode = a.get<Opt<std::string>>(i++);
    retry_times = a.get<Opt<std::size_t>>(i++);
    retry_interval_millis = a.get<Opt<std::uint64_t>>(i++);
    remote_debugging_port = a.get<Opt<std::uint16_t>>(i++);
    address = a.get<Opt<std::string>>(i++);
    ws_address = a.get<Opt<std::string>>(i++);
    width = a.get<Opt<std::uint32_t>>(i++);
    height = a.get<Opt<std::uint32_t>>(i++);
    no_sandbox = a.get<Opt<bool>>(i++);
    args = a.get<Opt<std::vector<std::string>>>(i++);
    // Only args, extensions and source_ini_path (and new_page's url below) go through
    // refuse_embedded_null; the other strings go on as converted.
    if (args) refuse_embedded_null(*args);
    ignore_https_errors = a.get<Opt<bool>>(i++);
    extensions = a.get<Opt<std::vector<std::string>>>(i++);
    if (extensions) refuse_embedded_null(*extensions);
    disable_default_args = a.get<Opt<bool>>(i++);
    mute = a.get<Opt<bool>>(i++);
    no_imgs = a.get<Opt<bool>>(i++);
    tmp_path = a.get<Opt<Path>>(i++);
    cache_path = a.get<Opt<Path>>(i++);
    auto_port = a.get<Opt<bool>>(i++);
    auto_port_scope = a.get<Opt<Scope>>(i++);
    existing_only = a.get<Opt<bool>>(i++);
    system_user_path = a.get<Opt<bool>>(i++);
    new_env = a.get<Opt<bool>>(i++);
    // Each timeout passes through timeout_secs, so a bad value raises here, before any option is
    // set.
    base_timeout_secs = timeout_secs(a, i++, "base_timeout_secs");
    page_load_timeout_secs = timeout_secs(a, i++, "page_load_timeout_secs");
    script_timeout_secs = timeout_secs(a, i++, "script_timeout_secs");
    // Kept as the raw object because it can be any JSON-able Python value; prefs_from converts it
    // later, and only when it is not None.
    prefs = a.raw(i++);
    if (prefs == Py_None) prefs = nullptr;
    prefs_to_remove = a.get<Opt<std::vector<std::string>>>(i++);
    clear_file_flags = a.get<Opt<bool>>(i++);
    flags = a.get<Opt<std::vector<std::string>>>(i++);
    source_ini_path = a.get<Opt<std::string>>(i++);
    if (source_ini_path) refuse_embedded_null(*source_ini_path);
  }

  // NaN, a negative or an infinite count of seconds has no meaning as a
  // timeout; the core would read each as 0 ms.
  static Opt<double> timeout_secs(const Args& a, std::size_t i, std::string_view name) {
    // For example, -1.5 fails `>= 0.0`, and NaN and infinity fail `isfinite`, so all three raise
    // ValueError; 0.0 and 2.5 pass unchanged.
    Opt<double> secs = a.get<Opt<double>>(i);
    if (secs && !(std::isfinite(*secs) && *secs >= 0.0)) {
      raise(PyExc_ValueError, settings::invalid_timeout_seconds_message(name, *secs));
    }
    return secs;
  }
};

// Assigns only when the keyword was given, so a value from the ini file or the defaults survives
// an omitted keyword. The assignment may convert U into T.
template <class T, class U>
void set_if(T& member, const Opt<U>& given) {
  if (given) member = *given;
}

// Turns a failed Status from an option setter into a Python exception. This stops build_options
// partway, and the half-built options are discarded.
void raise_if(const Status& st) {
  if (!st) raise_error(st.error());
}

// The object's JSON form through Python's own json.dumps (its exceptions
// pass through), read back as an object of preferences.
LaunchPrefs prefs_from(PyObject* obj) {
  Ref json_module = Ref::steal(PyImport_ImportModule("json"));
  // json.dumps sees the object exactly as Python does, so any value it can serialize is accepted.
  Ref dumped = Ref::steal(PyObject_CallMethod(json_module.get(), "dumps", "O", obj));
  std::string text = From<std::string>::convert(dumped.get());
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    raise(PyExc_ValueError, std::string("invalid prefs: ") + e.what());
  }
  // A non-object fails here. For example, prefs=[1, 2] dumps to "[1, 2]", which parses as an array
  // and raises "invalid prefs: expected a JSON object, got array".
  if (!parsed.is_object()) {
    raise(PyExc_ValueError, std::string("invalid prefs: expected a JSON object, got ") + parsed.type_name());
  }
  LaunchPrefs prefs;
  // Each top-level key becomes one preference; nested values stay as JSON.
  for (auto& [key, value] : parsed.items()) prefs.emplace(key, std::move(value));
  return prefs;
}

LaunchOptions build_options(const LaunchArgs& k) {
  LaunchOptions o;
  // The ini file gives the base, and every keyword below overrides it. Reading it touches the
  // disk, so it runs without the interpreter lock. Without a file the base is a default
  // LaunchOptions.
  if (k.source_ini_path) {
    Result<LaunchOptions> from_file = without_gil([&] { return LaunchOptions::from_ini(*k.source_ini_path); });
    if (!from_file) raise_error(from_file.error());
    o = std::move(*from_file);
  }
  set_if(o.browser_path, k.browser_path);
  set_if(o.headless, k.headless);
  set_if(o.incognito, k.incognito);
  set_if(o.proxy, k.proxy);
  set_if(o.user_agent, k.user_agent);
  set_if(o.download_path, k.download_path);
  set_if(o.no_js, k.no_js);
  // These two strings are interpreted by the options object; a value it does not recognize comes
  // back as a failed Status and is raised.
  if (k.download_file_exists) raise_if(o.when_download_file_exists(*k.download_file_exists));
  if (k.load_mode) raise_if(o.set_load_mode(*k.load_mode));
  set_if(o.retry_times, k.retry_times);
  set_if(o.retry_interval_millis, k.retry_interval_millis);
  if (k.base_timeout_secs) o.timeouts.base = timeout_secs_to_millis(*k.base_timeout_secs);
  if (k.page_load_timeout_secs) o.timeouts.page_load = timeout_secs_to_millis(*k.page_load_timeout_secs);
  if (k.script_timeout_secs) o.timeouts.script = timeout_secs_to_millis(*k.script_timeout_secs);
  set_if(o.width, k.width);
  set_if(o.height, k.height);
  set_if(o.no_sandbox, k.no_sandbox);
  set_if(o.arguments, k.args);
  set_if(o.ignore_https_errors, k.ignore_https_errors);
  // Copied with assign, which builds each element of o.extensions from a string.
  if (k.extensions) o.extensions.assign(k.extensions->begin(), k.extensions->end());
  set_if(o.disable_default_args, k.disable_default_args);
  set_if(o.mute, k.mute);
  set_if(o.no_imgs, k.no_imgs);
  set_if(o.tmp_path, k.tmp_path);
  set_if(o.cache_path, k.cache_path);
  set_if(o.existing_only, k.existing_only);
  if (k.system_user_path) o.use_system_user_path(*k.system_user_path);
  // After the system profile, so that an explicit profile wins.
  if (k.user_data_path) o.set_user_data_path(*k.user_data_path);
  set_if(o.new_env, k.new_env);
  if (k.remote_debugging_port) o.set_local_port(*k.remote_debugging_port);
  // Both keywords go through set_address, so when both are given, ws_address (applied second)
  // wins.
  if (k.address) o.set_address(*k.address);
  if (k.ws_address) o.set_address(*k.ws_address);
  // A scope given without auto_port turns the automatic port on, through value_or(true).
  // auto_port=False with a scope passes false together with the scope.
  if (k.auto_port || k.auto_port_scope) {
    raise_if(o.auto_port_with_scope(k.auto_port.value_or(true), k.auto_port_scope));
  }
  // This replaces any prefs from the ini file rather than merging with them.
  if (k.prefs) o.prefs = prefs_from(k.prefs);
  set_if(o.prefs_to_remove, k.prefs_to_remove);
  set_if(o.clear_file_flags, k.clear_file_flags);
  set_if(o.flags, k.flags);
  return o;
}

// Options are built while the lock is held, because conversion, prefs_from and the error raising
// all need Python. Only the launch itself runs without the lock.
Result<Browser> launch(const Args& a) {
  LaunchOptions options = build_options(LaunchArgs(a));
  // Starting a browser waits up to the browser-connect timeout: other
  // Python threads run meanwhile.
  return without_gil([&] { return Browser::launch(std::move(options)); });
}

// The same body serves both `connect` and `attach`. The URL is read under the lock before it is
// released.
Result<Browser> connect(const Args& a) {
  std::string url = a.get<std::string>("debugger_url");
  return without_gil([&] { return Browser::connect(url); });
}

// Opening the tab waits for its first load.
Result<Page> new_page(Browser& browser, const Args& a) {
  // An omitted url or None gives an empty optional to the core's new_page.
  auto url = a.get<std::optional<std::string>>("url");
  if (url) refuse_embedded_null(*url);
  return without_gil([&] { return tarnwick::new_page(browser, std::move(url)); });
}

// The lambda runs without the interpreter lock, so it works on a copy made while the lock is still
// held.
Status close(Browser& browser) {
  Browser held = browser;  // the core works on its own handle
  return without_gil([&] { return held.close(); });
}

}  // namespace

// add_to makes this the class that Browser results are wrapped in, so launch, connect and attach
// return instances of it. Browser has no constructor, so Python code cannot call the class
// directly.
void add_browser_class(PyObject* module) {
  Class<Browser>("Browser")
      .static_method<kLaunchSignature, launch>()
      .static_method<"connect(debugger_url)", connect>()
      .static_method<"attach(debugger_url)", connect>()
      .method<"new_page($self, url=None)", new_page>()
      .method<"close($self)", close>()
      .add_to(module);
}

}  // namespace tarnwick::binding
