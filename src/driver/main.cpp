#include "driver/driver.h"

int main(int argc, char **argv) { return tarvok::run_main(argc, argv); }
