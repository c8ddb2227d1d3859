// The floor of a line-based stdio server: each line read is answered with one fixed line, in
// one write, with no parsing. Linked statically, so that it also gives the floor of starting.
#include <string.h>
#include <unistd.h>

int main(void) {
  static const char answer[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
  static char buffer[1 << 16];
  ssize_t got;
  while ((got = read(0, buffer, sizeof buffer)) > 0) {
    for (const char *p = buffer; (p = memchr(p, '\n', (size_t)(buffer + got - p))) != NULL; ++p)
      if (write(1, answer, sizeof answer - 1) < 0) return 0;
  }
  return 0;
}
