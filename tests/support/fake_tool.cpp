/*
 * Builds a shell script that poses as a command-line tool, and reads back what its runs recorded.
 * The test side and the script share nothing but small files in a hidden folder beside the script.
 * A setter replaces one of these files and the script reads it during a run, so the script itself
 * is written once, by the constructor. Each run claims the next free number under calls/ and
 * leaves its arguments, input and variables there, which calls() turns into Invocation values. The
 * file names used in the C++ code and in the script text must stay the same on both sides.
 */
#include "tests/support/fake_tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace testsupport {
namespace fs = std::filesystem;

namespace {

// The message ends with the text for the current errno, so this is for failed system calls; bad
// arguments throw directly instead.
[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw std::runtime_error("FakeTool: " + what + " " + path.string() + ": " +
                           std::strerror(errno));
}

// Written whole to a temporary name and renamed into place, so that a run never sees half a
// file and no descriptor open for writing is left to a concurrent fork (ETXTBSY).
void write_file(const fs::path& path, std::string_view content, mode_t mode) {
  fs::path temp = path;
  // The temporary file sits in the target's own folder, because rename() replaces a file
  // atomically only within one filesystem.
  temp += ".new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot create", temp);
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      fail("cannot write", temp);
    }
    // write() may take only part of the data; the loop goes on with what is left.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // The umask can take bits away from the mode given to open(), and a leftover temporary file
  // keeps its old mode, so the exact mode is set here. The script needs its execute bits.
  if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) fail("cannot finish", temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) fail("cannot rename", temp);
}

// A file that cannot be opened reads as empty, so a run that has not yet made its stdin file shows
// empty input instead of an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Empty lines are dropped: "a\n\nb\n" gives "a" and "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Within single quotes the shell treats everything but the quote itself literally, so each quote
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Only the folder's own path is put into the script; everything a test supplies is read
// from files at run time. Each run claims calls/<n> with an atomic mkdir.
constexpr std::string_view kScriptBody = R"SH(
PATH=/usr/bin:/bin  # its own helpers, never another fake (a fake "cat" or "sleep")
i=1
until mkdir "$d/calls/$i" 2>/dev/null; do
  [ -d "$d/calls" ] || exit 126
  i=$((i + 1))
done
c="$d/calls/$i"
mkdir "$c/env"
while read -r n; do  # names checked by the test side: letters, digits and '_'
  eval "[ -n \"\${$n+x}\" ] && printf '%s' \"\$$n\" > \"\$c/env/$n\""
done < "$d/env-names"
for a in "$@"; do printf '%s\0' "$a"; done > "$c/argv.tmp"
mv "$c/argv.tmp" "$c/argv"  # a run is listed once its arguments are whole
if [ -e "$d/ignore-stdin" ] || [ -t 0 ]; then : > "$c/stdin"; else cat > "$c/stdin"; fi
# File actions: each folder under actions/ names a path in the arguments and what to do there.
arg_path() {
  f=$1; shift
  m=$(cat "$f/marker"); p=; next=
  case $(cat "$f/from") in
    last) for a in "$@"; do p=$a; done ;;
    after) for a in "$@"; do
             if [ -n "$next" ]; then p=$a; break; fi
             [ "$a" = "$m" ] && next=1
           done ;;
    prefix) for a in "$@"; do
              case $a in "$m"*) p=${a#"$m"}; break ;; esac
            done ;;
  esac
  [ -n "$p" ] && printf '%s%s' "$p" "$(cat "$f/suffix")"
}
for f in "$d"/actions/*; do
  [ -d "$f" ] || continue
  t=$(arg_path "$f" "$@") || continue
  case $(cat "$f/kind") in
    write) cat "$f/content" > "$t" ;;
    copy) cp "$t" "$(cat "$f/to")" ;;
  esac
done
[ -s "$d/shell" ] && /bin/sh "$d/shell" "$@"
if [ -s "$d/sleep" ]; then
  sleep "$(cat "$d/sleep")" </dev/null >/dev/null 2>&1 &
  s=$!
  trap 'kill "$s" 2>/dev/null; exit 143' TERM INT HUP
  wait "$s"
  trap - TERM INT HUP
fi
cat "$d/stdout"
cat "$d/stderr" >&2
exit "$(cat "$d/exit")"
)SH";

}  // namespace

FakeTool::FakeTool(fs::path bin, std::string name) {
  // "." and ".." would name folders, not a script. The explicit length 2 keeps the NUL in the
  // search set; without it the literal would end at the slash.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    throw std::runtime_error("FakeTool: invalid tool name \"" + name + "\"");
  script_ = bin / name;
  dir_ = bin / ("." + name + ".fake");
  // Existing recordings are kept: a second FakeTool with the same folder and name resets the
  // settings below, but its calls() also lists the earlier runs.
  fs::create_directories(dir_ / "calls");
  write_setting("stdout", "");
  write_setting("stderr", "");
  write_setting("exit", "0");
  write_setting("sleep", "");
  write_setting("env-names", "");
  write_setting("shell", "");
  fs::remove(dir_ / "ignore-stdin");
  no_file_actions();
  // Written last, so the script cannot be started before the settings it reads exist.
  write_file(script_,
             "#!/bin/sh\n# A fake tool made by tests/support/fake_tool.h.\nd=" +
                 shell_quote(dir_.string()) + "\n" + std::string(kScriptBody),
             0755);
}

// Each setting is swapped in whole, but two settings changed in a row are two separate steps for a
// run going on meanwhile.
void FakeTool::write_setting(const char* file, std::string_view content) const {
  write_file(dir_ / file, content, 0644);
}

FakeTool& FakeTool::prints(std::string_view stdout_text) {
  write_setting("stdout", stdout_text);
  return *this;
}

FakeTool& FakeTool::prints_to_stderr(std::string_view stderr_text) {
  write_setting("stderr", stderr_text);
  return *this;
}

FakeTool& FakeTool::exits(int code) {
  if (code < 0 || code > 255)
    throw std::runtime_error("FakeTool: exit code out of range: " + std::to_string(code));
  write_setting("exit", std::to_string(code));
  return *this;
}

FakeTool& FakeTool::sleeps(std::chrono::milliseconds duration) {
  auto ms = std::max<long long>(0, duration.count());
  char fraction[8];
  // The padding to three digits carries the value: 1250 ms gives "1.250" and 50 ms gives "0.050",
  // where an unpadded 50 would read as half a second.
  std::snprintf(fraction, sizeof fraction, "%03lld", ms % 1000);
  write_setting("sleep", std::to_string(ms / 1000) + "." + fraction);
  return *this;
}

FakeTool& FakeTool::ignores_stdin() {
  // The script tests only whether this file exists, so its content does not matter. Constructing
  // the tool again removes it.
  write_setting("ignore-stdin", "");
  return *this;
}

FakeTool& FakeTool::writes_file(const ArgPath& where, std::string_view content) {
  add_file_action("write", where, "content", content);
  return *this;
}

FakeTool& FakeTool::copies_file(const ArgPath& from, const fs::path& to) {
  add_file_action("copy", from, "to", to.string());
  return *this;
}

FakeTool& FakeTool::no_file_actions() {
  fs::remove_all(dir_ / "actions");
  fs::create_directory(dir_ / "actions");
  // Numbering can start over because the old folders are gone; renaming onto a filled one would
  // fail.
  file_actions_ = 0;
  return *this;
}

// Replaces the whole list. The script puts each name into an eval, so a name must be a plain shell
// identifier; a bad one throws before anything is written and the former list stays.
FakeTool& FakeTool::records_env(const std::vector<std::string>& names) {
  std::string lines;
  for (const auto& name : names) {
    const bool valid = !name.empty() && (name[0] < '0' || name[0] > '9') &&
                       name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") ==
                           std::string::npos;
    if (!valid) throw std::runtime_error("FakeTool: invalid variable name \"" + name + "\"");
    // The line feed is needed after the last name too: the shell's read reports failure on an
    // unfinished line, and the loop would skip that name.
    lines += name + "\n";
  }
  write_setting("env-names", lines);
  return *this;
}

FakeTool& FakeTool::runs_shell(std::string_view script) {
  write_setting("shell", script);
  return *this;
}

void FakeTool::add_file_action(std::string_view kind, const ArgPath& where, std::string_view payload_name,
                               std::string_view payload) {
  char name[16];
  // Zero padding makes name order equal number order: 000010 follows 000002, while a bare 10 would
  // sort before 2.
  std::snprintf(name, sizeof name, "%06d", ++file_actions_);  // the glob runs them in this order
  const fs::path folder = dir_ / "actions" / name;
  // The script's * pattern does not match names with a leading dot, so a half-filled folder is
  // passed over.
  const fs::path staging = dir_ / "actions" / (std::string(".") + name);
  fs::create_directory(staging);
  // Indexed by ArgPath::From, so the order must follow that enum, and the words must match the
  // case labels in the script's arg_path.
  static constexpr const char* kFrom[] = {"last", "after", "prefix"};
  write_file(staging / "kind", kind, 0644);
  write_file(staging / "from", kFrom[static_cast<int>(where.from)], 0644);
  write_file(staging / "marker", where.marker, 0644);
  write_file(staging / "suffix", where.suffix, 0644);
  write_file(staging / std::string(payload_name), payload, 0644);
  // Renamed into place whole, so a concurrent run sees all of an action or none of it.
  if (::rename(staging.c_str(), folder.c_str()) != 0) fail("cannot rename", staging);
}

std::vector<Invocation> FakeTool::calls() const {
  std::vector<std::pair<long, fs::path>> found;
  for (const auto& entry : fs::directory_iterator(dir_ / "calls")) {
    std::string base = entry.path().filename().string();
    long index = 0;
    auto [end, ec] = std::from_chars(base.data(), base.data() + base.size(), index);
    // Only names that are numbers to the last character count as runs.
    if (ec == std::errc() && end == base.data() + base.size()) found.emplace_back(index, entry.path());
  }
  // Sorts by the number, not the text, so run 10 comes after run 2; directory_iterator gives no
  // fixed order.
  std::sort(found.begin(), found.end());

  std::vector<Invocation> calls;
  for (const auto& [index, folder] : found) {
    if (!fs::exists(folder / "argv")) continue;  // a run that has only just started
    Invocation call;
    std::string argv = read_file(folder / "argv");
    // The script ends each argument with a NUL, so empty arguments survive: "a\0\0b\0" gives "a",
    // "" and "b". An empty file is a run without arguments.
    for (std::size_t start = 0; start < argv.size();) {
      std::size_t end = argv.find('\0', start);
      if (end == std::string::npos) end = argv.size();
      call.argv.push_back(argv.substr(start, end - start));
      start = end + 1;
    }
    call.stdin_data = read_file(folder / "stdin");
    if (fs::is_directory(folder / "env"))
      for (const auto& name : split_lines(read_file(dir_ / "env-names"))) {
        const fs::path value = folder / "env" / name;
        // The script makes a file only for a variable that is set, so one set to nothing gives ""
        // and an unset one gives nullopt.
        call.env[name] = fs::exists(value) ? std::optional<std::string>(read_file(value)) : std::nullopt;
      }
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace testsupport
