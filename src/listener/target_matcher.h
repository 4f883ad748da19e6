// URL filters shared by the network listener and request interception: every
// URL, substrings, or regular expressions searched anywhere in the URL.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "settings/settings.h"

namespace re2 {
class RE2;
}

namespace tarnwick {

// The target a URL passed with: the substring, or the regular expression's
// source text as it was given. Absent when every URL passes.
struct TargetMatch {
  std::optional<std::string> target;
};

class TargetMatcher {
 public:
  enum class Kind { Any, Substrings, Regexes };

  // Every URL passes.
  TargetMatcher();

  // Absent or empty targets give Any; otherwise substrings exactly as given
  // (no trimming, no case change), or regular expressions compiled in list
  // order when `is_regex` is set. The first pattern that does not compile
  // gives the BrowserOperation error "invalid {} regex `{}`: {}" filled with
  // `rule_kind`, the pattern and the compiler's text.
  static Result<TargetMatcher> compile(const std::optional<std::vector<std::string>>& targets, bool is_regex,
                                       settings::Word rule_kind);

  Kind kind() const { return kind_; }
  // The substrings or pattern texts as given; empty for Any.
  const std::vector<std::string>& targets() const { return targets_; }

  // Tries the targets in their order; the first that occurs in (or, for a
  // regular expression, finds a match anywhere in) the URL decides.
  // Substrings compare bytes, case-sensitively.
  std::optional<TargetMatch> match(std::string_view url) const;
  bool matches(std::string_view url) const { return match(url).has_value(); }

 private:
  Kind kind_ = Kind::Any;
  std::vector<std::string> targets_;
  // Compiled expressions are immutable and thread-safe to search, so copies
  // of a matcher share them.
  std::vector<std::shared_ptr<const re2::RE2>> regexes_;
};

// The per-entry rule of method and resource-type filters: each text with ASCII
// a-z turned to A-Z and nothing else changed (no trimming; "" stays an entry);
// duplicates collapse. An empty list gives an empty set.
std::set<std::string> upper_ascii_set(const std::vector<std::string>& texts);

// ASCII a-z turned to A-Z, every other byte kept.
std::string ascii_upper(std::string_view s);

}  // namespace tarnwick
