// A sub-layer may use the layers below it.
#include "shell/base/mid.h"
#include "storage/low.h"
int mid_value() { return storage_value() + 1; }
