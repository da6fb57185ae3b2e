// Program "comdat", first module.
#include "comdat.h"

int from_a() { return next_id() * 100 + add_to_total(1); }
