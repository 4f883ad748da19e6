// The errors of the connection layer and of opening it: a plain text in a
// BrowserOperation error (connection.h lists the texts).
#pragma once

#include <string>
#include <utility>

#include "error/error.h"

namespace tarnwick::cdp {

inline TarnwickError client_error(std::string text) { return TarnwickError::browser_operation(std::move(text)); }

}  // namespace tarnwick::cdp
