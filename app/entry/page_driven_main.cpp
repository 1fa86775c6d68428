// The program as the window tests build it, with the window backend linked in: the page of
// "main" also runs the script file named by TOLVEKOS_PAGE_SCRIPT after each load. Never shipped: whoever sets the variable would have
// the page's full access to every command.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "app/entry/entry.h"
#include "shell/gtk/window_module.h"

int main(int argc, char** argv) {
  app::EntryOptions entry;
  entry.window = [] { return &shell::linked_window_module(); };
  entry.page_script = [] {
    const char* path = std::getenv("TOLVEKOS_PAGE_SCRIPT");
    if (!path || !*path) return std::string();
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  return app::program_main(argc, argv, entry);
}
