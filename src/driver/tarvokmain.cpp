#include "driver/tarvokmain.h"

#include <cstdio>

#include "driver/diag.h"
#include "driver/options.h"

namespace tarvok {

Options opt;

int run_main(int, char **) { return 0; }

}  // namespace tarvok
