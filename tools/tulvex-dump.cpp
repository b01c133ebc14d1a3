#include <iostream>

#include "support/Tools.h"

int main(int argc, char* argv[]) {
  return tulvex_tools::runDump(argc, argv, std::cout, std::cerr);
}
