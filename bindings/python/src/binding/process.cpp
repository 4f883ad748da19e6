/*
 * Answers, for each bound object type, whether it was made by another process, and raises that
 * object's error when it was. Each overload reads the object's runtime (a Frame goes through its
 * page) and hands it to one of two shared helpers, so the rule lives in one place. An object with
 * no runtime counts as made here: it is never reported and never refused.
 */
#include "binding/process.h"

#include "binding/error.h"
#include "browser/browser.h"
#include "element/element.h"
#include "frame/frame.h"
#include "intercept/interceptor.h"
#include "listener/listener.h"
#include "page/page.h"
#include "shadow_root/shadow_root.h"

namespace tarnwick::binding {

namespace {

// True only when there is a runtime and it reports that the current process does not own it.
bool elsewhere(const cdp::RuntimePtr& runtime) { return runtime && !runtime->in_owner_process(); }

// The failure raised is the status that check_process itself returns, so its message comes from
// the runtime. When the check passes, nothing happens.
void refuse(const cdp::RuntimePtr& runtime) {
  if (!runtime) return;
  if (Status here = runtime->check_process(); !here) raise_error(here.error());
}

}  // namespace

bool made_elsewhere(const Browser& value) { return elsewhere(value.runtime()); }
bool made_elsewhere(const Page& value) { return elsewhere(value.runtime()); }
bool made_elsewhere(const Element& value) { return elsewhere(value.runtime); }
bool made_elsewhere(const Frame& value) { return elsewhere(value.page.runtime()); }
bool made_elsewhere(const ShadowRoot& value) { return elsewhere(value.runtime); }
bool made_elsewhere(const Listener& value) { return elsewhere(value.runtime()); }
bool made_elsewhere(const Interceptor& value) { return elsewhere(value.runtime()); }
bool made_elsewhere(const InterceptedRequest& value) { return elsewhere(value.runtime()); }

void refuse_made_elsewhere(const Browser& value) { refuse(value.runtime()); }
void refuse_made_elsewhere(const Page& value) { refuse(value.runtime()); }
void refuse_made_elsewhere(const Element& value) { refuse(value.runtime); }
void refuse_made_elsewhere(const Frame& value) { refuse(value.page.runtime()); }
void refuse_made_elsewhere(const ShadowRoot& value) { refuse(value.runtime); }
void refuse_made_elsewhere(const Listener& value) { refuse(value.runtime()); }
void refuse_made_elsewhere(const Interceptor& value) { refuse(value.runtime()); }
void refuse_made_elsewhere(const InterceptedRequest& value) { refuse(value.runtime()); }

}  // namespace tarnwick::binding
