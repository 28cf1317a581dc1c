/* line_responder: the floor bench_bridge sets the core beside. A C program on
 * the same pipes that announces itself, then answers each line at once with
 * an answer shaped like the core's to "app.ping", doing no more than finding
 * the line's id. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void write_all(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(STDOUT_FILENO, data, size);
    if (n <= 0) return;
    data += n;
    size -= (size_t)n;
  }
}

int main(void) {
  char* line = NULL;
  size_t capacity = 0;
  char answer[512];
  const int pid = (int)getpid();
  int size = snprintf(answer, sizeof answer,
                      "{\"protocol\":1,\"type\":\"event\",\"event\":\"bridge.ready\",\"data\":{\"pid\":%d}}\n", pid);
  write_all(answer, (size_t)size);
  while (getline(&line, &capacity, stdin) > 0) {
    const char* id = strstr(line, "\"id\":\"");
    if (id == NULL) continue;
    id += 6;
    const char* end = strchr(id, '"');
    if (end == NULL) continue;
    size = snprintf(answer, sizeof answer,
                    "{\"protocol\":1,\"id\":\"%.*s\",\"type\":\"response\",\"ok\":true,"
                    "\"data\":{\"protocol\":1,\"version\":\"0.0.0\",\"pid\":%d,\"demo\":false}}\n",
                    (int)(end - id), id, pid);
    write_all(answer, (size_t)size);
  }
  return 0;
}
