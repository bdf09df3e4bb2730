// `zelagent -t`: every input file the daemon would read, checked before a
// restart. Starts nothing: no detach, no pid file, no segment, no network.
#pragma once

// Reads the files with the paths already built; prints each fault ("FILE:
// LINE: what" or "FILE: what") on standard error and a verdict on standard
// output. The exit status: 0 when all is well, 1 otherwise.
int RunCheckMode();
