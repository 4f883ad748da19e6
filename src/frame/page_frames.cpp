// The Page members that give a Frame: entering a frame from its owner
// element, through the page's frame caches.
//
// A cached frame is stored without anything that leads back to the caches:
// its page copy has no browser and no caches, its owner element no browser
// and no cache handles. Otherwise every tab that ever entered a frame would
// keep its own caches (and the browser) alive. A hit is completed from the
// page that asks.
#include "error/interrupt.h"
#include "frame/frame.h"
#include "command/executor.h"
#include "cdp/domain_dom.h"

namespace tarnwick {

using json = nlohmann::json;

namespace {

constexpr std::string_view kDescribeLabel = "Page::frame_from_element()";

Result<std::string> frame_id_from_describe(const Page& page, const Element& element) {
  Result<json> node = page.runtime()->block_on(run_page_future_with_cdp_timeout(
      cdp::dom::describe_node(page.client_page().session(), {.backend_node_id = element.client_element.backend_node_id}),
      std::string(kDescribeLabel)));
  if (!node) return fail(std::move(node.error()));
  // The browser names a frame only on a frame owner, and then the frame it
  // owns.
  if (node->is_object()) {
    if (auto id = node->find("frameId"); id != node->end() && id->is_string()) return id->get<std::string>();
  }
  return fail(TarnwickError::page_operation(settings::frame_element_has_no_frame_id_message()));
}

// The frame whose owner carries `marker`, among the page's frames below the
// main one (pre-order); none when no owner does.
Result<std::optional<std::string>> frame_with_marked_owner(const Page& page, std::string_view marker) {
  Result<std::string> main_id = page.main_frame_id();
  if (!main_id) return fail(std::move(main_id.error()));
  Result<std::vector<std::string>> ids = page.download_scope_frame_ids();
  if (!ids) return fail(std::move(ids.error()));
  for (const std::string& id : *ids) {
    if (id == *main_id) continue;
    Result<Element> owner = page.frame_owner_element_by_id(id);
    if (!owner) return fail(std::move(owner.error()));
    Result<std::optional<std::string>> value = owner->attr(kPageMarkerAttribute);
    if (!value) return fail(std::move(value.error()));
    if (*value == marker) return std::optional<std::string>(id);
  }
  return std::optional<std::string>();
}

// When the describe step cannot name the frame, recognise the owner among the
// frames' owners by a stamp on the element.
Result<std::string> frame_id_by_marker_scan(const Page& page, const Element& element, TarnwickError describe_error) {
  const std::string marker = next_page_marker();
  if (Status marked = element.set_attr(kPageMarkerAttribute, marker); !marked) return fail(std::move(marked.error()));
  Result<std::optional<std::string>> found = frame_with_marked_owner(page, marker);
  (void)element.remove_attr(kPageMarkerAttribute);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return fail(std::move(describe_error));
  return std::move(**found);
}

Result<std::string> owned_frame_id(const Page& page, const Element& element) {
  Result<std::string> described = frame_id_from_describe(page, element);
  if (described) return described;
  return frame_id_by_marker_scan(page, element, std::move(described.error()));
}

Status prune_to_live_frames(const Page& page) {
  Result<std::vector<std::string>> ids = page.download_scope_frame_ids();
  if (!ids) return fail(std::move(ids.error()));
  Page::prune_frame_caches_for_live_ids(page.frame_cache(), page.frame_config_cache(),
                                        std::set<std::string>(ids->begin(), ids->end()));
  return {};
}

Element detached_owner(Element owner) {
  owner.browser.reset();
  owner.frame_cache.reset();
  owner.frame_config_cache.reset();
  return owner;
}

Frame stored_form(const Frame& frame) {
  return Frame{.id = frame.id,
               .page = frame.page.detached_for_cache(),
               .element = std::make_shared<Element>(detached_owner(*frame.element)),
               .element_config = frame.element_config};
}

Frame completed_hit(const Frame& stored, const Page& caller) {
  Page page = Page(stored.page).with_frame_caches(caller.frame_cache(), caller.frame_config_cache());
  page = caller.browser() ? std::move(page).with_browser(*caller.browser()) : std::move(page).without_browser();
  Element owner = *stored.element;
  owner.browser = caller.browser();
  owner.frame_cache = caller.frame_cache();
  owner.frame_config_cache = caller.frame_config_cache();
  return Frame{.id = stored.id,
               .page = std::move(page),
               .element = std::make_shared<Element>(std::move(owner)),
               .element_config = stored.element_config};
}

}  // namespace

Result<Frame> Page::frame(std::string_view locator) const {
  Result<Element> owner = find(locator);
  if (!owner) return fail(std::move(owner.error()));
  return frame_from_element(std::move(*owner));
}

Result<Frame> Page::frame_with_timeout(std::string_view locator_text, std::uint64_t timeout_ms) const {
  // A locator that cannot parse would only fail the same way on every poll.
  Result<Locator> locator = Locator::parse(locator_text);
  if (!locator) return fail(std::move(locator.error()));
  const WaitClock::time_point deadline = check_once_deadline(timeout_ms);
  for (;;) {
    Result<Element> owner = wait_for_raw(locator->raw, remaining_timeout_ms(deadline));
    if (!owner) return fail(std::move(owner.error()));
    // Right after the frame navigates, the ids read for its owner may have
    // gone stale on the way: that is "not yet" as well.
    Result<Frame> frame = frame_from_element(std::move(*owner));
    if (frame || !stale_node_error(frame.error()) || deadline_passed(deadline)) return frame;
    if (!interrupt::sleep_for(std::chrono::milliseconds(100))) return fail(interrupt::interrupted_error());
  }
}

Result<Frame> Page::frame_from_element(Element element) const {
  return frame_from_element_with_config_source(std::move(element), element_config_);
}

Result<Frame> Page::frame_from_element_with_config_source(Element element,
                                                          const ElementsOneConfigHandle& source) const {
  Result<std::string> id = owned_frame_id(*this, element);
  if (!id) return fail(std::move(id.error()));

  // A page value without caches (the stored form) never caches.
  const bool caching = settings::snapshot().cache_page_objects && frame_cache_ && frame_config_cache_;
  if (caching) {
    if (Status pruned = prune_to_live_frames(*this); !pruned) return fail(std::move(pruned.error()));
    std::optional<Frame> hit;
    {
      Result<LockedCell<FrameCacheMap>::Guard> cache = frame_cache_->lock();
      if (!cache) return fail(std::move(cache.error()));
      if (auto it = (*cache)->find(*id); it != (*cache)->end() && it->second) hit = completed_hit(*it->second, *this);
    }
    if (hit) return std::move(*hit);
  }

  ElementsOneConfigHandle config = source ? ElementsOneConfig::copy_of(*source) : ElementsOneConfig::create();
  if (caching) {
    // Two entries racing past the frame cache end up sharing one
    // configuration: the first one stored wins.
    Result<LockedCell<FrameConfigCacheMap>::Guard> configs = frame_config_cache_->lock();
    if (!configs) return fail(std::move(configs.error()));
    auto [it, inserted] = (*configs)->try_emplace(*id, config);
    if (!inserted) config = it->second;
  }

  Frame frame = Frame::create(*this, std::move(*id), std::move(element), std::move(config));
  if (caching) {
    auto stored = std::make_shared<Frame>(stored_form(frame));
    {
      Result<LockedCell<FrameCacheMap>::Guard> cache = frame_cache_->lock();
      if (!cache) return fail(std::move(cache.error()));
      // A racing entry's frame is swapped out and released after the lock.
      std::swap((**cache)[frame.id], stored);
    }
  }
  return frame;
}

}  // namespace tarnwick
