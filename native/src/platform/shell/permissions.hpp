// The shell's access control for page calls of its services: which commands a
// page may call, from which kind of page and which window, and which addresses
// the URL opener may open.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace pellmora::shell {

enum class CallOrigin { Local, Remote };

// A pattern in which "*" stands for any run of characters ("/" and the empty
// run included); every other character stands for itself, case included.
class WildcardPattern {
 public:
  explicit WildcardPattern(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return pattern_; }

 private:
  std::string pattern_;
  std::vector<std::string> literals_;  // the runs between wildcards, split once
  bool leading_star_ = false;
  bool trailing_star_ = false;
};

struct CommandGrant {
  CallOrigin origin = CallOrigin::Local;
  std::vector<WildcardPattern> windows;
  std::vector<WildcardPattern> webviews;
  std::optional<std::uint64_t> scope;
};

// One entry of a service's scope, with its "url" pattern compiled when the
// permissions are built rather than at every call.
struct ScopeEntry {
  explicit ScopeEntry(json::Value entry);
  json::Value value;
  std::optional<WildcardPattern> url;  // none: the entry has no text "url"
};

struct ServiceScope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
};

struct PagePermissions {
  std::map<std::string, std::vector<CommandGrant>> granted;  // keys in byte order
  std::map<std::string, std::vector<CommandGrant>> refused;
  std::map<std::uint64_t, ServiceScope> grant_scopes;
  std::map<std::string, ServiceScope> service_scopes;
  bool guard_app_commands = false;

  // The grants of `name` that fit the caller; empty: refused.
  std::vector<const CommandGrant*> check(std::string_view name, std::string_view window_label,
                                         std::string_view webview_label, CallOrigin origin) const;
  // Whether the opener may open `url` (with `program`, when one is named).
  bool may_open_url(std::string_view url, const std::optional<std::string>& program) const;
};

}  // namespace pellmora::shell
