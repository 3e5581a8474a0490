/*
 * Passes the process arguments to server_main and returns its result as the exit code.
 */
#include "server/server_main.h"

int main(int argc, char** argv) { return orvane::server_main(argc, argv); }
