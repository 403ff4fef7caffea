#include <cstdio>

int main() {
  std::fprintf(stderr, "qvprobe: not built yet\n");
  return 50000 & 0xff;
}
