// Stable error-kind names, as programs see them.
#pragma once

#include <string_view>

#include "error/error.h"

namespace tarnwick::protocol {

// One of the fourteen kind strings; decided by the error's root.
std::string_view tarnwick_error_kind(const TarnwickError& error);

// True when a BrowserOperation/UnsupportedOperation detail is really an
// invalid argument (a rejected zoom factor or scroll amount).
bool detail_maps_to_invalid_input(std::string_view detail);

}  // namespace tarnwick::protocol
