#include "main/app.h"

int main(int argc, char** argv) { return vantor::main::run(argc, argv); }
