/*
 * Passes the command line to run and returns its result as the exit code.
 */
#include "shell/run.hpp"

int main(int argc, char** argv) { return tolvane::desktop::run(argc, argv); }
