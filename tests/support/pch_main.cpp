// The program that carries the test programs' precompiled GoogleTest headers; it tests nothing.
int main() { return 0; }
