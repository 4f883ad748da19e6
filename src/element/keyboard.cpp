// The element's keyboard: typing text, pressing keys, clearing and focusing.
//
// Text goes in as the browser's inserted text, one command per run of text:
// it is fast and types any character. Inserted text never submits a form,
// though, and a line break inserted into a single-line input becomes a
// space, so wherever typing means pressing Enter the text is cut and the
// Enter key is pressed between the pieces.
//
// Before anything is typed the element is made ready the way a person would
// find it: in view, laid out, shown, enabled, still, in the viewport, not
// covered; then focused, and the focus checked to have landed on something
// that takes text. Focusing an element that cannot take focus leaves the
// focus where it was, and the keys would land in that other field. Each of
// these steps finds a node that the page replaced meanwhile no longer
// connected, and the typing starts again on the copy (element.h
// steps_check_connection); once the first key or text went out, never.
#include <algorithm>
#include <chrono>
#include <thread>
#include <variant>

#include "cdp/domain_dom.h"
#include "element/element.h"
#include "error/interrupt.h"
#include "settings/text.h"
#include "tab/script.h"
#include "cdp/json_text.h"

namespace tarnwick {

using json = nlohmann::json;

namespace {

namespace keyboard = cdp::keyboard;

constexpr std::uint64_t kDefaultClearTimeoutMs = 1500;
constexpr auto kReadinessPoll = std::chrono::milliseconds(10);

constexpr std::string_view kInputLabel = "Element::input_with_options()";
constexpr std::string_view kModifiedKeyLabel = "Element::press_key_with_modifiers()";

constexpr std::uint32_t kControl = 2;
constexpr std::uint32_t kShift = 8;

// The scripts run in the lookup world (element.h run_world_js) and take the
// members of the element, of its root and of the nodes above it through read
// and invoke (cdp/domain_dom.h): a form's named controls cannot stand in for
// them.
constexpr std::string_view kKeyboardClearSupportScript =
    "return typeof read(this, 'select') === 'function' || !!read(this, 'isContentEditable');";

// The focused element is looked for from the element's own tree scope (a
// closed shadow root included) down through open shadow roots, and must be
// the element or lie inside it: an element that declines focus leaves it
// on whatever field had it before. A field that only now takes the focus
// gets its caret at the end, so typed text is appended (the browser puts it
// at the start; email and number fields, which have no selection API, are
// text fields for the moment it takes to move it); a field that already had
// the focus keeps its caret.
constexpr std::string_view kFocusForTypingScript =
    "const had = read(invoke(this, 'getRootNode'), 'activeElement') === this; "
    "invoke(this, 'focus'); "
    "const root = invoke(this, 'getRootNode'); "
    "let active = read(root, 'activeElement') || null; "
    "let inner = active && read(active, 'shadowRoot'); "
    "while (inner && read(inner, 'activeElement')) { active = read(inner, 'activeElement'); "
    "inner = read(active, 'shadowRoot'); } "
    "let inside = false; "
    "for (let node = active; node; node = read(node, 'parentNode') || read(node, 'host')) { "
    "if (node === this) { inside = true; break; } } "
    "if (!inside) { return false; } "
    "let ok = false; "
    "if (active.isContentEditable) { ok = true; } else { "
    "const writable = !active.readOnly && !active.matches(':disabled'); "
    "const textTypes = ['text', 'search', 'email', 'url', 'tel', 'password', 'number']; "
    "ok = active.localName === 'textarea' ? writable "
    ": active.localName === 'input' && textTypes.includes(active.type) && writable; } "
    "if (ok && !had) { try { if (active.isContentEditable) { const range = invoke(document, 'createRange'); "
    "range.selectNodeContents(active); range.collapse(false); const selection = window.getSelection(); "
    "selection.removeAllRanges(); selection.addRange(range); } else { const end = active.value.length; "
    "if (active.selectionStart === null) { const type = active.type; active.type = 'text'; "
    "active.setSelectionRange(end, end); active.type = type; } else { active.setSelectionRange(end, end); } } "
    "} catch (e) { /* the caret stays where the browser put it */ } } "
    "return ok;";

// Element.focus() calls the element's own focus() in the page's world, as a
// script click calls its click() (pointer.cpp): a page that replaced it is
// heard. Without one that is a function (a form's control named "focus"),
// the lookup world focuses it with the interface's method.
constexpr std::string_view kPageWorldFocus =
    "function() { if (typeof this.focus !== 'function') { return false; } this.focus(); return true; }";
constexpr std::string_view kWorldFocus = "invoke(this, 'focus');";

struct ModifierWord {
  std::string_view word;
  std::uint32_t bit;
};
constexpr ModifierWord kModifierWords[] = {
    {"alt", 1}, {"ctrl", 2}, {"control", 2}, {"meta", 4}, {"cmd", 4}, {"command", 4}, {"shift", kShift},
};

TarnwickError not_ready() { return TarnwickError::page_operation(settings::input_failed_not_ready_message()); }

TarnwickError unsupported_key(std::string_view key) {
  return TarnwickError::page_operation(settings::unsupported_key_message(key));
}

// One client operation under the DevTools command timeout.
Status run_client(const Element& element, std::string_view label, cdp::Task<Status> op) {
  Result<std::monostate> done = element.runtime->block_on(
      run_element_future_with_cdp_timeout<std::monostate>(std::string(label), valueless(std::move(op))));
  if (!done) return fail(std::move(done.error()));
  return {};
}

// One input command: true when a dialog that it opened cut the action
// short (the input went in; the rest of the action is not sent).
Result<bool> send(const Element& element, cdp::Task<Result<bool>> command, std::string_view label) {
  return element.runtime->block_on(run_page_future_with_cdp_timeout(std::move(command), std::string(label)));
}

Result<bool> send_key_event(const Element& element, const cdp::input::KeyEvent& event, std::string_view label) {
  return send(element, cdp::input::dispatch_key_event(element.client_page.session(), event), label);
}

// A dialog is open on the element's tab and waits for its answer: a typing
// action that opened it is done.
bool dialog_waits(const Element& element) {
  const cdp::Session& session = element.client_page.session();
  return session.connection().renderer_held(session.id());
}

// The error of a key that no row of the layout names, as the client road
// that would have pressed it reports it.
TarnwickError unsupported_key_on(std::string_view label, std::string_view key) {
  return element_operation_error(label, settings::unsupported_key_message(key));
}

cdp::Task<Status> focus_client_element(cdp::dom::ClientElement element) {
  cdp::runtime::CallFunctionOnParams params{.function_declaration = std::string(kPageWorldFocus),
                                            .object_id = element.object_id};
  Result<cdp::runtime::EvaluateResult> reply =
      co_await cdp::runtime::call_function_on(element.page.session(), params);
  if (reply && !reply->exception_details && reply->result.value == json(false)) {
    params.function_declaration = cdp::dom::dom_declaration("", kWorldFocus);
    params.object_id = element.world_object_id;
    reply = co_await cdp::runtime::call_function_on(element.page.session(), std::move(params));
  }
  if (!reply) co_return fail(std::move(reply.error()));
  if (reply->exception_details) {
    const std::string thrown = cdp::compact_json(*reply->exception_details);
    co_return fail(TarnwickError::browser_operation(thrown));
  }
  co_return Status{};
}

bool is_one_keystroke(std::string_view text) {
  return !text.empty() && keyboard::keystroke_length(text, 0) == text.size();
}

// The character of `item` that no key types, if any; an item that names a
// key is pressed whole. A sequence is checked before any of its keys goes
// out, so that a bad item types nothing.
std::optional<std::string> untypable_part(std::string_view item) {
  if (item.empty() || keyboard::find_key(item) != nullptr) return std::nullopt;
  for (std::size_t at = 0; at < item.size();) {
    const std::size_t length = keyboard::keystroke_length(item, at);
    const std::string_view character = item.substr(at, length);
    if (keyboard::key_for_character(character) == nullptr) return std::string(character);
    at += length;
  }
  return std::nullopt;
}

// A box, displayed, enabled; stops at the first that does not hold.
Result<bool> laid_out_and_enabled(const Element& element) {
  Result<std::optional<std::vector<Point>>> box = element.rect_viewport_corners();
  if (!box) return fail(std::move(box.error()));
  if (!*box) return false;
  Result<bool> displayed = element.is_displayed();
  if (!displayed || !*displayed) return displayed;
  return element.is_enabled();
}

Result<bool> reachable(const Element& element) {
  Result<bool> inside = element.is_in_viewport();
  if (!inside || !*inside) return inside;
  Result<bool> covered = element.is_covered();
  if (!covered) return fail(std::move(covered.error()));
  return !*covered;
}

Result<bool> displayed_enabled_reachable(const Element& element) {
  Result<bool> displayed = element.is_displayed();
  if (!displayed || !*displayed) return displayed;
  Result<bool> enabled = element.is_enabled();
  if (!enabled || !*enabled) return enabled;
  return reachable(element);
}

Status focus_for_typing(const Element& element) {
  return element.with_resolved_status([](const Element& target) -> Status {
    Result<json> value = target.run_world_js(kFocusForTypingScript);
    if (!value) return fail(std::move(value.error()));
    Result<bool> takes_text = value_as_bool(*value, "focus");
    if (!takes_text) return fail(std::move(takes_text.error()));
    if (!*takes_text) return fail(not_ready());
    return {};
  });
}

struct InputTarget {
  std::string tag;
  bool file_input = false;
};

Result<InputTarget> read_input_target(const Element& element) {
  Result<std::string> tag = element.tag();
  if (!tag) return fail(std::move(tag.error()));
  InputTarget target{.tag = std::move(*tag)};
  if (target.tag != "input") return target;
  Result<std::optional<std::string>> type = element.attr("type");
  if (!type) return fail(std::move(type.error()));
  // Exactly "file": the attribute as written, not the normalised property.
  target.file_input = *type && **type == "file";
  return target;
}

Status insert_typed_text(const Element& element, std::string_view text, bool single_line_input) {
  if (Status front = bring_to_front_for_input(element); !front) return front;
  const std::vector<std::string> pieces = split_text_at_enter(text, single_line_input);
  const keyboard::KeyRow& enter = *keyboard::find_key("Enter");
  ActionInputs::sending();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!pieces[i].empty()) {
      Result<bool> cut = send(element, cdp::input::insert_text(element.client_page.session(), pieces[i]), kInputLabel);
      if (!cut) return fail(std::move(cut.error()));
      if (*cut) return {};
    }
    if (i + 1 == pieces.size()) break;
    Result<bool> cut = send_key_event(element, cdp::input::key_press_event(enter, false), kInputLabel);
    if (!cut) return fail(std::move(cut.error()));
    if (*cut) return {};
    cut = send_key_event(element, cdp::input::key_press_event(enter, true), kInputLabel);
    if (!cut) return fail(std::move(cut.error()));
    if (*cut) return {};
  }
  return {};
}

Status input_text(const Element& element, const std::string& text, bool clear, bool by_js, std::uint64_t timeout_ms) {
  Result<InputTarget> target = read_input_target(element);
  if (!target) return fail(std::move(target.error()));
  if (target->file_input) {
    std::vector<std::string> paths;
    std::string_view rest = text;
    for (;;) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = text::trim(rest.substr(0, end));
      if (!line.empty()) paths.emplace_back(line);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return element.set_file_input_files(UploadFilesInput(std::move(paths)));
  }
  if (by_js) {
    if (clear) {
      if (Status cleared = element.clear_with_mode(ClearMode::Script); !cleared) return cleared;
    }
    return element.set_text_value(text);
  }
  Status ready = clear && should_clear_before_typing(text)
                     ? element.clear_with_mode_and_timeout(ClearMode::Keyboard, timeout_ms)
                     : element.prepare_for_keyboard_input(timeout_ms);
  if (!ready) return ready;
  return insert_typed_text(element, text, target->tag == "input");
}

Status input_keys(const Element& element, std::vector<std::string> values, bool clear, bool by_js,
                  std::uint64_t timeout_ms) {
  Result<InputTarget> target = read_input_target(element);
  if (!target) return fail(std::move(target.error()));
  if (target->file_input) return element.set_file_input_files(UploadFilesInput(std::move(values)));
  if (by_js) {
    if (clear) {
      if (Status cleared = element.clear_with_mode(ClearMode::Script); !cleared) return cleared;
    }
    std::string joined;
    for (const std::string& value : values) joined += value;
    return element.set_text_value(joined);
  }

  auto [modifiers, keys] = split_text_or_keys_with_modifiers(values);
  if (modifiers != 0) {
    for (const std::string& key : keys) {
      if (keyboard::find_key(key) == nullptr) return fail(unsupported_key(key));
    }
  } else {
    for (const std::string& value : values) {
      if (std::optional<std::string> bad = untypable_part(value)) {
        // The item's own road names it: one key is pressed, more are typed.
        const bool pressed = keyboard::find_key(value) != nullptr || is_one_keystroke(value);
        return fail(unsupported_key_on(pressed ? "press key" : "type text", *bad));
      }
    }
  }

  Status ready = clear && should_clear_before_typing_sequence(values)
                     ? element.clear_with_mode_and_timeout(ClearMode::Keyboard, timeout_ms)
                     : element.prepare_for_keyboard_input(timeout_ms);
  if (!ready) return ready;
  if (modifiers != 0) {
    for (const std::string& key : keys) {
      if (Status pressed = element.press_key_with_modifiers(key, modifiers); !pressed) return pressed;
      if (dialog_waits(element)) return {};
    }
    return {};
  }
  // Without modifiers the items go as given: a word that is not a key name
  // is typed, not split and pressed as a chord.
  for (const std::string& value : values) {
    if (Status typed = element.type_or_press(value); !typed) return typed;
    if (dialog_waits(element)) return {};
  }
  return {};
}

}  // namespace

// ---- helpers ----

std::vector<std::string> select_input_values(ActionsInput input) {
  if (std::string* text = std::get_if<std::string>(&input.value)) return {std::move(*text)};
  return std::move(std::get<std::vector<std::string>>(input.value));
}

bool should_clear_before_typing(std::string_view text) {
  return !(text == "\n" || text == keyboard::kReturnCodePoint || text == keyboard::kEnterCodePoint);
}

bool should_clear_before_typing_sequence(const std::vector<std::string>& values) {
  return values.size() != 1 || should_clear_before_typing(values.front());
}

std::pair<std::uint32_t, std::vector<std::string>> split_text_or_keys_with_modifiers(
    const std::vector<std::string>& values) {
  std::uint32_t modifiers = 0;
  std::vector<std::string> keys;
  for (const std::string& value : values) {
    const std::string lowered = text::ascii_lower(value);
    const auto word = std::find_if(std::begin(kModifierWords), std::end(kModifierWords),
                                   [&](const ModifierWord& m) { return m.word == lowered; });
    if (word != std::end(kModifierWords)) {
      modifiers |= word->bit;
    } else if (keyboard::find_key(value) != nullptr) {
      keys.push_back(value);
    } else {
      for (std::size_t at = 0; at < value.size();) {
        const std::size_t length = keyboard::code_point_length(value, at);
        keys.push_back(value.substr(at, length));
        at += length;
      }
    }
  }
  return {modifiers, std::move(keys)};
}

cdp::input::KeyEvent build_key_event(const keyboard::KeyRow& row, std::uint32_t modifiers, bool key_up) {
  cdp::input::KeyEvent event{.modifiers = modifiers,
                             .key = std::string(row.key),
                             .code = std::string(row.code),
                             .windows_virtual_key_code = row.key_code,
                             .native_virtual_key_code = row.key_code};
  std::optional<std::string_view> source;
  if (!row.text.empty()) {
    source = row.text;
  } else if (row.key.size() == 1) {
    source = row.key;
  }
  if (source) {
    event.unmodified_text = std::string(*source);
    event.text = (modifiers & ~kShift) == 0 ? std::string(*source) : std::string();
  }
  event.type = key_up ? "keyUp" : (event.text && !event.text->empty() ? "keyDown" : "rawKeyDown");
  return event;
}

std::vector<std::string> split_text_at_enter(std::string_view text, bool line_breaks_are_enter) {
  std::vector<std::string> pieces(1);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = keyboard::code_point_length(text, at);
    const std::string_view character = text.substr(at, length);
    bool enter = character == keyboard::kReturnCodePoint || character == keyboard::kEnterCodePoint;
    if (line_breaks_are_enter && text.compare(at, 2, "\r\n") == 0) {
      length = 2;
      enter = true;
    } else if (line_breaks_are_enter && character == "\n") {
      enter = true;
    }
    if (enter) {
      pieces.emplace_back();
    } else {
      pieces.back() += character;
    }
    at += length;
  }
  return pieces;
}

// ---- operations ----

Status Element::input_with_options_and_timeout(ActionsInput text, bool clear, bool by_js,
                                               std::uint64_t timeout_ms) const {
  std::vector<std::string> values = select_input_values(std::move(text));
  if (values.size() != 1) return input_keys_with_options_and_timeout(std::move(values), clear, by_js, timeout_ms);
  return with_resolved_status_within(timeout_ms, [&](const Element& target, std::uint64_t left) {
    return input_text(target, values.front(), clear, by_js, left);
  });
}

Status Element::input_keys_with_options_and_timeout(std::vector<std::string> values, bool clear, bool by_js,
                                                    std::uint64_t timeout_ms) const {
  return with_resolved_status_within(timeout_ms, [&](const Element& target, std::uint64_t left) {
    return input_keys(target, values, clear, by_js, left);
  });
}

Status Element::press_key(std::string_view key) const {
  if (keyboard::find_key(key) == nullptr) return fail(unsupported_key_on("press key", key));
  return with_resolved_status([&](const Element& target) {
    if (Status front = bring_to_front_for_input(target); !front) return front;
    ActionInputs::sending();
    return run_client(target, "press key", cdp::input::press_key(target.client_page, std::string(key)));
  });
}

Status Element::press_key_with_modifiers(std::string_view key, std::uint32_t modifiers) const {
  const keyboard::KeyRow* row = keyboard::find_key(key);
  if (row == nullptr) return fail(unsupported_key(key));
  const cdp::input::KeyEvent down = build_key_event(*row, modifiers, false);
  const cdp::input::KeyEvent up = build_key_event(*row, modifiers, true);
  if (Status front = bring_to_front_for_input(*this); !front) return front;
  ActionInputs::sending();
  Result<bool> cut = send_key_event(*this, down, kModifiedKeyLabel);
  if (!cut) return fail(std::move(cut.error()));
  if (*cut) return {};
  cut = send_key_event(*this, up, kModifiedKeyLabel);
  if (!cut) return fail(std::move(cut.error()));
  return {};
}

Status Element::type_or_press(std::string_view text) const {
  if (text.empty()) return {};
  if (keyboard::find_key(text) != nullptr) return press_key(text);
  if (is_one_keystroke(text)) {
    const keyboard::KeyRow* row = keyboard::key_for_character(text);
    return press_key(row != nullptr ? row->key : text);
  }
  if (Status front = bring_to_front_for_input(*this); !front) return front;
  ActionInputs::sending();
  return run_client(*this, "type text", cdp::input::type_text(client_page, std::string(text)));
}

Status Element::focus() const {
  return with_resolved_status([](const Element& target) {
    return run_client(target, "focus", focus_client_element(target.client_element));
  });
}

Status Element::clear() const { return clear_with_mode_and_timeout(ClearMode::Keyboard, kDefaultClearTimeoutMs); }

Status Element::clear_with_timeout(std::uint64_t timeout_ms) const {
  return clear_with_mode_and_timeout(ClearMode::Keyboard, timeout_ms);
}

Status Element::clear_with_mode(ClearMode mode) const { return clear_with_mode_and_timeout(mode, kDefaultClearTimeoutMs); }

Status Element::clear_with_mode_and_timeout(ClearMode mode, std::uint64_t timeout_ms) const {
  return with_resolved_status_within(timeout_ms, [&](const Element& target, std::uint64_t left) -> Status {
    if (mode == ClearMode::Script) return target.set_text_value("");
    Result<json> value = target.run_world_js(kKeyboardClearSupportScript);
    if (!value) return fail(std::move(value.error()));
    Result<bool> supported = value_as_bool(*value, "keyboard clear support");
    if (!supported) return fail(std::move(supported.error()));
    if (!*supported) return fail(not_ready());
    if (Status ready = target.prepare_for_keyboard_input(left); !ready) return ready;
    if (Status selected = target.press_key_with_modifiers("a", kControl); !selected) return selected;
    return target.press_key("Delete");
  });
}

Status Element::prepare_for_keyboard_input(std::uint64_t timeout_ms) const {
  const WaitClock::time_point deadline = deadline_after(timeout_ms);
  if (Status scrolled = scroll_to_see(); !scrolled) return scrolled;

  Result<bool> laid_out = laid_out_and_enabled(*this);
  for (;;) {
    if (!laid_out) return fail(poll_failure(client_page, std::move(laid_out.error())));
    if (*laid_out) break;
    if (WaitClock::now() >= deadline) return fail(not_ready());
    if (!interrupt::sleep_for(kReadinessPoll)) return fail(interrupt::interrupted_error());
    laid_out = laid_out_and_enabled(*this);
  }

  const std::uint64_t left = remaining_timeout_ms(deadline);
  if (left == 0) return fail(not_ready());
  Result<bool> still = wait_until_stop_moving(left);
  if (!still) return fail(std::move(still.error()));
  if (!*still) return fail(not_ready());

  Result<bool> ready = reachable(*this);
  for (;;) {
    if (!ready) return fail(poll_failure(client_page, std::move(ready.error())));
    if (*ready) break;
    if (WaitClock::now() >= deadline) return fail(not_ready());
    if (!interrupt::sleep_for(kReadinessPoll)) return fail(interrupt::interrupted_error());
    ready = displayed_enabled_reachable(*this);
  }
  return focus_for_typing(*this);
}

Status Element::set_text_value(std::string_view text) const {
  Result<std::string> literal = json_string(text);
  if (!literal) return fail(std::move(literal.error()));
  std::string script = "const value = " + *literal +
                       "; if ('value' in this) { this.value = value; } else { this.textContent = value; } "
                       "invoke(this, 'dispatchEvent', new Event('input', { bubbles: true })); "
                       "invoke(this, 'dispatchEvent', new Event('change', { bubbles: true })); return true;";
  Result<json> done = run_world_js(script);
  if (!done) return fail(std::move(done.error()));
  return {};
}

}  // namespace tarnwick
