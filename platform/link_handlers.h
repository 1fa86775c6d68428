#pragma once
// Whether the desktop has a program for links of a scheme ("grokbot:"): the stand-in for
// looking for an application bundle at a fixed path.

#include <memory>
#include <string>
#include <string_view>

namespace platform {

class LinkHandlers {
 public:
  virtual ~LinkHandlers() = default;
  // `scheme` without the colon. Never fails: anything that cannot be asked answers false.
  virtual bool has_handler(std::string_view scheme) = 0;
};

struct LinkHandlerSettings {
  std::string tool = "/usr/bin/xdg-mime";  // absolute path
};

// `xdg-mime query default x-scheme-handler/<scheme>` naming a desktop entry (the tool names
// only entries whose file exists). Schemes outside RFC 3986's scheme syntax answer false.
std::shared_ptr<LinkHandlers> default_link_handlers(LinkHandlerSettings settings = {});

}  // namespace platform
