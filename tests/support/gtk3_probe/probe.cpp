// A GTK 3 window for tests of input, inspection and capture. It logs what it receives, one line
// each, on standard output:
//   ready xid=<window> pid=<pid>          once the window is mapped
//   key keyval=0x<hex> state=0x<hex>      every key press reaching the window
//   press button=<n> count=<1|2> x=<root x> y=<root y>     on the pad
//   release button=<n> x=<root x> y=<root y>
//   scroll dx=<x> dy=<y>                  one per wheel click (discrete: one unit)
//   text <entry name>=<text>              after each change of an entry
//   clicked <label>                       a button was activated
//   audio playing pid=<pid>               once its sound plays (--tone, --play), per process
// Options: --geometry X,Y,W,H (top-left placement), --mode widgets|colours, --name <program
// name>, which is also the WM_CLASS instance, --app-id <id>: runs as the D-Bus-activatable
// application <id> (its window shows once it is activated). In "colours" mode the window is
// painted left half pure red, right half pure blue, and has no widgets.
// Sound, through the sound server's default sink (libpulse-simple), for as long as it runs:
// --tone <Hz> a sine at half level; --play <file> a recording (libsndfile) again and again,
// a second of silence between; --child a child process of its own that plays as well (a second
// client of the same app; its tone a fifth higher, so the two never cancel out).

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/prctl.h>
#include <unistd.h>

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

struct Options {
  int x = 100, y = 100, width = 400, height = 300;
  bool colours = false;
  std::string name = "tolvekos-probe";
  std::string app_id;
  double tone = 0;    // Hz; 0: none
  std::string play;   // a recording to repeat
  bool child = false;
};

std::mutex say_lock;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  std::lock_guard lock(say_lock);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::putchar('\n');
  std::fflush(stdout);
}

constexpr int kRate = 48'000;

// The samples to play in a loop: the tone's second, or the recording at 48 kHz (nearest sample)
// followed by a second of silence.
std::vector<float> sound_of(const Options& o) {
  std::vector<float> out;
  if (o.tone > 0) {
    out.resize(kRate);
    for (int i = 0; i < kRate; ++i) out[i] = 0.5f * std::sin(2.0 * M_PI * o.tone * i / kRate);
    return out;
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(o.play.c_str(), SFM_READ, &info);
  if (!file) return out;
  std::vector<float> frames(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(file, frames.data(), info.frames);
  sf_close(file);
  const double step = static_cast<double>(info.samplerate) / kRate;
  const auto n = static_cast<std::size_t>(info.frames / step);
  for (std::size_t i = 0; i < n; ++i) out.push_back(frames[static_cast<std::size_t>(i * step) * info.channels]);
  out.insert(out.end(), kRate, 0.0f);
  return out;
}

// Plays for ever; returns only when the server is gone.
void play(const Options& o) {
  const std::vector<float> sound = sound_of(o);
  if (sound.empty()) return;
  const pa_sample_spec sample{PA_SAMPLE_FLOAT32LE, kRate, 1};
  int error = 0;
  pa_simple* out = pa_simple_new(nullptr, o.name.c_str(), PA_STREAM_PLAYBACK, nullptr, "probe", &sample, nullptr,
                                 nullptr, &error);
  if (!out) return;
  say("audio playing pid=%d", static_cast<int>(getpid()));
  for (std::size_t at = 0;; at = (at + kRate / 100) % sound.size()) {
    const std::size_t n = std::min<std::size_t>(kRate / 100, sound.size() - at);
    if (pa_simple_write(out, sound.data() + at, n * sizeof(float), &error) < 0) break;
  }
  pa_simple_free(out);
}

void name_accessible(GtkWidget* widget, const char* name) {
  atk_object_set_name(gtk_widget_get_accessible(widget), name);
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  say("key keyval=0x%x state=0x%x", event->keyval, event->state);
  return FALSE;
}

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer) {
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS)
    say("press button=%u count=%d x=%d y=%d", event->button, event->type == GDK_2BUTTON_PRESS ? 2 : 1,
        static_cast<int>(event->x_root), static_cast<int>(event->y_root));
  return TRUE;
}

gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer) {
  say("release button=%u x=%d y=%d", event->button, static_cast<int>(event->x_root),
      static_cast<int>(event->y_root));
  return TRUE;
}

gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  int dx = 0, dy = 0;
  switch (event->direction) {
    case GDK_SCROLL_UP: dy = -1; break;
    case GDK_SCROLL_DOWN: dy = 1; break;
    case GDK_SCROLL_LEFT: dx = -1; break;
    case GDK_SCROLL_RIGHT: dx = 1; break;
    case GDK_SCROLL_SMOOTH: return TRUE;  // the discrete event of the same click follows
  }
  say("scroll dx=%d dy=%d", dx, dy);
  return TRUE;
}

void on_changed(GtkEditable* editable, gpointer name) {
  say("text %s=%s", static_cast<const char*>(name), gtk_entry_get_text(GTK_ENTRY(editable)));
}

void on_clicked(GtkButton* button, gpointer) { say("clicked %s", gtk_button_get_label(button)); }

gboolean on_draw_colours(GtkWidget* widget, cairo_t* cr, gpointer) {
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_rectangle(cr, 0, 0, w / 2, h);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0, 0, 1);
  cairo_rectangle(cr, w / 2, 0, w - w / 2, h);
  cairo_fill(cr);
  return TRUE;
}

gboolean on_mapped(GtkWidget* window, GdkEvent*, gpointer) {
  say("ready xid=%lu pid=%d", static_cast<unsigned long>(GDK_WINDOW_XID(gtk_widget_get_window(window))),
      static_cast<int>(getpid()));
  return FALSE;
}

GtkWidget* build_widgets() {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* ok = gtk_button_new_with_label("OK");
  g_signal_connect(ok, "clicked", G_CALLBACK(on_clicked), nullptr);
  GtkWidget* search = gtk_entry_new();
  name_accessible(search, "Search");
  g_signal_connect(search, "changed", G_CALLBACK(on_changed), const_cast<char*>("Search"));
  GtkWidget* password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  name_accessible(password, "Secret");
  g_signal_connect(password, "changed", G_CALLBACK(on_changed), const_cast<char*>("Secret"));
  GtkWidget* remember = gtk_check_button_new_with_label("Remember");
  GtkWidget* status = gtk_label_new("Status");

  GtkWidget* pad = gtk_event_box_new();
  gtk_widget_set_size_request(pad, -1, 120);
  gtk_widget_add_events(pad, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK);
  g_signal_connect(pad, "button-press-event", G_CALLBACK(on_press), nullptr);
  g_signal_connect(pad, "button-release-event", G_CALLBACK(on_release), nullptr);
  g_signal_connect(pad, "scroll-event", G_CALLBACK(on_scroll), nullptr);
  name_accessible(pad, "Pad");

  for (GtkWidget* w : {ok, search, password, remember, status}) gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), pad, TRUE, TRUE, 0);
  gtk_widget_grab_focus(search);
  return box;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!std::strcmp(a, "--geometry") && next) {
      if (std::sscanf(next, "%d,%d,%d,%d", &o.x, &o.y, &o.width, &o.height) != 4) return false;
      ++i;
    } else if (!std::strcmp(a, "--mode") && next) {
      o.colours = !std::strcmp(next, "colours");
      ++i;
    } else if (!std::strcmp(a, "--name") && next) {
      o.name = next;
      ++i;
    } else if (!std::strcmp(a, "--app-id") && next) {
      o.app_id = next;
      ++i;
    } else if (!std::strcmp(a, "--tone") && next) {
      o.tone = std::atof(next);
      ++i;
    } else if (!std::strcmp(a, "--play") && next) {
      o.play = next;
      ++i;
    } else if (!std::strcmp(a, "--child")) {
      o.child = true;
    } else {
      return false;
    }
  }
  return true;
}

GtkWidget* build_window(const Options& o) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "probe");
  gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
  gtk_window_move(GTK_WINDOW(window), o.x, o.y);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  if (o.colours) {
    GtkWidget* area = gtk_drawing_area_new();
    g_signal_connect(area, "draw", G_CALLBACK(on_draw_colours), nullptr);
    gtk_container_add(GTK_CONTAINER(window), area);
  } else {
    gtk_container_add(GTK_CONTAINER(window), build_widgets());
  }
  return window;
}

// Activated (at start and by each org.freedesktop.Application.Activate): one window.
void on_activate(GtkApplication* app, gpointer data) {
  GList* windows = gtk_application_get_windows(app);
  GtkWidget* window = windows ? GTK_WIDGET(windows->data) : build_window(*static_cast<Options*>(data));
  gtk_application_add_window(app, GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s [--geometry X,Y,W,H] [--mode widgets|colours] [--name NAME] [--app-id ID] "
                 "[--tone HZ | --play FILE] [--child]\n",
                 argv[0]);
    return 2;
  }
  const bool sounds = o.tone > 0 || !o.play.empty();
  if (sounds && o.child) {
    const pid_t parent = getpid();
    if (fork() == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // it goes with the app
      if (getppid() != parent) _exit(0);
      Options child = o;
      child.tone *= 1.5;
      play(child);
      _exit(0);
    }
  }
  if (sounds) std::thread([o] { play(o); }).detach();
  g_set_prgname(o.name.c_str());
  if (!o.app_id.empty()) {
    GtkApplication* app = gtk_application_new(o.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), &o);
    char* none[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(app), 1, none);
    g_object_unref(app);
    return status;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = build_window(o);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
