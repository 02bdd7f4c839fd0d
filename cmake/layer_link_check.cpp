// Linked against one layer's whole archive and only the layers below it: if
// any object of the layer calls into a higher layer, this program cannot link.
int main() { return 0; }
