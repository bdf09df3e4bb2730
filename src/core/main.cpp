#include "core/main_loop.h"

int main(int argc, char** argv) { RunDaemon(argc, argv); }
