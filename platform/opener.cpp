#include "platform/opener.h"

#include <fmt/format.h>

#include <utility>

#include "core/process.h"

namespace platform {
namespace {

class ToolOpener final : public Opener {
 public:
  explicit ToolOpener(OpenerSettings settings) : settings_(std::move(settings)) {}

  core::Status open(std::string_view address) override {
    if (address.empty()) return core::fail("cannot open an empty address");
    if (address.front() == '-') return core::fail("cannot open an address that begins with '-'");
    // The opened program may inherit the tool's output and outlive it; waiting on those
    // pipes would tie the reply to that program, so only the tool itself is waited for.
    auto out = TRY(core::run_process(
        {.program = settings_.tool, .args = {std::string(address)}, .discard_output = true}));
    if (out.success()) return {};
    std::string status = out.exit_code ? fmt::format("exit status {}", *out.exit_code)
                                       : fmt::format("signal {}", out.signal.value_or(0));
    return core::fail(fmt::format("{} could not open the address ({})", settings_.tool, status));
  }

 private:
  OpenerSettings settings_;
};

}  // namespace

std::shared_ptr<Opener> default_opener(OpenerSettings settings) {
  return std::make_shared<ToolOpener>(std::move(settings));
}

}  // namespace platform
