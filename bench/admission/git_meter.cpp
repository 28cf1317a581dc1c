// A `git` for the admission benchmark: runs the real git given in
// GIT_METER_REAL with the same arguments, appends the CPU seconds it used
// (user and system) and the git command's name to GIT_METER_LOG and exits
// as it did.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

// The first argument that is neither an option nor the value of -C or -c.
const char* command_of(char** argv) {
  for (char** arg = argv + 1; *arg; ++arg) {
    if (std::strcmp(*arg, "-C") == 0 || std::strcmp(*arg, "-c") == 0) {
      if (!*++arg) break;
      continue;
    }
    if (**arg != '-') return *arg;
  }
  return "?";
}

}  // namespace

int main(int, char** argv) {
  const char* real = std::getenv("GIT_METER_REAL");
  if (!real) return 127;
  argv[0] = const_cast<char*>(real);
  pid_t pid;
  if (posix_spawn(&pid, real, nullptr, nullptr, argv, environ) != 0) return 127;
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  if (const char* log = std::getenv("GIT_METER_LOG")) {
    if (FILE* out = std::fopen(log, "a")) {
      std::fprintf(out, "%ld.%06ld %ld.%06ld %s\n", usage.ru_utime.tv_sec, static_cast<long>(usage.ru_utime.tv_usec),
                   usage.ru_stime.tv_sec, static_cast<long>(usage.ru_stime.tv_usec), command_of(argv));
      std::fclose(out);
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
