/*
 * Declares storage_value(), whose alternative definitions cannot be linked together.
 */
#pragma once
int storage_value();
