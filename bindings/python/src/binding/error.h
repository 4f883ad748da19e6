// Library errors as Python exceptions.
#pragma once

#include "binding/py.h"
#include "error/error.h"

namespace tarnwick::binding {

// The RuntimeError for one library error: its single argument is the error's
// display text, and it carries, set in this order, `kind`, `operation`,
// `locator`, `url`, `timeout`, `matched_count`, `element_state` and
// `failure_reason`. The seven diagnostic attributes come only from an error
// that is Diagnosed at its outermost level; otherwise they are None. Takes
// the interpreter lock for its own work when the caller does not hold it.
Ref error(const TarnwickError& e);

// Sets error(e) as the current exception and throws PythonError.
[[noreturn]] void raise_error(const TarnwickError& e);

}  // namespace tarnwick::binding
