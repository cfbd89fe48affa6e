#include "app/runner.h"

int main(int argc, char** argv) { return vyr::runMain(argc, argv); }
