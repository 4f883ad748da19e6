#include "cdp/held_pages.h"

#include <fmt/format.h>

#include "cdp/domain_runtime.h"
#include "cdp/json_fields.h"
#include "settings/settings.h"

namespace tarnwick::cdp {

using json = nlohmann::json;
using namespace fields;

namespace {
// How long a page that a claimed tab opened may take to be handed over held
// after its creation; one that is not by then never will be (the browser
// did not hold it) and is attached as any other page.
constexpr auto kHandOverWait = std::chrono::milliseconds(2000);

TarnwickError client_error(std::string text) { return TarnwickError::browser_operation(std::move(text)); }

// Lets a held page run and lets go of the session the browser held it with
// (detaching alone would leave it held).
Task<void> release_held(Connection conn, std::string session_id) {
  (void)co_await runtime::run_if_waiting_for_debugger(conn.session(session_id));
  (void)co_await target::detach_from_target(conn.browser(), session_id);
}

Task<void> detach(Connection conn, std::string session_id) {
  (void)co_await target::detach_from_target(conn.browser(), std::move(session_id));
}
}  // namespace

// A page that a claimed tab opened: expected from its creation (or its held
// attach) until its page is taken or its target ends.
struct HeldPages::Adoption {
  Adoption() : not_begun(began.try_lock()) {}

  WaitClock::time_point hand_over_by = deadline_after(kHandOverWait);
  bool started = false;  // under HeldPages::m_
  std::shared_ptr<PendingSetUp> setup = std::make_shared<PendingSetUp>();
  // A latch that opens once the set-up has gone out (setup->page is set),
  // or the adoption ended without one.
  AsyncMutex began;
  std::optional<AsyncMutex::Guard> not_begun;

  // (The latch is opened under setup->m: a release only posts to the waiter.)
  void begin(std::shared_ptr<Page::State> ps, std::function<void()> keep) {
    std::lock_guard lk(setup->m);
    setup->page = std::move(ps);
    setup->keep = std::move(keep);
    not_begun.reset();
  }
  void end(Status s) {
    {
      std::lock_guard lk(setup->m);
      not_begun.reset();
    }
    setup->settle(std::move(s));
  }
};

bool HeldPages::holding() const {
  std::lock_guard lk(m_);
  return holding_;
}

std::shared_ptr<HeldPages::Adoption> HeldPages::adoption_for(const target::TargetInfo& t) {
  if (auto it = adoptions_.find(t.target_id); it != adoptions_.end()) return it->second;
  if (t.type != "page" || !t.opener_id || !claims_.contains(*t.opener_id)) return nullptr;
  return adoptions_.emplace(t.target_id, std::make_shared<Adoption>()).first->second;
}

// Expected from its creation, so that a get_page that finds the tab listed
// before its attach waits for its set-up rather than attaching a session of
// its own.
void HeldPages::on_target_created(const target::TargetInfo& t) {
  std::lock_guard lk(m_);
  if (holding_) (void)adoption_for(t);
}

void HeldPages::on_target_destroyed(const std::string& target_id) {
  std::shared_ptr<Adoption> gone;
  {
    std::lock_guard lk(m_);
    auto it = adoptions_.find(target_id);
    if (it == adoptions_.end()) return;
    gone = std::move(it->second);
    adoptions_.erase(it);
  }
  gone->end(fail(TarnwickError::page_operation(settings::tab_closed_message())));
}

void HeldPages::on_attached(const Event& e) {
  std::string session_id = string_or_empty(e.params, "sessionId");
  auto info = e.params.find("targetInfo");
  if (session_id.empty() || info == e.params.end()) return;
  if (!bool_or(e.params, "waitingForDebugger", false)) {
    // Switching the hold on attaches the pages already open: those sessions
    // are let go. Our own attaches are announced too, and left alone.
    std::lock_guard lk(m_);
    if (absorbing_ && !attaching_.contains(string_or_empty(*info, "targetId"))) {
      host_.rt->spawn(detach(host_.conn, std::move(session_id)));
    }
    return;
  }
  Result<target::TargetInfo> t = target::parse_target_info(*info);
  std::shared_ptr<Adoption> adoption;
  if (t) {
    std::lock_guard lk(m_);
    adoption = adoption_for(*t);
    if (adoption && !std::exchange(adoption->started, true)) {
      ++attaching_[t->target_id];
    } else {
      adoption.reset();
    }
  }
  if (!adoption) {
    host_.rt->spawn(release_held(host_.conn, std::move(session_id)));
    return;
  }
  std::string opener_session;
  if (t->opener_id && bool_or(*info, "canAccessOpener", false)) opener_session = host_.session_of(*t->opener_id);
  host_.rt->spawn(adopt(std::move(session_id), t->target_id, std::move(opener_session), std::move(adoption)));
}

HeldPages::Attaching HeldPages::attaching(const std::string& target_id) {
  {
    std::lock_guard lk(m_);
    ++attaching_[target_id];
  }
  return Attaching(weak_from_this(), target_id);
}

void HeldPages::attached(const std::string& target_id) {
  std::lock_guard lk(m_);
  auto it = attaching_.find(target_id);
  if (it != attaching_.end() && --it->second == 0) attaching_.erase(it);
}

HeldPages::Attaching::~Attaching() {
  if (auto h = owner_.lock()) h->attached(target_id_);
}

// A page held at its start for a claim is set up on a session of our own,
// which outlives the switch that ends the hold (the browser detaches the
// sessions it attached itself when the hold is switched off), and then let
// run on the session it was held with (set_up_page). A page that shares its
// opener's renderer answers the set-up at once, before it runs. One in a
// renderer of its own (a link's popup) answers only once its document has
// committed, and a dialog its first script opens holds the answers until it
// is answered; the browser reports that dialog all the same. So whoever
// waits for the page takes it at its own deadline, or once it shows a
// dialog, with the answers still to come. A set-up that fails closes the
// tab while nobody holds a page object that could.
Task<void> HeldPages::adopt(std::string held_session, std::string target_id, std::string opener_session,
                            std::shared_ptr<Adoption> a) {
  std::shared_ptr<HeldPages> self = shared_from_this();
  Result<std::string> own = co_await target::attach_to_target(host_.conn.browser(), target_id);
  attached(target_id);
  if (!own) {
    co_await release_held(host_.conn, std::move(held_session));
    a->end(fail(own.error()));
    co_return;
  }
  std::shared_ptr<Page::State> ps = make_page_state(
      PageMaking{host_.conn, *own, target_id, host_.launched_here, std::move(opener_session), true,
                 [w = std::weak_ptr<PendingSetUp>(a->setup)] {
                   if (auto setup = w.lock()) setup->show_dialog();
                 }});
  a->begin(ps, [keep = host_.keep, target_id, ps] { keep(target_id, ps); });
  std::optional<Status> done =
      co_await with_timeout(set_up_page(ps, host_.ignore_certificate_errors, host_.conn.session(held_session)),
                            capped_span(settings::cdp_timeout_duration()));
  Status outcome = done ? std::move(*done) : Status(fail(client_error(fmt::format("setting up the new tab {} timed out", target_id))));
  host_.rt->spawn(detach(host_.conn, std::move(held_session)));
  bool handed_out = false;
  {
    std::lock_guard lk(a->setup->m);
    handed_out = a->setup->handed_out;
  }
  if (outcome) {
    host_.keep(target_id, ps);
  } else if (!handed_out) {
    (void)co_await with_timeout(target::close_target(host_.conn.browser(), target_id),
                                capped_span(settings::cdp_timeout_duration()));
  }
  a->end(std::move(outcome));
}

// ---- claims and the hold's switch ----

Task<Result<std::shared_ptr<void>>> HeldPages::claim(std::string opener_target_id) {
  std::shared_ptr<HeldPages> self = shared_from_this();
  {
    std::lock_guard lk(m_);
    ++claims_[opener_target_id];
    ++claim_count_;
  }
  // Made before anything is awaited: a call given up meanwhile drops it.
  std::shared_ptr<void> token(new char, [w = weak_from_this(), id = opener_target_id](void* p) {
    delete static_cast<char*>(p);
    if (auto self = w.lock()) self->drop_claim(id);
  });
  AsyncMutex::Guard g = co_await switching_.lock();
  {
    std::lock_guard lk(m_);
    if (holding_) co_return token;
    // Counted as holding from the moment it is asked for: a claim dropped
    // meanwhile switches it off again.
    holding_ = absorbing_ = true;
  }
  // The attaches of the pages already open come before the answer.
  Status held = co_await target::set_auto_attach_pages(host_.conn.browser(), true, true);
  std::lock_guard lk(m_);
  absorbing_ = false;
  if (!held) holding_ = false;
  co_return token;
}

void HeldPages::drop_claim(const std::string& opener_target_id) {
  {
    std::lock_guard lk(m_);
    auto it = claims_.find(opener_target_id);
    if (it != claims_.end() && --it->second == 0) claims_.erase(it);
    if (--claim_count_ > 0 || !holding_) return;
  }
  host_.rt->spawn(switch_off_if_unclaimed());
}

Task<void> HeldPages::end_claim(std::shared_ptr<void> token) {
  std::shared_ptr<HeldPages> self = shared_from_this();
  token.reset();
  co_await switch_off_if_unclaimed();
}

// Once no claim stands, the browser holds nothing more for us. A page that
// a claim adopted lives on its own session, which the switch leaves alone.
Task<void> HeldPages::switch_off_if_unclaimed() {
  std::shared_ptr<HeldPages> self = shared_from_this();
  AsyncMutex::Guard g = co_await switching_.lock();
  {
    std::lock_guard lk(m_);
    if (claim_count_ > 0 || !holding_) co_return;
  }
  Status off = co_await target::set_auto_attach_pages(host_.conn.browser(), false, false);
  std::lock_guard lk(m_);
  // A browser that did not answer may hold on: the next claim asks again.
  if (off || host_.conn.closed()) holding_ = false;
}

// ---- taking an adopted page ----

Task<std::optional<Result<Page>>> HeldPages::adopted(std::string target_id,
                                                     std::optional<WaitClock::time_point> hand_out_at) {
  std::shared_ptr<HeldPages> self = shared_from_this();
  std::shared_ptr<Adoption> a;
  for (;;) {
    {
      std::lock_guard lk(m_);
      auto it = adoptions_.find(target_id);
      if (it != adoptions_.end()) a = it->second;
      if (!a) co_return std::nullopt;
      if (!a->started && WaitClock::now() >= a->hand_over_by) {
        if (it != adoptions_.end() && it->second == a) adoptions_.erase(it);
        co_return std::nullopt;
      }
    }
    bool begun = false;
    {
      std::lock_guard lk(a->setup->m);
      begun = a->setup->page != nullptr || a->setup->outcome.has_value();
    }
    if (begun) break;
    // Woken by the set-up going out; a page not handed over in time is
    // looked at again when its time is up.
    WaitClock::time_point until;
    {
      std::lock_guard lk(m_);
      until = a->started ? WaitClock::time_point::max() : a->hand_over_by;
    }
    (void)co_await a->began.lock_for(capped_span(remaining_span(until)));
  }
  Result<Page> page = co_await page_when_set_up(a->setup, hand_out_at);
  {
    std::lock_guard lk(m_);
    auto it = adoptions_.find(target_id);
    if (it != adoptions_.end() && it->second == a) adoptions_.erase(it);
  }
  co_return std::optional<Result<Page>>(std::move(page));
}

}  // namespace tarnwick::cdp
