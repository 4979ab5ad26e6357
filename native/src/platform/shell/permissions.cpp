/*
 * Matches text against patterns with '*' wildcards and uses them to decide which command grants
 * fit a call and whether a URL may be opened. A WildcardPattern splits its pattern at the stars
 * into literal runs and records whether it starts or ends with a star. matches then walks those
 * runs left to right through the text. ScopeEntry builds a pattern from an entry's "url" member,
 * which may_open_url checks deny first, then allow.
 */
#include "platform/shell/permissions.hpp"

namespace pellmora::shell {

WildcardPattern::WildcardPattern(std::string_view pattern) : pattern_(pattern) {
  leading_star_ = !pattern.empty() && pattern.front() == '*';
  trailing_star_ = !pattern.empty() && pattern.back() == '*';
  std::size_t start = 0;
  // For example, "a*b**c" gives the runs "a", "b" and "c". Empty runs between adjacent stars are
  // dropped. Using <= lets the run after the last star be taken.
  while (start <= pattern.size()) {
    std::size_t star = pattern.find('*', start);
    if (star == std::string_view::npos) star = pattern.size();
    if (star > start) literals_.emplace_back(pattern.substr(start, star - start));
    start = star + 1;
  }
}

bool WildcardPattern::matches(std::string_view text) const {
  // With no runs the pattern was empty or only stars: "*" or "**" matches any text, "" only the
  // empty text.
  if (literals_.empty()) return leading_star_ || text.empty();
  std::size_t pos = 0;
  for (std::size_t i = 0; i < literals_.size(); ++i) {
    const std::string& lit = literals_[i];
    const bool first = i == 0, last = i + 1 == literals_.size();
    if (first && !leading_star_) {
      if (text.substr(0, lit.size()) != lit) return false;
      pos = lit.size();
      if (last && !trailing_star_) return pos == text.size();
      continue;
    }
    if (last && !trailing_star_) {
      // The last run must end the text, after everything matched so far.
      if (text.size() < pos + lit.size()) return false;
      // The size check keeps the final run from overlapping text already matched. For example,
      // "ab*b" fails on "ab": pos is 2 and 2 < 3.
      return text.substr(text.size() - lit.size()) == lit;
    }
    // Middle runs take the leftmost match from pos. For example, "a*b*c" on "axbyc" finds "b" at 2
    // and then checks that the text ends in "c".
    const std::size_t found = text.find(lit, pos);
    if (found == std::string_view::npos) return false;
    pos = found + lit.size();
  }
  return true;
}

ScopeEntry::ScopeEntry(json::Value entry) : value(std::move(entry)) {
  const json::Value* pattern = value.find("url");
  // An entry with no string "url" leaves url empty and never matches.
  if (pattern && pattern->is_string()) url.emplace(pattern->as_string());
}

std::vector<const CommandGrant*> PagePermissions::check(std::string_view name,
                                                        std::string_view window_label,
                                                        std::string_view webview_label,
                                                        CallOrigin origin) const {
  std::vector<const CommandGrant*> fitting;
  if (refused.contains(std::string(name))) return fitting;
  auto it = granted.find(std::string(name));
  if (it == granted.end()) return fitting;
  for (const CommandGrant& grant : it->second) {
    // A grant fits when its origin is the call's and any webview or window pattern matches. The
    // returned pointers point into granted.
    if (grant.origin != origin) continue;
    bool label_matches = false;
    for (const auto& p : grant.webviews) label_matches = label_matches || p.matches(webview_label);
    for (const auto& p : grant.windows) label_matches = label_matches || p.matches(window_label);
    if (label_matches) fitting.push_back(&grant);
  }
  return fitting;
}

bool PagePermissions::may_open_url(std::string_view url,
                                   const std::optional<std::string>& program) const {
  auto it = service_scopes.find("opener");
  if (it == service_scopes.end()) return false;
  // Deny entries match on the URL alone. Allow entries also need the program to agree.
  auto entry_matches = [&](const ScopeEntry& entry, bool for_allow) {
    if (!entry.url || !entry.url->matches(url)) return false;
    if (!for_allow) return true;
    // An entry that names no program admits only calls that name none.
    const json::Value* app = entry.value.find("app");
    if (!app || app->is_null()) return !program.has_value();
    return program && app->is_string() && app->as_string() == *program;
  };
  // Any matching deny wins. With no opener scope or no matching allow entry, the answer is false.
  for (const auto& entry : it->second.deny)
    if (entry_matches(entry, false)) return false;
  for (const auto& entry : it->second.allow)
    if (entry_matches(entry, true)) return true;
  return false;
}

}  // namespace pellmora::shell
