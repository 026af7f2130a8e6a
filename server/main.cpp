#include "server/listener.h"

// Arguments are ignored: every value is fixed.
int main() { RunServer(); }
