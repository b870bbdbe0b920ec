// The program that owns the tests' precompiled header; it is built, never run.
int main() { return 0; }
