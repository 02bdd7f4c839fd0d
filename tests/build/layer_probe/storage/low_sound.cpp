int storage_value() { return 1; }
