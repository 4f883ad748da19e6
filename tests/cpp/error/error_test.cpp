/*
 * Checks how TarnwickError renders its display and debug text, which kind string
 * protocol::tarnwick_error_kind reports for each constructor, and how diagnosed() layers work.
 * Each diagnosed() call wraps the current error in a new layer that holds a diagnostic. inner()
 * reaches the previous layer, and root() reaches the undiagnosed error. The text and the kind
 * always come from that root.
 */
#include <gtest/gtest.h>

#include "error/error.h"
#include "protocol/protocol.h"
#include "settings/settings.h"

namespace tarnwick {
namespace {

// A locator that is empty or only blanks drops the suffix. Any other locator is kept verbatim, so
// "  #a  " gives the colon, a space, then its own two leading spaces.
TEST(Error, DisplayText) {
  EXPECT_EQ(TarnwickError::element_not_found("").text(), "element not found");
  EXPECT_EQ(TarnwickError::element_not_found("   ").text(), "element not found");
  EXPECT_EQ(TarnwickError::element_not_found("  #a  ").text(), "element not found:   #a  ");
  EXPECT_EQ(TarnwickError::page_operation("boom").text(), "page operation failed: boom");
}

// The last diagnosed() call is the outermost layer, so diagnostic() returns outer_diag while
// inner() still holds inner_diag.
TEST(Error, DiagnosedKeepsRootTextAndKind) {
  ErrorDiagnostic inner_diag{.operation = "click", .locator = "#a"};
  ErrorDiagnostic outer_diag{.operation = "fill", .timeout_ms = 5};
  TarnwickError e = TarnwickError::timeout("x timed out after 5 ms").diagnosed(inner_diag).diagnosed(outer_diag);
  EXPECT_TRUE(e.is_diagnosed());
  EXPECT_EQ(e.text(), "timeout waiting for locator: x timed out after 5 ms");
  EXPECT_EQ(protocol::tarnwick_error_kind(e), "timeout");
  EXPECT_EQ(*e.diagnostic(), outer_diag);
  ASSERT_NE(e.inner(), nullptr);
  EXPECT_EQ(*e.inner()->diagnostic(), inner_diag);
  EXPECT_EQ(e.root().variant(), ErrorVariant::Timeout);

  // An undiagnosed error is its own root and has a null diagnostic.
  TarnwickError plain = TarnwickError::io("x");
  EXPECT_EQ(&plain.root(), &plain);
  EXPECT_EQ(plain.diagnostic(), nullptr);

  TarnwickError copy = e;  // deep copy
  EXPECT_EQ(copy.text(), e.text());
  // The nested layer is still reachable through the copy with its own diagnostic.
  EXPECT_EQ(*copy.inner()->diagnostic(), inner_diag);
}

// The kind depends on the message as well as the variant. browser_operation or
// unsupported_operation carrying exactly the zoom-factor text reports "invalid_input". A leading
// space, or page_operation with the same text, keeps the variant's own kind, and a diagnosed
// wrapper keeps the root's mapping.
TEST(Error, Kinds) {
  const std::string zoom = settings::zoom_factor_must_be_positive_message(0);
  struct Case {
    TarnwickError error;
    std::string_view kind;
  } cases[] = {
      {TarnwickError::browser_launch("x"), "browser_launch"},
      {TarnwickError::browser_operation("x"), "browser_operation"},
      {TarnwickError::browser_operation(zoom), "invalid_input"},
      {TarnwickError::browser_operation(" " + zoom), "browser_operation"},
      {TarnwickError::page_operation(zoom), "page_operation"},
      {TarnwickError::element_not_found("x"), "element_not_found"},
      {TarnwickError::element_detached("x"), "element_detached"},
      {TarnwickError::element_ambiguous("x"), "element_ambiguous"},
      {TarnwickError::unsupported_locator("x"), "unsupported_locator"},
      {TarnwickError::unsupported_operation("zoom factor must be positive"), "invalid_input"},
      {TarnwickError::unsupported_operation("x"), "unsupported_operation"},
      {TarnwickError::javascript("x"), "javascript"},
      {TarnwickError::http("x"), "http"},
      {TarnwickError::io("x"), "io"},
      {TarnwickError::timeout("x"), "timeout"},
      {TarnwickError::serialization("x"), "serialization"},
      {TarnwickError::browser_operation(zoom).diagnosed({}), "invalid_input"},
  };
  // debug() is streamed so that a failing case names the error it checked.
  for (const auto& c : cases) EXPECT_EQ(protocol::tarnwick_error_kind(c.error), c.kind) << c.error.debug();
}

TEST(Error, FromIo) {
  // from_io maps a std::error_code to the io kind and appends the code's message after "io error:
  // ".
  TarnwickError e = TarnwickError::from_io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(protocol::tarnwick_error_kind(e), "io");
  EXPECT_EQ(e.text(), "io error: No such file or directory");
}

TEST(Error, DebugForm) {
  // Quotes inside the payload are escaped in the debug form.
  EXPECT_EQ(TarnwickError::http("a\"b").debug(), "Http(\"a\\\"b\")");
  std::string d = TarnwickError::io("x").diagnosed({.url = "u"}).debug();
  // rfind(prefix, 0) == 0 is a starts-with check, so the later diagnostic fields are left
  // unpinned.
  EXPECT_EQ(d.rfind("Diagnosed { error: Io(\"x\"), diagnostic: ErrorDiagnostic { operation: None, locator: None, "
                    "url: Some(\"u\")",
                    0),
            0u)
      << d;
}

}  // namespace
}  // namespace tarnwick
