// The one source of a target that only exists to compile a shared precompiled header.
int main() { return 0; }
