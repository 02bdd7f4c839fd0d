/*
 * Defines storage_value() by calling upward, through the included shell header.
 */
#include "storage/low.h"
#include "shell/top/high.h"
int storage_value() { return shell_value(); }
