/*
 * Hands the command line to run_cli and exits with its result.
 */
#include "tavrin/host/cli.hpp"

int main(int argc, char** argv) { return tavrin::host::run_cli(argc, argv); }
