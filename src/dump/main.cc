// ombra-dump: shows what FidoNet packets hold and where they are damaged.
#include <cstdio>

#include "dump/dump.h"

int main(int argc, char** argv) { return ombra::dump::dump_command(argc, argv, stdout, stderr); }
