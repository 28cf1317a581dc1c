// korvane_core_entry: the core program, a side process of the desktop shell
// that speaks the bridge protocol on its standard streams.
#include "core/bridge/server.hpp"
#include "core/support/guardian.hpp"

int main(int argc, char** argv) {
  // Forked first, while the core is small: the guardian shares that memory.
  korvane::process::guardian::ensure_started();
  return korvane::bridge::main(argc, argv);
}
