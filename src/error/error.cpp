/*
 * Maps each error variant to its name and its English and Chinese headings from one table, and
 * implements the error type's copying, wrapping and text forms. A Diagnosed error owns the error
 * it wraps and a diagnostic. root() follows those wrappers down to the plain error, and that
 * error's variant and detail make the display text. debug() renders the derived-style form,
 * nesting wrappers and printing each optional diagnostic field as None or Some(...).
 */
#include "error/error.h"

#include <cerrno>

#include <fmt/format.h>

#include "settings/settings.h"

namespace tarnwick {

namespace {

struct VariantInfo {
  std::string_view name;
  std::string_view en;
  std::string_view zh;
};

// Indexed by the enum's value, so the rows must stay in ErrorVariant's order. Diagnosed's row is
// empty because text() always uses the root, and the root is never Diagnosed.
constexpr VariantInfo kVariants[] = {
    {"BrowserLaunch", "browser launch failed", "浏览器启动失败"},
    {"BrowserOperation", "browser operation failed", "浏览器操作失败"},
    {"PageOperation", "page operation failed", "页面操作失败"},
    {"ElementNotFound", "element not found", "没有找到元素"},
    {"ElementDetached", "element is detached", "元素已失效"},
    {"ElementAmbiguous", "element relocation is ambiguous", "元素重新定位存在歧义"},
    {"UnsupportedLocator", "unsupported locator syntax", "定位符语法不受支持"},
    {"UnsupportedOperation", "unsupported operation", "不支持的操作"},
    {"JavaScript", "javascript evaluation failed", "JavaScript 执行失败"},
    {"Http", "http operation failed", "HTTP 操作失败"},
    {"Io", "io error", "IO 错误"},
    {"Timeout", "timeout waiting for locator", "等待超时"},
    {"Serialization", "serialization error", "序列化错误"},
    {"Diagnosed", "", ""},
};

const VariantInfo& info(ErrorVariant v) { return kVariants[static_cast<int>(v)]; }

// Quotes a string for debug(), escaping quote, backslash, newline, carriage return and tab. Every
// other byte is copied as is, so the letter a followed by a newline becomes "a\n" with its quotes.
std::string debug_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// Strings are quoted through debug_text and numbers are printed bare, as in Some(30000) for a
// timeout.
template <class T>
std::string debug_opt(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return "Some(" + debug_text(*v) + ")";
  } else {
    return fmt::format("Some({})", *v);
  }
}

}  // namespace

std::string_view error_message_en(ErrorVariant v) { return info(v).en; }
std::string_view error_message_zh(ErrorVariant v) { return info(v).zh; }
std::string_view error_variant_name(ErrorVariant v) { return info(v).name; }

// Only diagnosed() builds a Diagnosed error, and it always sets the inner error. A Diagnosed
// variant passed here becomes Io, so root() never meets a wrapper without an inner error.
TarnwickError::TarnwickError(ErrorVariant variant, std::string detail)
    : variant_(variant == ErrorVariant::Diagnosed ? ErrorVariant::Io : variant), detail_(std::move(detail)) {}

// Deep copy: the wrapped error and the diagnostic are cloned, so the copy owns its whole chain.
TarnwickError::TarnwickError(const TarnwickError& other)
    : variant_(other.variant_),
      detail_(other.detail_),
      inner_(other.inner_ ? std::make_unique<TarnwickError>(*other.inner_) : nullptr),
      diagnostic_(other.diagnostic_ ? std::make_unique<ErrorDiagnostic>(*other.diagnostic_) : nullptr) {}

// Builds the full copy first and then move-assigns it, so a failed allocation leaves this error
// unchanged.
TarnwickError& TarnwickError::operator=(const TarnwickError& other) {
  if (this != &other) {
    TarnwickError copy(other);
    *this = std::move(copy);
  }
  return *this;
}

TarnwickError TarnwickError::from_io(const std::error_code& ec) {
  return io(ec.message());
}

// Reads errno at the moment of the call, so it must come before any other call that can change
// errno.
TarnwickError TarnwickError::from_errno() { return from_io(std::error_code(errno, std::generic_category())); }

// Consumes this error by moving it into the new wrapper. Wrapping an already diagnosed error nests
// the wrappers, and root() and detail() still reach the plain error at the bottom.
TarnwickError TarnwickError::diagnosed(ErrorDiagnostic diagnostic) && {
  TarnwickError out;
  out.variant_ = ErrorVariant::Diagnosed;
  out.inner_ = std::make_unique<TarnwickError>(std::move(*this));
  out.diagnostic_ = std::make_unique<ErrorDiagnostic>(std::move(diagnostic));
  return out;
}

const TarnwickError& TarnwickError::root() const {
  const TarnwickError* e = this;
  while (e->variant_ == ErrorVariant::Diagnosed) e = e->inner_.get();
  return *e;
}

// Heading and detail both come from the root, so wrapping an error never changes its display text.
std::string TarnwickError::text() const {
  const TarnwickError& r = root();
  return settings::localized_error_with_detail(info(r.variant_).en, info(r.variant_).zh, r.detail_);
}

// A wrapper prints its inner error and its diagnostic recursively. A plain error prints as its
// name with the quoted detail, as in Timeout("...").
std::string TarnwickError::debug() const {
  if (variant_ == ErrorVariant::Diagnosed) {
    return fmt::format("Diagnosed {{ error: {}, diagnostic: {} }}", inner_->debug(), diagnostic_->debug());
  }
  return fmt::format("{}({})", info(variant_).name, debug_text(detail_));
}

// Lists every field in declaration order. The doubled braces in the format string print as literal
// braces.
std::string ErrorDiagnostic::debug() const {
  return fmt::format(
      "ErrorDiagnostic {{ operation: {}, locator: {}, url: {}, timeout_ms: {}, matched_count: {}, "
      "element_state: {}, failure_reason: {}, current_revision: {}, expected_revision: {} }}",
      debug_opt(operation), debug_opt(locator), debug_opt(url), debug_opt(timeout_ms), debug_opt(matched_count),
      debug_opt(element_state), debug_opt(failure_reason), debug_opt(current_revision), debug_opt(expected_revision));
}

}  // namespace tarnwick
