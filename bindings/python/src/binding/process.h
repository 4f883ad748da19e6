// Objects of a browser (its pages, elements, frames, shadow roots and
// network trackers) belong to the process that launched or attached it.
// A child made by fork() inherits them but not the threads that serve them
// (the runtime's workers, the connection's reader), so a call there would
// wait forever: it fails at once instead, and the child's copies are never
// torn down (that would join threads the child does not have, or end the
// parent's browser). A browser launched in the child itself works as usual.
#pragma once

namespace tarnwick {
class Browser;
class Page;
class Element;
class Frame;
class ShadowRoot;
class Listener;
class Interceptor;
class InterceptedRequest;
}  // namespace tarnwick

namespace tarnwick::binding {

// True when `value` was made by another process (this is a forked child).
bool made_elsewhere(const Browser& value);
bool made_elsewhere(const Page& value);
bool made_elsewhere(const Element& value);
bool made_elsewhere(const Frame& value);
bool made_elsewhere(const ShadowRoot& value);
bool made_elsewhere(const Listener& value);
bool made_elsewhere(const Interceptor& value);
bool made_elsewhere(const InterceptedRequest& value);

// Raises RuntimeError naming both processes when made_elsewhere(value).
void refuse_made_elsewhere(const Browser& value);
void refuse_made_elsewhere(const Page& value);
void refuse_made_elsewhere(const Element& value);
void refuse_made_elsewhere(const Frame& value);
void refuse_made_elsewhere(const ShadowRoot& value);
void refuse_made_elsewhere(const Listener& value);
void refuse_made_elsewhere(const Interceptor& value);
void refuse_made_elsewhere(const InterceptedRequest& value);

template <class T>
concept ProcessBound = requires(const T& value) { made_elsewhere(value); };

}  // namespace tarnwick::binding
