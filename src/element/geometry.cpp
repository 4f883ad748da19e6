// Where an element is: its box read by a script in its own document, and
// where that document's viewport lies in the tab's top-level viewport, which
// is what mouse events are given in.
//
// The frame offset is the first point of the owner iframe's content box as
// the DOM domain reports it. Box models of nodes in same-process frames come
// in top-level coordinates and already follow every enclosing frame's scroll,
// so the innermost owner alone gives the whole offset: nothing is summed up
// the frame chain.
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "cdp/domain_dom.h"
#include "element/element.h"
#include "tab/frames.h"
#include "cdp/json_text.h"

namespace tarnwick {

using json = nlohmann::json;

namespace {

// In the lookup world, through read and invoke (cdp/domain_dom.h): a form's
// named controls cannot stand in for the members, nor a page's own
// JSON.stringify or getBoundingClientRect for the browser's.
constexpr std::string_view kViewportCornersScript =
    "const rect = invoke(this, 'getBoundingClientRect'); if (!rect.width || !rect.height) { return null; } "
    "return JSON.stringify([ [rect.left, rect.top], [rect.right, rect.top], [rect.right, rect.bottom], "
    "[rect.left, rect.bottom] ]);";

constexpr std::string_view kPageCornersScript =
    "const rect = invoke(this, 'getBoundingClientRect'); if (!rect.width || !rect.height) { return null; } "
    "const root = read(document, 'documentElement'); "
    "const scrollX = window.scrollX || read(root, 'scrollLeft') || 0; "
    "const scrollY = window.scrollY || read(root, 'scrollTop') || 0; "
    "return JSON.stringify([ [rect.left + scrollX, rect.top + scrollY], [rect.right + scrollX, rect.top + scrollY], "
    "[rect.right + scrollX, rect.bottom + scrollY], [rect.left + scrollX, rect.bottom + scrollY] ]);";

constexpr std::string_view kTopFrameScript = "return window.top === window;";
constexpr std::string_view kTopFrameLabel = "element top-frame check";
// Null when the parent document is of another origin: the owner is then
// found by the marker scan.
constexpr std::string_view kFrameElementFunction = "function() { return window.frameElement; }";

constexpr std::string_view kOwnerLocationLabel = "Element::frame_owner_viewport_location()";
// How the owner reached through window.frameElement is named in an error:
// that path never learns the frame's id.
constexpr std::string_view kFrameElementName = "window.frameElement";


// The browser's description of a thrown value, else its summary line.
std::string thrown_text(const json& details) {
  return cdp::runtime::thrown_text(details, cdp::runtime::ThrownForm::Description);
}

TarnwickError frame_id_error(const TarnwickError& cause) {
  return TarnwickError::page_operation(
      settings::localized_error_with_detail("resolve element frame id failed", "解析元素 frame id 失败", cause.text()));
}

TarnwickError owner_location_error(std::string_view frame, const TarnwickError& cause) {
  return TarnwickError::page_operation(settings::resolve_frame_owner_viewport_location_failed_message(frame, cause.text()));
}

Result<std::vector<Point>> parse_corner_list(const std::string& text) {
  json parsed;
  try {
    parsed = json::parse(text);
  } catch (const std::exception& e) {
    return fail(TarnwickError::serialization(settings::element_rect_corners_parse_failed_message(e.what())));
  }
  auto shape_error = [](std::string_view what) {
    return fail(TarnwickError::serialization(settings::element_rect_corners_parse_failed_message(what)));
  };
  if (!parsed.is_array()) return shape_error("expected a list of corners");
  std::vector<Point> corners;
  corners.reserve(parsed.size());
  for (const json& corner : parsed) {
    if (!corner.is_array()) return shape_error("expected a corner as a list of numbers");
    for (const json& coordinate : corner) {
      if (!coordinate.is_number()) return shape_error("expected a corner coordinate as a number");
    }
    if (corner.size() != 2) {
      return fail(TarnwickError::javascript(settings::element_rect_corner_not_two_coordinates_message()));
    }
    corners.emplace_back(corner[0].get<double>(), corner[1].get<double>());
  }
  return corners;
}

// The content quad's first point from a DOM.getBoxModel answer; none when the
// browser could not lay the owner out (not rendered, e.g. display:none).
Result<std::optional<Point>> content_corner_of(Result<json> answer) {
  if (!answer) {
    const TarnwickError& error = answer.error();
    if (error.root_variant() == ErrorVariant::PageOperation &&
        error.detail().find("Could not compute box model") != std::string::npos) {
      return std::optional<Point>();
    }
    return fail(std::move(answer.error()));
  }
  const json* quad = nullptr;
  if (auto model = answer->find("model"); model != answer->end() && model->is_object()) {
    if (auto content = model->find("content"); content != model->end() && content->is_array()) quad = &*content;
  }
  if (quad == nullptr || quad->size() < 2 || !(*quad)[0].is_number() || !(*quad)[1].is_number()) {
    return fail(TarnwickError::page_operation("frame owner box model did not contain a valid quad"));
  }
  return std::optional<Point>(Point{(*quad)[0].get<double>(), (*quad)[1].get<double>()});
}

// The owner's content corner by the owner's remote object. The object was
// made only for this question; it is released whatever the answer (a
// failed release leaves it to the frame document's end).
cdp::Task<Result<std::optional<Point>>> owner_corner_by_object(cdp::Page page, std::string object_id) {
  json box_params = json::object();
  box_params["objectId"] = object_id;
  Result<json> box = co_await execute_page_command_async(page, "DOM.getBoxModel", std::move(box_params),
                                                         kOwnerLocationLabel);
  json release_params = json::object();
  release_params["objectId"] = std::move(object_id);
  Result<json> released = co_await execute_page_command_async(page, "Runtime.releaseObject",
                                                              std::move(release_params), kOwnerLocationLabel);
  (void)released;
  co_return content_corner_of(std::move(box));
}

cdp::Task<Result<std::optional<Point>>> owner_corner_by_frame_id(cdp::Page page, std::string frame_id) {
  json owner_params = json::object();
  owner_params["frameId"] = std::move(frame_id);
  Result<json> owner = co_await execute_page_command_async(page, "DOM.getFrameOwner", std::move(owner_params),
                                                           kOwnerLocationLabel);
  if (!owner) co_return fail(std::move(owner.error()));
  auto backend = owner->find("backendNodeId");
  if (backend == owner->end() || !backend->is_number_integer()) {
    co_return fail(page_operation_error(kOwnerLocationLabel,
                                        TarnwickError::browser_operation("no backendNodeId in the answer")));
  }
  // By backend node id even when a node id came too: any document request
  // of the tab voids node ids, never backend ids.
  json box_params = json::object();
  box_params["backendNodeId"] = backend->get<std::int64_t>();
  Result<json> box = co_await execute_page_command_async(page, "DOM.getBoxModel", std::move(box_params),
                                                         kOwnerLocationLabel);
  co_return content_corner_of(std::move(box));
}

}  // namespace

// ---- script results ----

Result<std::optional<std::vector<Point>>> rect_corners_from_value(const json& value) {
  if (value.is_null()) return std::optional<std::vector<Point>>();
  if (!value.is_string()) {
    return fail(TarnwickError::javascript(settings::element_rect_corners_unexpected_value_message(cdp::compact_json(value))));
  }
  Result<std::vector<Point>> corners = parse_corner_list(value.get_ref<const std::string&>());
  if (!corners) return fail(std::move(corners.error()));
  return std::optional<std::vector<Point>>(std::move(*corners));
}

Result<Point> value_as_f64_pair(const json& value, std::string_view label) {
  json parsed;
  const json* items = &value;
  if (value.is_string()) {
    try {
      parsed = json::parse(value.get_ref<const std::string&>());
    } catch (const std::exception& e) {
      return fail(TarnwickError::serialization(settings::coordinate_pair_parse_failed_message(label, e.what())));
    }
    if (!parsed.is_array()) {
      return fail(TarnwickError::serialization(settings::coordinate_pair_parse_failed_message(label, "expected an array")));
    }
    items = &parsed;
  } else if (!value.is_array()) {
    return fail(TarnwickError::javascript(settings::coordinate_pair_missing_message(label)));
  }
  if (items->size() != 2) return fail(TarnwickError::javascript(settings::coordinate_pair_not_two_message(label)));
  const json& x = (*items)[0];
  const json& y = (*items)[1];
  if (!x.is_number()) {
    return fail(TarnwickError::javascript(settings::value_coordinate_not_numeric_message(label, "x", cdp::compact_json(x))));
  }
  if (!y.is_number()) {
    return fail(TarnwickError::javascript(settings::value_coordinate_not_numeric_message(label, "y", cdp::compact_json(y))));
  }
  return Point{x.get<double>(), y.get<double>()};
}

// ---- the element's box ----

Result<std::optional<std::vector<Point>>> Element::rect_viewport_corners() const {
  Result<json> value = run_world_js(kViewportCornersScript);
  if (!value) return fail(std::move(value.error()));
  return rect_corners_from_value(*value);
}

Result<std::optional<std::vector<Point>>> Element::rect_corners() const {
  Result<json> value = run_world_js(kPageCornersScript);
  if (!value) return fail(std::move(value.error()));
  return rect_corners_from_value(*value);
}

Result<bool> Element::has_rect() const {
  Result<std::optional<std::vector<Point>>> corners = rect_viewport_corners();
  if (!corners) return fail(std::move(corners.error()));
  return corners->has_value();
}

Result<std::optional<Point>> Element::rect_viewport_midpoint() const {
  Result<std::optional<std::vector<Point>>> corners = rect_viewport_corners();
  if (!corners) return fail(std::move(corners.error()));
  if (!*corners) return std::optional<Point>();
  const std::vector<Point>& c = **corners;
  // Our script always gives four corners; a shorter list is not a box.
  if (c.size() < 3) return std::optional<Point>();
  return std::optional<Point>(Point{(c[0].first + c[1].first) / 2, (c[0].second + c[2].second) / 2});
}

Result<std::optional<Point>> Element::rect_size() const {
  Result<std::optional<std::vector<Point>>> corners = rect_corners();
  if (!corners) return fail(std::move(corners.error()));
  if (!*corners) return std::optional<Point>();
  const std::vector<Point>& c = **corners;
  // Our scripts always give four corners; a shorter list is not a box.
  if (c.size() < 3) {
    json shown = json::array();
    for (const Point& p : c) shown.push_back(json::array({p.first, p.second}));
    return fail(TarnwickError::javascript(settings::element_rect_corners_unexpected_value_message(cdp::compact_json(shown))));
  }
  return std::optional<Point>(Point{std::fabs(c[1].first - c[0].first), std::fabs(c[2].second - c[0].second)});
}

// ---- frame offsets ----

Result<std::optional<Point>> Element::frame_owner_viewport_location(std::string_view frame_id) const {
  return runtime->block_on(owner_corner_by_frame_id(client_page, std::string(frame_id)));
}

Result<std::optional<Point>> Element::frame_viewport_offset() const {
  // The element's own window answers first: an element of the top document
  // (the common case) costs this one script and nothing else.
  Result<json> top = run_world_js(kTopFrameScript);
  if (!top) {
    return fail(frame_id_error(TarnwickError::page_operation(settings::localized_error_with_detail(
        "element top-frame check failed", "元素顶层 frame 检查失败", top.error().text()))));
  }
  Result<bool> is_top = value_as_bool(*top, kTopFrameLabel);
  if (!is_top) return fail(frame_id_error(is_top.error()));
  if (*is_top) return std::optional<Point>(Point{0.0, 0.0});

  // An iframe element belongs to the frame whose document holds it, so the
  // owner sought is that of the element's window, never the element itself.
  Result<cdp::runtime::EvaluateResult> owner_object = runtime->block_on(
      call_world_fn_with_timeout(javascript_timeout_ms, std::string(kFrameElementFunction)));
  if (!owner_object) return fail(frame_id_error(owner_object.error()));
  // A page may replace the getter; what it throws is no owner.
  if (owner_object->exception_details) {
    return fail(frame_id_error(TarnwickError::javascript(thrown_text(*owner_object->exception_details))));
  }
  if (owner_object->result.object_id) {
    Result<std::optional<Point>> location =
        runtime->block_on(owner_corner_by_object(client_page, std::move(*owner_object->result.object_id)));
    if (!location) return fail(owner_location_error(kFrameElementName, location.error()));
    return location;
  }

  // The parent is of another origin: find the frame holding the element by a
  // marker on it, then its owner through the DOM domain.
  std::string main_frame_id;
  if (std::optional<std::string> tracked = client_page.main_frame_id()) {
    main_frame_id = std::move(*tracked);
  } else {
    Result<std::string> asked = read_main_frame_id(*this);
    if (!asked) return fail(std::move(asked.error()));
    main_frame_id = std::move(*asked);
  }
  const std::string marker = marker_batch_base(next_marker_batch()) + "-frame-owner";
  if (Status marked = set_attr(kElementMarkerAttribute, marker); !marked) return fail(frame_id_error(marked.error()));
  const std::string selector = fmt::format("css:[{}=\"{}\"]", kElementMarkerAttribute, marker);
  Result<std::optional<std::string>> scanned = scan_frames_for_marker(*this, main_frame_id, selector);
  (void)remove_attr(kElementMarkerAttribute);
  if (!scanned) return fail(frame_id_error(scanned.error()));
  if (!*scanned || **scanned == main_frame_id) return std::optional<Point>(Point{0.0, 0.0});

  Result<std::optional<Point>> location = frame_owner_viewport_location(**scanned);
  if (!location) return fail(owner_location_error(**scanned, location.error()));
  return location;
}

}  // namespace tarnwick
