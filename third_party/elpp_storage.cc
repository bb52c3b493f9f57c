// The logger's one shared storage lives beside the logger's own code, so any
// program that links the library has it, whichever of its objects it pulls in.
#include <easylogging++.h>

INITIALIZE_EASYLOGGINGPP
