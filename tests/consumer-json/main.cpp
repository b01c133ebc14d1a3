// Imports JSON and reads the value back through the installed JSON layer.
#include "tulvex/JsonParser.h"
#include "tulvex/Slice.h"

#include <cstdio>

int main() {
  using namespace brenmoor::tulvex;
  Builder const b = fromJson(R"({"name":"tulvex","tags":["fast","small"]})");
  std::string const json = b.slice().toJson();
  std::printf("%s\n", json.c_str());
  return json == R"({"name":"tulvex","tags":["fast","small"]})" ? 0 : 1;
}
