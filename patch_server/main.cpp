// The reference patch server (filled in with the server work).
int main() { return 2; }
