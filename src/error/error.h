// The one error type of the library, and the Result alias every fallible
// operation returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tarnwick {

// Context of a failed user-level operation. Every field is optional.
struct ErrorDiagnostic {
  std::optional<std::string> operation;
  std::optional<std::string> locator;
  std::optional<std::string> url;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::size_t> matched_count;
  std::optional<std::string> element_state;
  std::optional<std::string> failure_reason;
  // Never set by the library; kept so diagnostics can carry revisions later.
  std::optional<std::string> current_revision;
  std::optional<std::string> expected_revision;

  std::string debug() const;
  bool operator==(const ErrorDiagnostic&) const = default;
};

enum class ErrorVariant {
  BrowserLaunch,
  BrowserOperation,
  PageOperation,
  ElementNotFound,
  ElementDetached,
  ElementAmbiguous,
  UnsupportedLocator,
  UnsupportedOperation,
  JavaScript,
  Http,
  Io,
  Timeout,
  Serialization,
  Diagnosed,
};

class TarnwickError {
 public:
  // A plain variant with its detail text. `variant` must not be Diagnosed.
  TarnwickError(ErrorVariant variant, std::string detail);

  static TarnwickError browser_launch(std::string d) { return {ErrorVariant::BrowserLaunch, std::move(d)}; }
  static TarnwickError browser_operation(std::string d) { return {ErrorVariant::BrowserOperation, std::move(d)}; }
  static TarnwickError page_operation(std::string d) { return {ErrorVariant::PageOperation, std::move(d)}; }
  static TarnwickError element_not_found(std::string d) { return {ErrorVariant::ElementNotFound, std::move(d)}; }
  static TarnwickError element_detached(std::string d) { return {ErrorVariant::ElementDetached, std::move(d)}; }
  static TarnwickError element_ambiguous(std::string d) { return {ErrorVariant::ElementAmbiguous, std::move(d)}; }
  static TarnwickError unsupported_locator(std::string d) { return {ErrorVariant::UnsupportedLocator, std::move(d)}; }
  static TarnwickError unsupported_operation(std::string d) { return {ErrorVariant::UnsupportedOperation, std::move(d)}; }
  static TarnwickError javascript(std::string d) { return {ErrorVariant::JavaScript, std::move(d)}; }
  static TarnwickError http(std::string d) { return {ErrorVariant::Http, std::move(d)}; }
  static TarnwickError io(std::string d) { return {ErrorVariant::Io, std::move(d)}; }
  static TarnwickError timeout(std::string d) { return {ErrorVariant::Timeout, std::move(d)}; }
  static TarnwickError serialization(std::string d) { return {ErrorVariant::Serialization, std::move(d)}; }

  // An operating-system I/O error: Io with the system's own message.
  static TarnwickError from_io(const std::error_code& ec);
  // The current errno as an Io error.
  static TarnwickError from_errno();

  TarnwickError(const TarnwickError& other);
  TarnwickError& operator=(const TarnwickError& other);
  TarnwickError(TarnwickError&&) noexcept = default;
  TarnwickError& operator=(TarnwickError&&) noexcept = default;
  ~TarnwickError() = default;

  // Wraps this error (even one already diagnosed) with a diagnostic.
  TarnwickError diagnosed(ErrorDiagnostic diagnostic) &&;

  ErrorVariant variant() const { return variant_; }
  bool is_diagnosed() const { return variant_ == ErrorVariant::Diagnosed; }
  // The innermost error that is not Diagnosed.
  const TarnwickError& root() const;
  // The root's variant and detail.
  ErrorVariant root_variant() const { return root().variant_; }
  const std::string& detail() const { return root().detail_; }
  // For a Diagnosed error: the wrapped error and the diagnostic; null otherwise.
  const TarnwickError* inner() const { return inner_.get(); }
  const ErrorDiagnostic* diagnostic() const { return diagnostic_.get(); }

  // The display text: the root's localised message, then ": " and the
  // detail, or the message alone when the detail is blank.
  std::string text() const;
  // The derived-style debug form, e.g. Timeout("...").
  std::string debug() const;

 private:
  TarnwickError() = default;
  ErrorVariant variant_ = ErrorVariant::Io;
  std::string detail_;
  std::unique_ptr<TarnwickError> inner_;
  std::unique_ptr<ErrorDiagnostic> diagnostic_;
};

// English and Chinese messages of a variant (Diagnosed has none of its own).
std::string_view error_message_en(ErrorVariant v);
std::string_view error_message_zh(ErrorVariant v);
std::string_view error_variant_name(ErrorVariant v);

template <class T>
using Result = std::expected<T, TarnwickError>;
using Status = std::expected<void, TarnwickError>;

inline std::unexpected<TarnwickError> fail(TarnwickError e) { return std::unexpected<TarnwickError>(std::move(e)); }

}  // namespace tarnwick
