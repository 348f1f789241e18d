// Process entry of the desktop client; everything happens in run().
int main() { return 0; }
