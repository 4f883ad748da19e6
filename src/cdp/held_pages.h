// The pages that a click waiting for its new tab claims (Browser::
// claim_tabs_opened_by): while a claim stands, the browser holds every new
// page at its start, and a page that a claimed tab opens is set up on the
// session it was held with before its first script runs (so that a dialog
// it opens at once is heard and can be answered); any other is let run at
// once. Outside a claim the browser holds nothing for us: a process of ours
// that is stopped or killed then leaves every page alone.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "cdp/client.h"
#include "cdp/page_setup.h"

namespace tarnwick::cdp {

class HeldPages : public std::enable_shared_from_this<HeldPages> {
 public:
  struct Host {
    RuntimePtr rt;
    Connection conn;
    bool launched_here = false;
    bool ignore_certificate_errors = false;
    // The session of the browser's known page of a target, or "".
    std::function<std::string(const std::string& target_id)> session_of;
    // Records a page made here as the browser's page of its target.
    std::function<void(const std::string& target_id, const std::shared_ptr<Page::State>&)> keep;
  };

  explicit HeldPages(Host host) : host_(std::move(host)) {}

  // Events of the browser session, on the read loop.
  void on_target_created(const target::TargetInfo& t);
  void on_target_destroyed(const std::string& target_id);
  void on_attached(const Event& e);

  // Claims the pages that `opener_target_id` opens from now on, until the
  // returned token is dropped: returns once the browser holds new pages.
  // A browser that refuses to hold them leaves them running (a claimed page
  // is then attached after its start, as any other).
  Task<Result<std::shared_ptr<void>>> claim(std::string opener_target_id);

  // The page a claim adopted for `target_id`: its set-up's outcome, or, once
  // `hand_out_at` has passed, the page as it stands (page_when_set_up).
  // nullopt for a target no claim adopts, and for one the browser did not
  // hand over held soon after its creation (it never will: it is attached
  // as any other page).
  Task<std::optional<Result<Page>>> adopted(std::string target_id, std::optional<WaitClock::time_point> hand_out_at);

  // Drops a claim and, when it was the last, switches the hold off before
  // returning (dropping the token alone switches it off soon after).
  Task<void> end_claim(std::shared_ptr<void> token);

  // Whether the browser holds new pages now (for tests).
  bool holding() const;

  // Marks an attach of ours to a target while it lasts, so that switching
  // the hold on does not take its session for one of those it let go.
  class Attaching {
   public:
    Attaching(std::weak_ptr<HeldPages> owner, std::string target_id)
        : owner_(std::move(owner)), target_id_(std::move(target_id)) {}
    Attaching(const Attaching&) = delete;
    Attaching& operator=(const Attaching&) = delete;
    ~Attaching();

   private:
    std::weak_ptr<HeldPages> owner_;
    std::string target_id_;
  };
  Attaching attaching(const std::string& target_id);

 private:
  struct Adoption;
  std::shared_ptr<Adoption> adoption_for(const target::TargetInfo& t);
  void attached(const std::string& target_id);
  void drop_claim(const std::string& opener_target_id);
  Task<void> switch_off_if_unclaimed();
  Task<void> adopt(std::string held_session, std::string target_id, std::string opener_session,
                   std::shared_ptr<Adoption> a);

  Host host_;
  // Switching the hold on and off, one switch at a time.
  AsyncMutex switching_;

  mutable std::mutex m_;
  // Opener target id -> how many claims name it.
  std::unordered_map<std::string, std::size_t> claims_;
  std::size_t claim_count_ = 0;
  std::unordered_map<std::string, std::shared_ptr<Adoption>> adoptions_;
  // Target id -> how many attaches of ours to it are under way.
  std::unordered_map<std::string, std::size_t> attaching_;
  // Set while the browser holds new pages; while `absorbing`, the sessions
  // that switching it on attached to the pages already open are let go.
  bool holding_ = false;
  bool absorbing_ = false;
};

}  // namespace tarnwick::cdp
