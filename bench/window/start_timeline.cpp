// Preloaded into a window program by bench/window-start.sh: notes when the start passes the
// calls that mark its phases (the window module loaded, GTK initialised, the web context
// made, the load asked for, the event loop running, the first page file served, the load
// finished) and writes them to $START_TIMELINE_FILE once the page has loaded, one line per
// mark: "<name> <nanoseconds since $START_TIMELINE_T0>". Only the first pass of each counts.
// Every call goes on to the real function unchanged.

#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Mark { kMain, kModuleBegin, kModuleEnd, kGtkBegin, kGtkEnd, kContext, kLoadAsked, kLoop, kServed, kLoaded, kMarks };
constexpr const char* kNames[kMarks] = {"main", "module-begin", "module-end", "gtk-begin", "gtk-end",
                                        "web-context", "load-asked", "loop", "served", "loaded"};

std::atomic<long long> marks[kMarks];

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

void mark(Mark m) {
  long long unset = 0;
  marks[m].compare_exchange_strong(unset, now_ns());
}

bool seen(Mark m) { return marks[m].load() != 0; }

void write_marks() {
  const char* path = std::getenv("START_TIMELINE_FILE");
  const char* t0_text = std::getenv("START_TIMELINE_T0");
  if (!path || !t0_text) return;
  const long long t0 = std::atoll(t0_text);
  char temporary[4096];
  std::snprintf(temporary, sizeof temporary, "%s.part", path);
  FILE* out = std::fopen(temporary, "w");
  if (!out) return;
  for (int m = 0; m < kMarks; ++m)
    if (seen(static_cast<Mark>(m))) std::fprintf(out, "%s %lld\n", kNames[m], marks[m].load() - t0);
  std::fclose(out);
  std::rename(temporary, path);
}

// The real function: later in the global scope, or in its library, which the window module
// may have loaded into a scope of its own.
template <class F>
F next(const char* name, const char* library) {
  void* real = dlsym(RTLD_NEXT, name);
  if (!real && library) {
    if (void* handle = ::dlopen(library, RTLD_LAZY | RTLD_NOLOAD)) real = dlsym(handle, name);
  }
  if (!real) {
    std::fprintf(stderr, "start_timeline: %s not found\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(real);
}

constexpr const char* kGtk = "libgtk-4.so.1";
constexpr const char* kWebKit = "libwebkitgtk-6.0.so.4";
constexpr const char* kGlib = "libglib-2.0.so.0";
constexpr const char* kGio = "libgio-2.0.so.0";

__attribute__((constructor)) void on_load() {
  mark(kMain);
  unsetenv("LD_PRELOAD");  // the web view's own processes are not timed
}

using SignalConnect = unsigned long (*)(void*, const char*, void*, void*, void*, int);

void on_load_changed(void*, int event, void*) {
  constexpr int kLoadFinished = 3;  // WEBKIT_LOAD_FINISHED
  if (event != kLoadFinished || seen(kLoaded)) return;
  mark(kLoaded);
  write_marks();
}

}  // namespace

extern "C" {

void* dlopen(const char* file, int flags) {
  static auto real = next<void* (*)(const char*, int)>("dlopen", nullptr);
  const bool module = file && std::strstr(file, "tolvekos-window");
  if (module) mark(kModuleBegin);
  void* handle = real(file, flags);
  if (module) mark(kModuleEnd);
  return handle;
}

int gtk_init_check() {
  static auto real = next<int (*)()>("gtk_init_check", kGtk);
  mark(kGtkBegin);
  const int ok = real();
  mark(kGtkEnd);
  return ok;
}

int g_application_run(void* app, int argc, char** argv) {
  static auto real = next<int (*)(void*, int, char**)>("g_application_run", kGio);
  mark(kGtkBegin);
  return real(app, argc, argv);
}

void* gtk_application_window_new(void* app) {
  static auto real = next<void* (*)(void*)>("gtk_application_window_new", kGtk);
  mark(kGtkEnd);
  return real(app);
}

void* webkit_web_context_new() {
  static auto real = next<void* (*)()>("webkit_web_context_new", kWebKit);
  mark(kContext);
  return real();
}

void webkit_web_view_load_uri(void* view, const char* uri) {
  static auto real = next<void (*)(void*, const char*)>("webkit_web_view_load_uri", kWebKit);
  if (!seen(kLoadAsked)) {
    static auto connect = next<SignalConnect>("g_signal_connect_data", "libgobject-2.0.so.0");
    connect(view, "load-changed", reinterpret_cast<void*>(&on_load_changed), nullptr, nullptr, 0);
  }
  real(view, uri);
  mark(kLoadAsked);
}

void g_main_loop_run(void* loop) {
  static auto real = next<void (*)(void*)>("g_main_loop_run", kGlib);
  if (seen(kLoadAsked)) mark(kLoop);
  real(loop);
}

int g_main_context_iteration(void* context, int may_block) {
  static auto real = next<int (*)(void*, int)>("g_main_context_iteration", kGlib);
  if (seen(kLoadAsked)) mark(kLoop);
  return real(context, may_block);
}

void webkit_uri_scheme_request_finish_with_response(void* request, void* response) {
  static auto real = next<void (*)(void*, void*)>("webkit_uri_scheme_request_finish_with_response", kWebKit);
  mark(kServed);
  real(request, response);
}

void webkit_uri_scheme_request_finish(void* request, void* stream, long long length, const char* type) {
  static auto real = next<void (*)(void*, void*, long long, const char*)>("webkit_uri_scheme_request_finish", kWebKit);
  mark(kServed);
  real(request, stream, length, type);
}

}  // extern "C"
