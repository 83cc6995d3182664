/*
 * Hands the command line to halvrin::app::run and exits with its result.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return halvrin::app::run(argc, argv); }
