/*
 * Starts the program with the window module found beside its executable.
 */
#include "app/entry/entry.h"
#include "app/entry/window_loader.h"

int main(int argc, char** argv) {
  app::EntryOptions entry;
  entry.window = &app::window_module_beside_executable;
  return app::program_main(argc, argv, entry);
}
