/*
 * Turns a TarnwickError into a short kind string taken from the variant of the error returned by
 * root(). Browser-operation and unsupported-operation errors whose detail begins with a known
 * English or Chinese prefix are reported as invalid_input instead. Diagnosed errors end up as
 * "io".
 */
#include "protocol/protocol.h"

namespace tarnwick::protocol {

// Both languages: the kind must not depend on the message language.
bool detail_maps_to_invalid_input(std::string_view detail) {
  // A detail beginning "scroll amount must " or "滚动距离必须" both yield true. Any other prefix, or a
  // match in mid-text, yields false.
  for (std::string_view head : {"zoom factor must ", "缩放比例必须", "scroll amount must ", "滚动距离必须"}) {
    if (detail.starts_with(head)) return true;
  }
  return false;
}

std::string_view tarnwick_error_kind(const TarnwickError& error) {
  // The kind comes from the error that root() returns, not from the error passed in.
  const TarnwickError& root = error.root();
  switch (root.variant()) {
    case ErrorVariant::BrowserLaunch: return "browser_launch";
    case ErrorVariant::BrowserOperation:
      return detail_maps_to_invalid_input(root.detail()) ? "invalid_input" : "browser_operation";
    case ErrorVariant::PageOperation: return "page_operation";
    case ErrorVariant::ElementNotFound: return "element_not_found";
    case ErrorVariant::ElementDetached: return "element_detached";
    case ErrorVariant::ElementAmbiguous: return "element_ambiguous";
    case ErrorVariant::UnsupportedLocator: return "unsupported_locator";
    case ErrorVariant::UnsupportedOperation:
      return detail_maps_to_invalid_input(root.detail()) ? "invalid_input" : "unsupported_operation";
    case ErrorVariant::JavaScript: return "javascript";
    case ErrorVariant::Http: return "http";
    case ErrorVariant::Io: return "io";
    case ErrorVariant::Timeout: return "timeout";
    case ErrorVariant::Serialization: return "serialization";
    // Diagnosed breaks out of the switch and shares the final "io" with any variant the switch
    // does not return for.
    case ErrorVariant::Diagnosed: break;
  }
  return "io";
}

}  // namespace tarnwick::protocol
