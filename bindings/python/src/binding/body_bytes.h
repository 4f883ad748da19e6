// Response bodies as bytes objects.
//
// A body that outgrows the room first made for it (one whose length was not
// announced, or past the room an announced length gets at once) is received
// straight into a bytes object of its own, which `Response.content` then
// hands out: the body is held once, by the response, its text decoding and
// Python alike, and reading `content` costs nothing. Other bodies (small
// ones, and those received in room made once for an announced length, whose
// text may share their string) are copied into a bytes object once.
#pragma once

#include "binding/py.h"
#include "session/net/body.h"

namespace tarnwick::binding {

// From now on, bodies that would go into pages of their own go into bytes
// objects, until the interpreter's exit hooks run. Called by the module's
// execution step.
void keep_big_bodies_in_bytes();

// The bytes object that holds `body` whole, borrowed; nullptr when the body
// is held elsewhere.
PyObject* body_bytes(const net::Body& body);

// Lets go of the bytes objects of bodies that were let go without the
// interpreter lock. Needs the lock.
void drop_released_bodies();

// Calls drop_released_bodies() when it goes out of scope: a request drops
// the previous response's body with the lock released.
struct DropReleasedBodies {
  DropReleasedBodies() = default;
  DropReleasedBodies(const DropReleasedBodies&) = delete;
  DropReleasedBodies& operator=(const DropReleasedBodies&) = delete;
  ~DropReleasedBodies() { drop_released_bodies(); }
};

}  // namespace tarnwick::binding
