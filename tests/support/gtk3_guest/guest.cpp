// A GTK 3 stand-in for one of the voice room's guest apps, shown as a scene of its voice
// controls for the audio helper's tests. It logs, one line each, on standard output:
//   ready xid=<main window> pid=<pid>        once the main window is mapped
//   pressed <label> by=pointer|action        a control was operated, by a pointer click or by
//                                            its accessibility action
//   recording source=<name>                  a live session's microphone stream is open
//   playing tone=<Hz>                        a live session's voice stream is open
// Pressing the start control replaces it with the seat's end and mute controls; pressing end
// brings the start control back. Options:
//   --seat dot|claude       the app: ChatGPT ("Start voice chat", "End voice chat") or Claude
//                           ("Talk with Claude", "End conversation")
//   --name <name>           the program name, which is also the WM_CLASS instance (the bundle id)
//   --scene <scene>         idle: a conversation window whose composer shows the start button
//                           coding: no voice button, and File > New Chat, which brings it
//                           ambiguous: two start buttons
//                           voice-window: idle, plus "Voice conversation with Claude" showing
//                           the end and mute buttons
//                           settings-window: a settings window alone, with a start button
//                           deep: the start button alone, --depth levels below the window (39)
//                           hidden: idle, plus start buttons in a sidebar, a list, a
//                           "Chat messages" frame and a dialog
//   --geometry X,Y,W,H      the main window's place and size (100,100,600,400)
// While a session is live the app talks as a voice app does, through the sound server
// (libpulse-simple), and stops when the session ends:
//   --input <source>        records from that source (its microphone)
//   --tone <Hz>             plays a sine at half level (its voice)
//   --ignore-end            the end control is logged but the session stays live

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Seat {
  const char* title;
  const char* start;
  const char* otherStart;
  const char* end;
};

constexpr Seat kDot = {"ChatGPT", "Start voice chat", "Start new voice chat", "End voice chat"};
constexpr Seat kClaude = {"Claude", "Talk with Claude", "Talk with Claude", "End conversation"};
constexpr const char* kMute = "Mute microphone";

struct Options {
  const Seat* seat = &kDot;
  std::string name = "tolvekos-guest";
  std::string scene = "idle";
  int depth = 39;
  int x = 100, y = 100, width = 600, height = 400;
  std::string input;  // empty: no microphone
  double tone = 0;    // Hz; 0: silent
  bool ignoreEnd = false;
};

Options options;
// Where the voice controls of the main window live, and which are shown now.
GtkWidget* composer = nullptr;
GtkWidget* startButton = nullptr;
std::vector<GtkWidget*> liveButtons;

std::mutex sayLock;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  std::lock_guard lock(sayLock);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::putchar('\n');
  std::fflush(stdout);
}

// A pointer click arrives as the button release being handled; an accessibility action comes
// with no event at all.
const char* how() {
  GdkEvent* event = gtk_get_current_event();
  const bool pointer = event && (event->type == GDK_BUTTON_RELEASE || event->type == GDK_BUTTON_PRESS);
  if (event) gdk_event_free(event);
  return pointer ? "pointer" : "action";
}

void named(GtkWidget* widget, const char* name) { atk_object_set_name(gtk_widget_get_accessible(widget), name); }

GtkWidget* box(GtkOrientation orientation = GTK_ORIENTATION_VERTICAL) { return gtk_box_new(orientation, 4); }

void pack(GtkWidget* into, GtkWidget* widget) {
  gtk_box_pack_start(GTK_BOX(into), widget, FALSE, FALSE, 0);
  gtk_widget_show(widget);
}

// ---- The live session's sound: one thread per stream, 10 ms blocks, stopped with the session.

constexpr int kRate = 48'000;
constexpr int kBlock = kRate / 100;

std::atomic<bool> talking{false};
std::vector<std::thread> streams;

void record() {
  const pa_sample_spec sample{PA_SAMPLE_FLOAT32LE, kRate, 1};
  int error = 0;
  pa_simple* in = pa_simple_new(nullptr, options.name.c_str(), PA_STREAM_RECORD, options.input.c_str(), "microphone",
                                &sample, nullptr, nullptr, &error);
  if (!in) return;
  say("recording source=%s", options.input.c_str());
  std::vector<float> block(kBlock);
  while (talking && pa_simple_read(in, block.data(), block.size() * sizeof(float), &error) >= 0) {
  }
  pa_simple_free(in);
}

void play() {
  const pa_sample_spec sample{PA_SAMPLE_FLOAT32LE, kRate, 1};
  int error = 0;
  pa_simple* out =
      pa_simple_new(nullptr, options.name.c_str(), PA_STREAM_PLAYBACK, nullptr, "voice", &sample, nullptr, nullptr, &error);
  if (!out) return;
  say("playing tone=%g", options.tone);
  std::vector<float> block(kBlock);
  for (long at = 0; talking; at += kBlock) {
    for (int i = 0; i < kBlock; ++i) block[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * options.tone * (at + i) / kRate));
    if (pa_simple_write(out, block.data(), block.size() * sizeof(float), &error) < 0) break;
  }
  pa_simple_free(out);
}

void startTalking() {
  if (talking.exchange(true)) return;
  if (!options.input.empty()) streams.emplace_back(record);
  if (options.tone > 0) streams.emplace_back(play);
}

void stopTalking() {
  talking = false;
  for (auto& stream : streams) stream.join();
  streams.clear();
}

gboolean goIdle(gpointer);
gboolean goLive(gpointer);

void onStart(GtkButton* button, gpointer) {
  say("pressed %s by=%s", gtk_button_get_label(button), how());
  g_idle_add(goLive, nullptr);
}

void onEnd(GtkButton* button, gpointer) {
  say("pressed %s by=%s", gtk_button_get_label(button), how());
  if (!options.ignoreEnd) g_idle_add(goIdle, nullptr);
}

void onOther(GtkButton* button, gpointer) { say("pressed %s by=%s", gtk_button_get_label(button), how()); }

GtkWidget* button(const char* label, GCallback handler) {
  GtkWidget* b = gtk_button_new_with_label(label);
  g_signal_connect(b, "clicked", handler, nullptr);
  return b;
}

void addStart() {
  startButton = button(options.seat->start, G_CALLBACK(onStart));
  pack(composer, startButton);
}

void addLive(GtkWidget* into, std::vector<GtkWidget*>* kept) {
  for (const char* label : {options.seat->end, kMute}) {
    GtkWidget* b = button(label, label == kMute ? G_CALLBACK(onOther) : G_CALLBACK(onEnd));
    pack(into, b);
    if (kept) kept->push_back(b);
  }
}

gboolean goLive(gpointer) {
  if (startButton) gtk_widget_destroy(startButton);
  startButton = nullptr;
  if (liveButtons.empty()) addLive(composer, &liveButtons);
  startTalking();
  return G_SOURCE_REMOVE;
}

gboolean goIdle(gpointer) {
  stopTalking();
  for (GtkWidget* b : liveButtons) gtk_widget_destroy(b);
  liveButtons.clear();
  if (!startButton) addStart();
  return G_SOURCE_REMOVE;
}

void onNewChat(GtkMenuItem*, gpointer) {
  say("pressed New Chat by=%s", how());
  g_idle_add(goIdle, nullptr);
}

GtkWidget* fileMenu() {
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* file = gtk_menu_item_new_with_label("File");
  GtkWidget* menu = gtk_menu_new();
  for (const char* label : {"New Chat in Project", "New Chat", "Close Window"}) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    if (!std::strcmp(label, "New Chat")) g_signal_connect(item, "activate", G_CALLBACK(onNewChat), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
  }
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(file), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), file);
  return bar;
}

GtkWidget* window(const char* title, int x, int y, int width, int height) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), title);
  gtk_window_set_default_size(GTK_WINDOW(w), width, height);
  gtk_window_move(GTK_WINDOW(w), x, y);
  return w;
}

// The conversation's composer: a text entry, a dictation button and, unless told, the start
// button.
GtkWidget* makeComposer(bool withStart) {
  composer = box(GTK_ORIENTATION_HORIZONTAL);
  named(composer, "Composer");
  pack(composer, gtk_entry_new());
  pack(composer, button("Dictate", G_CALLBACK(onOther)));
  if (withStart) addStart();
  return composer;
}

// Start buttons where the helper must never look.
void addHiddenStarts(GtkWidget* content, GtkWidget* main) {
  GtkWidget* sidebar = box();
  named(sidebar, "Sidebar");
  pack(sidebar, button(options.seat->start, G_CALLBACK(onStart)));
  pack(content, sidebar);

  GtkWidget* list = box();
  atk_object_set_role(gtk_widget_get_accessible(list), ATK_ROLE_LIST);
  pack(list, button(options.seat->start, G_CALLBACK(onStart)));
  pack(content, list);

  GtkWidget* frame = gtk_frame_new("Chat messages");
  GtkWidget* inside = box();
  pack(inside, button(options.seat->start, G_CALLBACK(onStart)));
  gtk_container_add(GTK_CONTAINER(frame), inside);
  gtk_widget_show(inside);
  pack(content, frame);

  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), options.seat->title);
  gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(main));
  gtk_window_move(GTK_WINDOW(dialog), options.x + options.width + 40, options.y);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  pack(area, button(options.seat->start, G_CALLBACK(onStart)));
  gtk_widget_show(dialog);
}

gboolean onMapped(GtkWidget* w, GdkEvent*, gpointer) {
  say("ready xid=%lu pid=%d", static_cast<unsigned long>(GDK_WINDOW_XID(gtk_widget_get_window(w))),
      static_cast<int>(getpid()));
  return FALSE;
}

bool parse(int argc, char** argv) {
  for (int i = 1; i < argc; i += 2) {
    const char* key = argv[i];
    if (!std::strcmp(key, "--ignore-end")) {
      options.ignoreEnd = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[i + 1];
    if (!std::strcmp(key, "--seat")) {
      if (!std::strcmp(value, "dot"))
        options.seat = &kDot;
      else if (!std::strcmp(value, "claude"))
        options.seat = &kClaude;
      else
        return false;
    } else if (!std::strcmp(key, "--name")) {
      options.name = value;
    } else if (!std::strcmp(key, "--scene")) {
      options.scene = value;
    } else if (!std::strcmp(key, "--input")) {
      options.input = value;
    } else if (!std::strcmp(key, "--tone")) {
      options.tone = std::atof(value);
    } else if (!std::strcmp(key, "--depth")) {
      options.depth = std::atoi(value);
    } else if (!std::strcmp(key, "--geometry")) {
      if (std::sscanf(value, "%d,%d,%d,%d", &options.x, &options.y, &options.width, &options.height) != 4)
        return false;
    } else {
      return false;
    }
  }
  return options.depth >= 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse(argc, argv)) {
    std::fprintf(stderr,
                 "usage: %s [--seat dot|claude] [--name NAME] [--scene SCENE] [--depth N] [--geometry X,Y,W,H] "
                 "[--input SOURCE] [--tone HZ] [--ignore-end]\n",
                 argv[0]);
    return 2;
  }
  g_set_prgname(options.name.c_str());
  gtk_init(&argc, &argv);

  const std::string& scene = options.scene;
  const std::string title = scene == "settings-window" ? std::string(options.seat->title) + " Settings"
                                                       : std::string(options.seat->title);
  GtkWidget* main = window(title.c_str(), options.x, options.y, options.width, options.height);
  g_signal_connect(main, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(main, "map-event", G_CALLBACK(onMapped), nullptr);
  GtkWidget* content = box();
  gtk_container_add(GTK_CONTAINER(main), content);

  if (scene == "idle" || scene == "voice-window" || scene == "hidden" || scene == "settings-window") {
    pack(content, makeComposer(true));
  } else if (scene == "coding") {
    pack(content, fileMenu());
    pack(content, makeComposer(false));
  } else if (scene == "ambiguous") {
    pack(content, makeComposer(true));
    pack(composer, button(options.seat->otherStart, G_CALLBACK(onStart)));
  } else if (scene == "deep") {
    // The window is depth 0 and `content` depth 1: the button sits at `depth`.
    GtkWidget* inner = content;
    for (int level = 2; level < options.depth; ++level) {
      GtkWidget* next = box();
      pack(inner, next);
      inner = next;
    }
    composer = inner;
    addStart();
  } else {
    std::fprintf(stderr, "unknown scene %s\n", scene.c_str());
    return 2;
  }
  if (scene == "settings-window") pack(composer, button("Voice", G_CALLBACK(onOther)));

  // Other windows first: the main window, shown last, takes the focus.
  if (scene == "voice-window") {
    GtkWidget* voice = window("Voice conversation with Claude", options.x + options.width + 40, options.y, 300, 200);
    GtkWidget* controls = box();
    gtk_container_add(GTK_CONTAINER(voice), controls);
    addLive(controls, nullptr);
    gtk_widget_show_all(voice);
  }
  if (scene == "hidden") addHiddenStarts(content, main);

  gtk_widget_show_all(main);
  gtk_window_present(GTK_WINDOW(main));
  gtk_main();
  stopTalking();
  return 0;
}
