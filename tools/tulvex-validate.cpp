/*
 * Hands the arguments and standard streams to runValidate, whose result becomes the exit status.
 */
#include "support/Tools.h"

#include <iostream>

int main(int argc, char* argv[]) {
  return tulvex_tools::runValidate(argc, argv, std::cout, std::cerr);
}
