// Process entry of quillnest-cli.
int main() { return 0; }
