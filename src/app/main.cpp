#include "app/runner.h"
#include "common/subprocess.h"

int main(int argc, char** argv) {
  vyr::setProcessArgs(argc, argv);  // import processes start with the same command line
  return vyr::runMain(argc, argv);
}
