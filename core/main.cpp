// korvane_core_entry: the core program, a side process of the desktop shell
// that speaks the bridge protocol on its standard streams.
#include "core/bridge/server.hpp"

int main(int argc, char** argv) { return korvane::bridge::main(argc, argv); }
