// Uses libstdc++ so that, linked without -static, it imports its DLL.
#include <string>

int main(int argc, char**) { return static_cast<int>(std::to_string(argc).size()) - 1; }
