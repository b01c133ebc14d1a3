/*
 * Hands the arguments and standard streams to runDump, returning its status.
 */
#include "support/Tools.h"

#include <iostream>

int main(int argc, char* argv[]) {
  return tulvex_tools::runDump(argc, argv, std::cout, std::cerr);
}
