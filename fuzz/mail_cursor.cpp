// The list command's cursors come from the front end in an object or an array form. Reading
// must never throw, and what it reads must read again the same from either form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "quil_mail/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = core::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  using Reader = shell::FromJson<std::vector<quil_mail::MailCursor>>;
  auto cursors = Reader::read(*parsed);
  if (!cursors) return 0;
  core::Json objects = core::Json::array(), arrays = core::Json::array();
  for (const auto& c : *cursors) {
    objects.push_back({{"provider", c.provider}, {"account", c.account}, {"value", c.value}});
    arrays.push_back({c.provider, c.account, c.value});
  }
  for (const auto& form : {objects, arrays}) {
    auto again = Reader::read(form);
    if (!again || again->size() != cursors->size()) std::abort();
    for (std::size_t i = 0; i < again->size(); ++i)
      if ((*again)[i].provider != (*cursors)[i].provider || (*again)[i].account != (*cursors)[i].account ||
          (*again)[i].value != (*cursors)[i].value)
        std::abort();
  }
  return 0;
}
