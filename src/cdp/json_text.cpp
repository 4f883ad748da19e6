#include "cdp/json_text.h"

#include <nlohmann/json.hpp>

namespace tarnwick::cdp {

using nlohmann::json;

Result<std::string> quote_json(std::string_view text) {
  try {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return fail(TarnwickError::serialization(e.what()));
  }
}

std::string quote_json_lossy(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tarnwick::cdp
