/*
 * Program entry point: passes the arguments unchanged to the service's Main and returns its result
 * as the exit code.
 */
#include "service/cli.h"

int main(int argc, char** argv) { return larkspindle::service::Main(argc, argv); }
