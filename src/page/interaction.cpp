// Find-then-act shortcuts: one call finds an element by locator and clicks,
// types into, reads or removes it; clicks that should end in a file upload or
// a new tab; the focused element; and page markers.
//
// The waits and the actions share one deadline: the action gets what the
// wait left of the caller's timeout, so a call never runs much past it.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cdp/domain_dom.h"
#include "element/element.h"
#include "error/interrupt.h"
#include "locator/locator.h"
#include "page/page.h"
#include "page/tabs.h"
#include "session/html/document.h"

namespace tarnwick {

using json = nlohmann::json;

namespace {


constexpr auto kBlankPoll = std::chrono::milliseconds(25);

// What remove_element removes: it always builds the locator form from the
// text it is given. The other forms (two without data, a live element, a
// static document element) have no caller yet.
struct NoTargetA {};
struct NoTargetB {};
using PageElementTarget = std::variant<LocatorInput, NoTargetA, NoTargetB, Element, DocumentElement>;

// The fixed parts of one diagnosing shortcut's diagnostics.
struct Shortcut {
  std::string_view operation;
  std::string_view element_state;
  std::string locator;
  std::uint64_t timeout_ms = 0;
};

// Elements the failed step had in hand: none when the wait for the element
// failed, the one found when the action or the read on it failed.
constexpr std::size_t kWaitFailed = 0;
constexpr std::size_t kActionFailed = 1;

TarnwickError diagnosed(const Page& page, const Shortcut& call, TarnwickError error, std::size_t matched) {
  ErrorDiagnostic d;
  d.operation = std::string(call.operation);
  d.locator = call.locator;
  // Read after the failure: the page may have moved on meanwhile.
  if (Result<std::string> url = page.url()) d.url = std::move(*url);
  d.timeout_ms = call.timeout_ms;
  d.matched_count = matched;
  d.element_state = std::string(call.element_state);
  d.failure_reason = error.text();
  return std::move(error).diagnosed(std::move(d));
}

// Waits for the element and runs `act` on it (`act` gives Result<T>);
// failures of both come diagnosed.
template <class T, class Act>
Result<T> find_then(const Page& page, const Shortcut& call, Act act) {
  Result<Element> element = page.wait_for_raw(call.locator, call.timeout_ms);
  if (!element) return fail(diagnosed(page, call, std::move(element.error()), kWaitFailed));
  Result<T> done = act(*element);
  if (!done) return fail(diagnosed(page, call, std::move(done.error()), kActionFailed));
  return done;
}

// An action's failure that says the element found is no longer there: its
// relocation found nothing or several, or only nodes that left their
// document again before the action was done.
bool element_went(const TarnwickError& e) {
  const ErrorVariant v = e.root_variant();
  return v == ErrorVariant::ElementDetached || v == ErrorVariant::ElementNotFound || v == ErrorVariant::ElementAmbiguous;
}

// find_then for an action, under the call's one deadline: an element that
// went before the action was done (a page that replaces the element or its
// document) is waited for again, as one that was not there yet would be,
// unless the action's first press or key went out: the action is never
// sent twice. At the deadline the call times out, naming the action's last
// failure.
template <class T, class Act>
Result<T> find_then_act(const Page& page, const Shortcut& call, WaitClock::time_point deadline, Act act) {
  const ActionInputs inputs;
  for (;;) {
    Result<Element> element = page.wait_for_raw(call.locator, remaining_timeout_ms(deadline));
    if (!element) return fail(diagnosed(page, call, std::move(element.error()), kWaitFailed));
    Result<T> done = act(*element);
    if (done) return done;
    if (inputs.sent() || !element_went(done.error())) {
      return fail(diagnosed(page, call, std::move(done.error()), kActionFailed));
    }
    if (deadline_passed(deadline)) {
      TarnwickError timed_out =
          TarnwickError::timeout(settings::wait_for_locator_timed_out_message(call.locator, done.error().text()));
      return fail(diagnosed(page, call, std::move(timed_out), kActionFailed));
    }
  }
}

Status as_status(Result<bool> r) {
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace

// ---- the diagnosing shortcuts ----

Status Page::click_with_timeout(std::string_view locator, std::uint64_t timeout_ms) const {
  Result<Locator> parsed = Locator::parse(locator);
  if (!parsed) return fail(std::move(parsed.error()));
  const auto deadline = deadline_after(timeout_ms);
  const Shortcut call{.operation = "click", .element_state = "not actionable", .locator = parsed->raw,
                      .timeout_ms = timeout_ms};
  Result<bool> clicked = find_then_act<bool>(*this, call, deadline, [&](const Element& element) {
    return element.click_with_timeout(remaining_timeout_ms(deadline));
  });
  return as_status(std::move(clicked));
}

Status Page::fill(std::string_view locator, std::string text) const {
  Result<std::uint64_t> timeout = implicit_wait_timeout_ms();
  if (!timeout) return fail(std::move(timeout.error()));
  return fill_with_timeout(locator, std::move(text), *timeout);
}

Status Page::fill_with_timeout(std::string_view locator, std::string text, std::uint64_t timeout_ms) const {
  Result<Locator> parsed = Locator::parse(locator);
  if (!parsed) return fail(std::move(parsed.error()));
  const auto deadline = deadline_after(timeout_ms);
  const Shortcut call{.operation = "fill", .element_state = "not editable", .locator = parsed->raw,
                      .timeout_ms = timeout_ms};
  Result<bool> filled = find_then_act<bool>(*this, call, deadline, [&](const Element& element) -> Result<bool> {
    Status typed = element.input_with_options_and_timeout(ActionsInput(text), false, false,
                                                          remaining_timeout_ms(deadline));
    if (!typed) return fail(std::move(typed.error()));
    return true;
  });
  return as_status(std::move(filled));
}

Result<std::optional<std::string>> Page::text(std::string_view locator) const {
  Result<Locator> parsed = Locator::parse(locator);
  if (!parsed) return fail(std::move(parsed.error()));
  Result<std::uint64_t> timeout = implicit_wait_timeout_ms();
  if (!timeout) return fail(std::move(timeout.error()));
  const Shortcut call{.operation = "text", .element_state = "text unavailable", .locator = parsed->raw,
                      .timeout_ms = *timeout};
  return find_then<std::optional<std::string>>(*this, call, [](const Element& element) { return element.text(); });
}

Result<std::optional<std::string>> Page::attr(std::string_view locator, std::string_view name) const {
  Result<Locator> parsed = Locator::parse(locator);
  if (!parsed) return fail(std::move(parsed.error()));
  Result<std::uint64_t> timeout = implicit_wait_timeout_ms();
  if (!timeout) return fail(std::move(timeout.error()));
  const Shortcut call{.operation = "attr", .element_state = "attribute unavailable", .locator = parsed->raw,
                      .timeout_ms = *timeout};
  return find_then<std::optional<std::string>>(*this, call,
                                               [&](const Element& element) { return element.attr(name); });
}

// ---- removal ----

Result<bool> Page::remove_element(std::string_view locator) const {
  PageElementTarget target{LocatorInput(std::string(locator))};
  Result<Locator> parsed = Locator::from_input(std::get<LocatorInput>(std::move(target)));
  if (!parsed) return fail(std::move(parsed.error()));
  Result<Element> element = find(parsed->raw);
  if (!element) {
    if (element.error().root_variant() == ErrorVariant::ElementNotFound) return false;
    return fail(std::move(element.error()));
  }
  // In the lookup world, through the element's interfaces: a form's control
  // named remove would stand in for the method, a page's own
  // Element.prototype.remove for the browser's. True only once the element
  // has left its document.
  Result<json> removed = element->run_world_js("invoke(this, 'remove'); return !read(this, 'isConnected');");
  if (!removed) return fail(std::move(removed.error()));
  return removed->is_boolean() && removed->get<bool>();
}

// ---- uploads ----

Result<bool> Page::click_to_upload(std::string_view locator, std::vector<std::string> files,
                                   std::optional<std::uint64_t> timeout_ms, bool by_js) const {
  std::uint64_t timeout = 0;
  if (timeout_ms) {
    timeout = *timeout_ms;
  } else {
    Result<std::uint64_t> implicit = implicit_wait_timeout_ms();
    if (!implicit) return fail(std::move(implicit.error()));
    timeout = *implicit;
  }
  UploadTracker tracker = upload_tracker();
  Result<std::uint64_t> request = tracker.set_files_as_request(UploadFilesInput(std::move(files)));
  if (!request) return fail(std::move(request.error()));

  auto clicked_and_inputted = [&]() -> Result<bool> {
    Result<Locator> parsed = Locator::parse(locator);
    if (!parsed) return fail(std::move(parsed.error()));
    Result<Element> element = wait_for_raw(parsed->raw, timeout);
    if (!element) return fail(std::move(element.error()));
    Result<bool> clicked = element->click_with_options(by_js, timeout, true);
    if (!clicked) return fail(std::move(clicked.error()));
    return wait_for_upload_paths_inputted(timeout);
  };
  Result<bool> inputted = clicked_and_inputted();
  if (inputted && *inputted) return true;
  // Left queued, the files would go to the next chooser the page opens,
  // whatever opened it.
  Status withdrawn = tracker.withdraw(*request);
  if (!inputted) return inputted;
  if (!withdrawn) return fail(std::move(withdrawn.error()));
  return false;
}

Result<bool> Page::wait_for_upload_paths_inputted(std::uint64_t timeout_ms) const {
  return upload_tracker().wait_until_inputted(timeout_ms);
}

// ---- new tabs ----

namespace {

struct ClaimTabsCommand {
  std::string opener;
  using Output = std::shared_ptr<void>;
  cdp::Task<Result<std::shared_ptr<void>>> send(const cdp::Browser& b) && {
    return b.claim_tabs_opened_by(std::move(opener));
  }
};

struct EndClaimCommand {
  std::shared_ptr<void> claim;
  using Output = void;
  cdp::Task<Status> send(const cdp::Browser& b) && { return ended(b.end_claim(std::move(claim))); }
  static cdp::Task<Status> ended(cdp::Task<void> end) {
    co_await std::move(end);
    co_return Status{};
  }
};

// A tab as the browser announced it.
struct TabInfoCommand {
  std::string target_id;
  using Output = std::optional<cdp::target::TargetInfo>;
  cdp::Task<Result<std::optional<cdp::target::TargetInfo>>> send(const cdp::Browser& b) && {
    return ready(b.target(target_id));
  }
  static cdp::Task<Result<std::optional<cdp::target::TargetInfo>>> ready(std::optional<cdp::target::TargetInfo> t) {
    co_return t;
  }
};

// The first tab, in the order the browser announced them, that `opener`
// opened and `known` does not list (none yet: nullopt).
struct FirstTabOpenedByCommand {
  std::vector<std::string> known;
  std::string opener;
  using Output = std::optional<cdp::target::TargetInfo>;
  cdp::Task<Result<std::optional<cdp::target::TargetInfo>>> send(const cdp::Browser& b) && {
    std::optional<cdp::target::TargetInfo> first;
    for (cdp::target::TargetInfo& t : b.targets()) {
      if (t.type == "page" && t.opener_id == opener && std::find(known.begin(), known.end(), t.target_id) == known.end()) {
        first = std::move(t);
        break;
      }
    }
    return TabInfoCommand::ready(std::move(first));
  }
};

bool shows_dialog(const Page& page) {
  Result<bool> open = page.has_alert();
  return open && *open;
}

// Waits for a tab that a click opened to leave its first blank document and
// load, until the deadline, or until its page shows a dialog: a dialog that
// the page opens as it loads holds the load (an inline script's alert holds
// the parser), and only the caller can answer it. A tab still on the blank
// document at the deadline, its document on its way, comes back as a new
// tab from new_page(url) does then (cdp::Page::hold_until_first_document).
Status settle_opened_tab(const Page& page, WaitClock::time_point deadline, std::uint64_t timeout_ms,
                         std::string_view requested_url) {
  for (;;) {
    if (shows_dialog(page)) return {};
    Result<std::string> url = page.url();
    if (!url) return fail(std::move(url.error()));
    if (*url != "about:blank") break;
    if (WaitClock::now() >= deadline) {
      const cdp::Page& client = page.client_page();
      (void)client.hold_until_first_document(client.main_loader_id(), requested_url.empty() ? *url : requested_url);
      if (settings::snapshot().raise_on_wait_timeout) {
        return fail(settings::timeout_error("Page::wait_for_doc_loaded()", timeout_ms));
      }
      return {};
    }
    // The URL is kept from events: a closed tab would go on showing it.
    if (std::optional<TarnwickError> gone = tab_gone_error(page.client_page())) return fail(std::move(*gone));
    if (!interrupt::sleep_for(kBlankPoll)) return fail(interrupt::interrupted_error());
  }
  const std::string ready_state = cdp::dom::dom_expression("return read(document, 'readyState');");
  for (;;) {
    if (shows_dialog(page)) return {};
    // Under a dialog the read fails at once; any failure is "not yet".
    Result<json> state =
        page.evaluate_in_lookup_world(ready_state, std::max<std::uint64_t>(remaining_timeout_ms(deadline), 50));
    if (state && *state == "complete") return {};
    if (std::optional<TarnwickError> gone = tab_gone_error(page.client_page())) return fail(std::move(*gone));
    if (WaitClock::now() >= deadline) {
      if (settings::snapshot().raise_on_wait_timeout) {
        return fail(settings::timeout_error("Page::wait_for_doc_loaded()", timeout_ms));
      }
      return {};
    }
    if (!interrupt::sleep_for(std::min<WaitClock::duration>(kBlankPoll, deadline - WaitClock::now()))) {
      return fail(interrupt::interrupted_error());
    }
  }
}

}  // namespace

Result<Page> Page::click_for_new_tab(std::string_view locator, std::optional<std::uint64_t> timeout_ms,
                                     bool by_js) const {
  Result<Browser> browser = browser_backed_ref("click_for_new_tab");
  if (!browser) return fail(std::move(browser.error()));
  Result<TimeoutConfig> timeouts = browser->timeouts();
  if (!timeouts) return fail(std::move(timeouts.error()));
  const std::uint64_t timeout = timeout_ms.value_or(timeouts->base);

  // A click in a background tab may not open anything.
  if (Status shown = browser->activate_tab(target_id()); !shown) return fail(std::move(shown.error()));
  Result<Locator> parsed = Locator::parse(locator);
  if (!parsed) return fail(std::move(parsed.error()));
  Result<Element> element = wait_for_raw(parsed->raw, timeout);
  if (!element) return fail(std::move(element.error()));
  Result<std::vector<std::string>> before = browser->tab_ids();
  if (!before) return fail(std::move(before.error()));
  // Claimed before the click: a tab this one opens is set up before its page
  // runs (its dialog known) instead of being attached after its scripts ran.
  // The claim ends with this call; the browser lets the tab run as soon as
  // its set-up is sent, which a window.open() in the click's handler waits
  // for, so the click below does not wait on us.
  Result<std::shared_ptr<void>> claim =
      browser->execute_command_blocking(ClaimTabsCommand{target_id()}, "Page::click_for_new_tab()");
  if (!claim) return fail(std::move(claim.error()));
  // Whether the click reports itself done does not matter: the new tab does.
  Result<bool> clicked = element->click_with_options(by_js, timeout, true);
  if (!clicked) return fail(std::move(clicked.error()));

  // One deadline for the rest: finding the tab, its page and its load.
  const auto deadline = deadline_after(timeout);
  // A tab that another tab opened meanwhile (another thread's click) is
  // passed over; of several that this tab opened, the first is taken.
  std::vector<std::string> known = std::move(*before);
  Result<std::optional<std::string>> opened;
  std::string requested_url;
  for (;;) {
    opened = wait_for_new_tab_from(*browser, known, target_id(), remaining_timeout_ms(deadline), &client_page_);
    if (!opened) return fail(std::move(opened.error()));
    if (!*opened) return fail(TarnwickError::page_operation(settings::no_new_tab_message()));
    Result<std::optional<cdp::target::TargetInfo>> first = browser->execute_command_blocking(
        FirstTabOpenedByCommand{known, target_id()}, "Page::click_for_new_tab()");
    if (!first) return fail(std::move(first.error()));
    if (*first) {
      opened = std::optional<std::string>((*first)->target_id);
      requested_url = (*first)->url;
      break;
    }
    // A tab whose opener is not known (the browser did not say) is taken as
    // it was found; one another tab opened is passed over.
    Result<std::optional<cdp::target::TargetInfo>> info =
        browser->execute_command_blocking(TabInfoCommand{**opened}, "Page::click_for_new_tab()");
    if (!info) return fail(std::move(info.error()));
    if (!*info || !(*info)->opener_id) break;
    known.push_back(**opened);
  }
  Result<Page> page = wait_for_page(*browser, **opened, remaining_timeout_ms(deadline));
  // The claim's window ends here: from now on nothing of the browser waits
  // on this process (a process stopped or killed then holds no page).
  (void)browser->execute_command_blocking(EndClaimCommand{std::move(*claim)}, "Page::click_for_new_tab()");
  if (!page) {
    // The caller gets no page that could close the tab.
    (void)close_target(*browser, **opened);
    // A tab that went before its page was built (it closed itself, or its
    // URL turned into a download) is one the click opened and lost.
    const TarnwickError& e = page.error();
    if (e.root_variant() == ErrorVariant::BrowserOperation &&
        e.detail().find("Requested value not found.") != std::string::npos) {
      return fail(TarnwickError::page_operation(settings::tab_closed_message()));
    }
    return fail(std::move(page.error()));
  }
  if (Status settled = settle_opened_tab(*page, deadline, timeout, requested_url); !settled) {
    // The caller gets no page here either.
    (void)close_target(*browser, **opened);
    return fail(std::move(settled.error()));
  }
  return page;
}

// ---- the active element and page markers ----

Result<std::optional<Element>> Page::active_element() const {
  const std::string marker = next_page_marker();
  Result<std::string> attribute = json_string(kPageMarkerAttribute);
  if (!attribute) return fail(std::move(attribute.error()));
  Result<std::string> value = json_string(marker);
  if (!value) return fail(std::move(value.error()));
  Result<json> marked = evaluate_in_lookup_world(cdp::dom::dom_expression(fmt::format(
      "const active = read(document, 'activeElement'); if (!active) return null; "
      "invoke(active, 'setAttribute', {}, {}); return true;",
      *attribute, *value)));
  if (!marked) return fail(std::move(marked.error()));
  if (marked->is_null()) return std::optional<Element>();

  Result<Element> found = find(fmt::format("css:[{}=\"{}\"]", kPageMarkerAttribute, marker));
  // The marker goes whatever the lookup gave: a failed lookup must not leave
  // it in the page.
  Status cleared = clear_page_markers({marker});
  if (!found) return fail(std::move(found.error()));
  if (!cleared) return fail(std::move(cleared.error()));
  return std::optional<Element>(std::move(*found));
}

Status Page::clear_page_markers(const std::vector<std::string>& markers) const {
  if (markers.empty()) return {};
  std::string encoded;
  try {
    encoded = json(markers).dump();
  } catch (const json::exception& e) {
    return fail(TarnwickError::serialization(e.what()));
  }
  Result<std::string> attribute = json_string(kPageMarkerAttribute);
  if (!attribute) return fail(std::move(attribute.error()));
  Result<json> done = evaluate_in_lookup_world(cdp::dom::dom_expression(fmt::format(
      "const attr = {}; const markers = {}; for (const marker of markers) {{ "
      "const element = invoke(document, 'querySelector', `[${{attr}}=\"${{marker}}\"]`); "
      "if (element) invoke(element, 'removeAttribute', attr); }} return true;",
      *attribute, encoded)));
  if (!done) return fail(std::move(done.error()));
  return {};
}

}  // namespace tarnwick
