// Program "comdat", second module.
#include "comdat.h"

int from_b() { return next_id() * 100 + add_to_total(10); }
