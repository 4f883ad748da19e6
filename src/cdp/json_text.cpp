/*
 * Turns JSON values and texts into compact JSON text, either failing on invalid UTF-8 (strict) or
 * writing it as U+FFFD (lossy).
 */
#include "cdp/json_text.h"

#include <nlohmann/json.hpp>

namespace tarnwick::cdp {

using nlohmann::json;

Result<std::string> strict_json(const json& value) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return fail(TarnwickError::serialization(e.what()));
  }
}

Result<std::string> quote_json(std::string_view text) { return strict_json(json(std::string(text))); }

std::string quote_json_lossy(std::string_view text) { return compact_json(json(std::string(text))); }

void append_json_string(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // One quote, backslash, control or non-ASCII byte sends the whole text through full escaping;
    // "Page.enable", by contrast, is copied between quotes as is.
    if (c == '"' || c == '\\' || b < 0x20 || b >= 0x80) {
      out += quote_json_lossy(text);
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

std::string compact_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace tarnwick::cdp
