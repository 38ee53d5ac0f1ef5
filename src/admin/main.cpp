// parwick-admin: the sysop's tool.
#include <cstdio>
int main() {
  std::puts("parwick-admin: not built yet");
  return 1;
}
