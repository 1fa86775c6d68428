// The program as the window tests build it, with the window backend linked in: the page of
// "main" also runs the script file named by TOLVEKOS_PAGE_SCRIPT after each load, and pages
// reach the network through the proxy TOLVEKOS_TEST_PROXY names, accepting the server
// certificate in the file TOLVEKOS_TEST_CERTIFICATE for the names it carries. Never shipped:
// whoever sets the variables would have the page's full access to every command, and panes
// would trust that certificate.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "app/entry/entry.h"
#include "shell/gtk/window_module.h"

int main(int argc, char** argv) {
  app::EntryOptions entry;
  entry.window = [] { return &shell::linked_window_module(); };
  entry.window_options = [] {
    auto variable = [](const char* name) {
      const char* value = std::getenv(name);
      return std::string(value ? value : "");
    };
    shell::GtkBackend::Options options;
    if (const std::string path = variable("TOLVEKOS_PAGE_SCRIPT"); !path.empty()) {
      std::ifstream in(path, std::ios::binary);
      options.page_script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    options.proxy = variable("TOLVEKOS_TEST_PROXY");
    options.trusted_certificate = variable("TOLVEKOS_TEST_CERTIFICATE");
    return options;
  };
  return app::program_main(argc, argv, entry);
}
