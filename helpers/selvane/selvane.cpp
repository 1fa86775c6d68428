/*
 * Picks the piece to run from the command word together with the exact number of arguments, so a
 * known command with one argument too many ends in the same usage refusal, status 2, as an unknown
 * one. Listen's seconds are checked before any device is opened, and transcribe's result is turned
 * into a Reply here.
 */
#include "helpers/selvane/selvane.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace selvane {
namespace {

Reply usage(std::string_view why) {
  return {.status = 2,
          .err = "Selvane: " + std::string(why) +
                 " (usage: Selvane listen SECONDS | transcribe PATH | speak --voice STYLE TEXT | voices)\n"};
}

}  // namespace

std::optional<std::uint64_t> listen_seconds(std::string_view text) {
  // from_chars would stop at the "s" of "5s" and still succeed, so anything but digits is refused
  // first.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // On overflow from_chars leaves value at 0, which the clamp would turn into 1 second instead of
  // the longest.
  if (error == std::errc::result_out_of_range) value = kLongestListen;
  return std::clamp<std::uint64_t>(value, 1, kLongestListen);
}

Reply run(std::span<const std::string> args, const Settings& settings) {
  if (args.empty()) return usage("no command");
  const std::string& command = args[0];
  if (command == "listen" && args.size() == 2) {
    const auto seconds = listen_seconds(args[1]);
    if (!seconds) return usage("listen takes a whole number of seconds");
    return listen(settings, *seconds);
  }
  if (command == "transcribe" && args.size() == 2) {
    auto text = transcribe(settings, args[1]);
    if (!text) return {.status = 1, .err = "Selvane: " + text.error() + "\n"};
    return {.status = 0, .out = *text + "\n"};
  }
  if (command == "speak" && args.size() == 4 && args[1] == "--voice") return speak(settings, args[2], args[3]);
  if (command == "voices" && args.size() == 1) return voices(settings);
  return usage("unknown command line");
}

}  // namespace selvane
