// vyrinspect: being filled in
#include "vyr/kernel.h"
int main() { return 0; }
