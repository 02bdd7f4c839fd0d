/*
 * Defines shell_value() as a constant, calling nothing in another layer.
 */
#include "shell/high.h"
int shell_value() { return 2; }
