// The program's entry: hands everything to app::run.

#include <iostream>
#include <memory>

#include "app/config/assets.h"
#include "app/run.h"
#include "shell/headless/headless.h"

int main(int argc, char** argv) {
  app::RunInputs inputs;
  inputs.assets = &config::frontend_assets();
  inputs.platform = app::default_platform_services();
  inputs.make_backend = [] { return std::make_unique<shell::HeadlessBackend>(std::cin, std::cout); };
  for (int i = 1; i < argc; ++i) inputs.launch_args.emplace_back(argv[i]);
  return app::run(std::move(inputs));
}
