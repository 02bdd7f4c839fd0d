#include "shell/high.h"
int storage_value() { return shell_value(); }
