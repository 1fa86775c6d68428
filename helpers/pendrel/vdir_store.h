#pragma once
// The calendar store on Linux: iCalendar files in the vdir layout that vdirsyncer and khal
// use, <root>/<source>/<calendar>/<item>.ics, one event (with its overrides) per file.
//  - A calendar's id is "<source>/<calendar>", its title the folder's "displayname" file
//    (else the folder name), its colour the "color" file ("#rrggbb"), and it allows changes
//    when its folder is writable. A source's title is found the same way.
//  - Folders whose names are hidden or not UTF-8, files that are not .ics, and items that do
//    not parse are skipped.
//  - Events, their ids, series and zones are read as item.h says; an answer holds at most
//    kMaxEvents events, the range's earliest.
//  - All-day events: DTSTART and DTEND are dates, DTEND the day after the last (exclusive),
//    and the event's zone lives in X-TOLVEKOS-TIMEZONE.
//  - Saving takes an exclusive flock on the calendar's ".pendrel.lock" and writes the item
//    beside itself, synced, then renames it over, with the old file's mode and owner. A save
//    of one occurrence of a series writes an override into the series' item.
//  - Access: authorized when the root is a readable folder, not determined when it is
//    missing, denied otherwise. There is no prompt; the root is never created.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/pendrel/item.h"
#include "helpers/pendrel/store.h"

namespace pendrel {

class VdirStore final : public Store {
 public:
  VdirStore(std::filesystem::path root, std::string system_zone);

  // $HOME/.local/share/calendars, with HOME from the password database when it is unset.
  static std::filesystem::path default_root();

  Access access() override;
  void request_access(std::function<void(bool)> answer) override;
  std::vector<Calendar> calendars() override;
  std::vector<Event> events(const Calendar& calendar, core::TimePoint start, core::TimePoint end) override;
  std::optional<Event> event(std::string_view id) override;
  core::Result<std::string> save(const Event& event) override;

 private:
  struct Listed {
    Calendar calendar;
    std::filesystem::path folder;
  };
  std::vector<Listed> list();
  std::optional<Listed> find(std::string_view calendar_id);

  std::filesystem::path root_;
  std::string system_zone_;
  std::map<std::string, std::filesystem::path, std::less<>> item_files_;  // event id -> file, from event()
};

}  // namespace pendrel
