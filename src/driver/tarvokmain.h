#pragma once

namespace tarvok {

// The whole program; returns the exit status.  Catches Exit from error()
// and usage(), removes a partial output object and reports the message.
int run_main(int argc, char **argv);

}  // namespace tarvok
