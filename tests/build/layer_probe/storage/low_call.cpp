// Declared here rather than included: only the link can see this dependency.
int shell_value();
int storage_value() { return shell_value(); }
