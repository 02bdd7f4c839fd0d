/*
 * Defines storage_value() as a constant that depends on no other layer.
 */
#include "storage/low.h"
int storage_value() { return 1; }
