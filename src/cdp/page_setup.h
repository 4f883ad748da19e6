// What the browser object and its held pages (held_pages.h) share of the
// making of a page: its state on a session, its one set-up, and the wait of
// whoever asks for the page while that set-up is under way.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cdp/client.h"

namespace tarnwick::cdp {

struct PageMaking {
  Connection conn;
  std::string session_id;
  std::string target_id;
  bool launched_here = false;
  // The session of the page that opened this one, when this page can reach
  // its opener (Page::State::opener_session); empty otherwise.
  std::string opener_session;
  // Keeps the page's dialog events from this moment on, for the first
  // dialog tracker (Page::take_early_dialog_events).
  bool keep_early_dialogs = false;
  // Called on the read loop when the page opens a JavaScript dialog.
  std::function<void()> on_dialog;
};

// A page's state, following its session's events from now on.
std::shared_ptr<Page::State> make_page_state(PageMaking making);

// Sends the set-up of a page on its session, every command in this one
// order (the browser takes a page's commands in the order they are sent),
// and waits for the answers. With `held`, the session the browser holds the
// page at its start with, Runtime.runIfWaitingForDebugger goes out on it
// last, so that the page runs with all of it in place. No hold of the
// renderer (an open dialog, a first document on its way) refuses or fails
// these calls: the browser answers them once it can, which for a tab whose
// first navigation is on its way may be only at its commit.
Task<Status> set_up_page(std::shared_ptr<Page::State> ps, bool ignore_certificate_errors,
                         std::optional<Session> held);

// A page's set-up under way, from its start until its answers are in.
// Whoever asks for the page waits on `settled` (a latch: held until the
// outcome is known or the page shows a dialog, then passed from waiter to
// waiter), up to a time of its own, and may take the page before the
// answers come (`handed_out`): a dialog holds the renderer's answers until
// someone answers it, and only the page's caller can.
struct PendingSetUp {
  PendingSetUp() : unsettled(settled.try_lock()) {}

  std::mutex m;
  std::shared_ptr<Page::State> page;  // once its set-up has gone out
  std::optional<Status> outcome;
  bool dialog_shown = false;
  bool handed_out = false;
  // Records the page as the browser's page of its target, once it is
  // handed out or set up (either may come first; called once).
  std::function<void()> keep;

  AsyncMutex settled;
  std::optional<AsyncMutex::Guard> unsettled;

  // Records the outcome and wakes every waiter.
  // (The latch is opened under `m`: a release only posts to the waiter.)
  // The first outcome stands (a tab that closed, then its set-up's end).
  void settle(Status s) {
    std::lock_guard lk(m);
    if (!outcome) outcome = std::move(s);
    unsettled.reset();
  }
  void show_dialog() {
    std::lock_guard lk(m);
    dialog_shown = true;
    unsettled.reset();
  }
  // Waits until the outcome is known, a dialog shows or `d` has passed.
  Task<void> wait(Duration d);
};

// The page of a set-up under way, once its outcome is in, once it shows a
// dialog, or, with `hand_out_at`, once that time has passed with the set-up sent but not yet
// answered: the page as it stands then (its set-up goes on; a failure of it
// no longer closes the tab, which its caller holds now).
Task<Result<Page>> page_when_set_up(std::shared_ptr<PendingSetUp> p,
                                    std::optional<WaitClock::time_point> hand_out_at);

}  // namespace tarnwick::cdp
