// parwick-admin: the sysop's tool.
#include <cstdio>
#include <string_view>

#include "admin/watch.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "watch") return parwick::admin::runWatch(argc - 1, argv + 1);
  std::puts("parwick-admin: not built yet");
  return 1;
}
