// The cheapest program this toolchain can build: the floor a run of lnko is
// measured against.
int main() { return 0; }
