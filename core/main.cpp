// korvane_core_entry: the core program, a side process of the desktop shell
// that speaks the bridge protocol on its standard streams.
#include "core/desktop/server.hpp"

int main(int argc, char** argv) { return korvane::desktop::main(argc, argv); }
