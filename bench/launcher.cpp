// The floor of start-up: a launcher that starts the program it is given as
// its child (ended when the launcher ends) and waits, doing nothing else,
// on the C library alone. No program that starts the service can have it
// answer sooner: it is two program starts in series.
// Usage: bench-launcher PROGRAM [ARG...]

#include "bench/bench_util.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  larkspindle::bench::LaunchAndWait(argv + 1);
  return 0;
}
