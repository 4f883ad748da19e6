/*
 * Turns a target list into one of three matching modes and tests URLs against it, and also
 * upper-cases texts for the method and resource-type filters. compile chooses the mode once: Any,
 * Substrings or Regexes. match then walks targets_ in list order. In Regexes mode, regexes_ and
 * targets_ are filled in the same order, so index i pairs each compiled expression with its source
 * text.
 */
#include "listener/target_matcher.h"

#include <re2/re2.h>

namespace tarnwick {

TargetMatcher::TargetMatcher() = default;

Result<TargetMatcher> TargetMatcher::compile(const std::optional<std::vector<std::string>>& targets, bool is_regex,
                                             settings::Word rule_kind) {
  TargetMatcher m;
  // Returns the default matcher as is, with kind_ Any and targets_ empty, so no regex is compiled.
  if (!targets || targets->empty()) return m;
  m.targets_ = *targets;
  if (!is_regex) {
    m.kind_ = Kind::Substrings;
    return m;
  }
  m.kind_ = Kind::Regexes;
  RE2::Options options;
  // Bad patterns are reported through the returned error, not on stderr.
  options.set_log_errors(false);
  m.regexes_.reserve(targets->size());
  for (const std::string& pattern : *targets) {
    auto re = std::make_shared<const RE2>(pattern, options);
    if (!re->ok()) {
      return fail(TarnwickError::browser_operation(settings::invalid_regex_message(rule_kind, pattern, re->error())));
    }
    m.regexes_.push_back(std::move(re));
  }
  return m;
}

std::optional<TargetMatch> TargetMatcher::match(std::string_view url) const {
  switch (kind_) {
    case Kind::Any:
      return TargetMatch{};
    case Kind::Substrings:
      for (const std::string& t : targets_) {
        if (url.find(t) != std::string_view::npos) return TargetMatch{t};
      }
      return std::nullopt;
    case Kind::Regexes:
      for (std::size_t i = 0; i < regexes_.size(); ++i) {
        // The same index i picks the pattern's source text, because compile pushed patterns and
        // targets in one list order.
        if (RE2::PartialMatch(url, *regexes_[i])) return TargetMatch{targets_[i]};
      }
      return std::nullopt;
  }
  // Reached only by a Kind value outside the three enumerators.
  return std::nullopt;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::set<std::string> upper_ascii_set(const std::vector<std::string>& texts) {
  std::set<std::string> out;
  for (const std::string& t : texts) out.insert(ascii_upper(t));
  return out;
}

}  // namespace tarnwick
