// Program entry; replaced by the full main loop.
int main() { return 0; }
