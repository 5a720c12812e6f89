/*
 * Program entry point that passes the command line to kivo::run unchanged.
 */
#include "apps/desktop/run.hpp"

int main(int argc, char** argv) { kivo::run(argc, argv); }
